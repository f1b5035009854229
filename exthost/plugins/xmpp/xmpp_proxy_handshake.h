// The opening exchange with a proxy that turns one TCP connection into a
// tunnel to the XMPP server: SOCKS 5 (no authentication or user/password),
// SOCKS 4 and 4A, HTTP CONNECT (Basic when credentials are given). Pure byte
// work, so that the socket side (TXmppProxyRelay) stays small and every
// reply can be tested without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krvxmpp {

enum class TProxyKind { kHttp, kSocks4, kSocks4a, kSocks5 };

struct TProxyTarget {
  TProxyKind kind = TProxyKind::kSocks5;
  std::string proxy_host;
  uint16_t proxy_port = 0;
  std::string user;
  std::string pass;
  std::string host;  // the XMPP server as the proxy must reach it
  uint16_t port = 0;
};

// The proxy as the host describes it (type 1/2 HTTP, 3 SOCKS 4, 4 SOCKS 4A,
// 5 SOCKS 5); nullopt means a direct connection: other types, an empty host
// or a port that is not a non-zero number.
std::optional<TProxyTarget> ProxyFromInfo(uint8_t type, const std::string& host, int32_t port,
                                          const std::string& user, const std::string& pass);

std::string ProxyKindName(TProxyKind kind);

class TProxyHandshake {
 public:
  enum class TStep { kMore, kDone, kFailed };

  explicit TProxyHandshake(TProxyTarget target) : t_(std::move(target)) {}

  // The first bytes for the proxy; kFailed when the request cannot be built
  // (the error says why).
  TStep Begin(std::string& out);
  // Consumes the proxy's bytes from in (what follows the end of the
  // handshake stays there) and appends what to send next to out.
  TStep Feed(std::string& in, std::string& out);
  const std::string& Error() const { return error_; }

 private:
  enum class TStage { kSocks5Method, kSocks5Auth, kSocks5Connect, kSocks4Reply, kHttpReply, kDone };

  TStep Fail(std::string text);
  std::string Socks5Connect() const;

  TProxyTarget t_;
  TStage stage_ = TStage::kDone;
  std::string error_;
};

}  // namespace krvxmpp
