/*
 * Sends a plan to the handshake of its kind, using one TProxyIo that carries the socket, the
 * deadline and a label such as "SOCKS 5 proxy" for messages. Both HTTP type values use the CONNECT
 * handshake, and with_basic reaches only that one.
 */
#include "client/u_proxy_tunnel.h"

#include "client/u_proxy_http.h"
#include "client/u_proxy_socks.h"

namespace korvel::client {

TProxyResult OpenProxyTunnel(int fd, std::chrono::steady_clock::time_point deadline, const TProxyPlan& plan,
                             const std::string& host, uint16_t port, bool with_basic) {
  TProxyIo io(fd, deadline, std::string(ProxyKindText(plan.type)) + " proxy");
  TProxyResult r;
  switch (plan.type) {
    case kProxyHttp:
    case kProxyHttpAlt:
      r = HttpConnectHandshake(io, host, port, with_basic, plan.user, plan.pass);
      break;
    case kProxySocks4:
      r = Socks4Handshake(io, host, port, plan.user, false);
      break;
    case kProxySocks4A:
      r = Socks4Handshake(io, host, port, plan.user, true);
      break;
    case kProxySocks5:
      r = Socks5Handshake(io, host, port, plan.user, plan.pass);
      break;
    default:
      // An unknown type fails before any byte is sent on the socket.
      return TProxyResult::Fail(kProxyErrProtocol, "unknown proxy type " + std::to_string(plan.type));
  }
  return r;
}

}  // namespace korvel::client
