// A loopback relay that lets libstrophe, which cannot use a proxy, reach the
// XMPP server through one: it listens on 127.0.0.1 (port chosen by the
// system), accepts libstrophe's single connection, opens the tunnel through
// the proxy and then copies bytes both ways (or hands the tunnel over). Everything is non-blocking and
// driven by Pump from the plugin's Tick; no threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "xmpp_proxy_handshake.h"

namespace krvxmpp {

class TXmppProxyRelay {
 public:
  TXmppProxyRelay() = default;
  ~TXmppProxyRelay();
  TXmppProxyRelay(const TXmppProxyRelay&) = delete;
  TXmppProxyRelay& operator=(const TXmppProxyRelay&) = delete;

  // Listens and starts connecting to the proxy. False with the failed step
  // in error (the password never appears there).
  bool Open(const TProxyTarget& target, std::string& error);
  uint16_t Port() const { return port_; }

  // Moves whatever can move now. After a failure or once either side has
  // closed, both sockets are closed (libstrophe then sees its connection end).
  void Pump();
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }
  bool Closed() const { return closed_; }
  bool Tunnelled() const { return tunnel_; }

  // Once the tunnel is up: makes fd (libstrophe's socket, connected to the
  // listener) the tunnel itself, so nothing needs copying afterwards. This is
  // needed because libstrophe runs its TLS handshake in a blocking loop that
  // would never let Pump copy the handshake's bytes. False when the proxy
  // sent more than its reply or the descriptor cannot be replaced.
  bool HandOver(int fd, std::string& error);

 private:
  void Fail(const std::string& step);
  void CloseAll();
  bool ProxyConnected();
  // Reads what fits into buffer; false when the peer has closed or failed.
  bool ReadInto(int fd, std::string& buffer);
  // Writes from buffer; false on a write error.
  bool WriteFrom(int fd, std::string& buffer);

  int listener_ = -1;
  int client_ = -1;
  int proxy_ = -1;
  uint16_t port_ = 0;
  bool proxy_connected_ = false;
  bool tunnel_ = false;
  bool closed_ = false;
  std::string error_;
  std::unique_ptr<TProxyHandshake> handshake_;
  std::string to_proxy_;   // libstrophe's bytes, or the handshake's before the tunnel is up
  std::string to_client_;  // the server's bytes
  std::string from_proxy_; // the proxy's handshake replies
  std::string early_;      // libstrophe's bytes sent before the tunnel was up
};

}  // namespace krvxmpp
