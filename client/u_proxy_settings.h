// How a connection's proxy settings are read before each connect: the
// texts are trimmed, and a proxy without a host or without a usable port
// means no proxy at all (the settings pages leave them half filled).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::client {

// The values of TSocketOptions::proxy_type.
inline constexpr uint8_t kProxyNone = 0;
inline constexpr uint8_t kProxyHttp = 1;  // HTTP CONNECT tunnel
inline constexpr uint8_t kProxyHttpAlt = 2;  // the same; older settings files use 2
inline constexpr uint8_t kProxySocks4 = 3;
inline constexpr uint8_t kProxySocks4A = 4;
inline constexpr uint8_t kProxySocks5 = 5;

struct TProxyPlan {
  uint8_t type = kProxyNone;  // kProxyNone: connect directly
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string pass;

  bool Used() const { return type != kProxyNone; }
  bool IsHttp() const { return type == kProxyHttp || type == kProxyHttpAlt; }
  bool HasCredentials() const { return !user.empty() || !pass.empty(); }
};

// Blanks, tabs and line ends removed at both ends.
std::string TrimText(std::string_view text);

// A port given as text: decimal digits only after trimming, 1 to 65535.
std::optional<uint16_t> ParsePortText(std::string_view text);

// The rules above. The credentials are kept as given: a password may begin
// or end with a blank.
TProxyPlan PrepareProxy(uint8_t type, std::string_view host, std::string_view port, std::string user,
                        std::string pass);

// "HTTP", "SOCKS 4", "SOCKS 4A", "SOCKS 5" for messages; "" for none or an
// unknown type.
const char* ProxyKindText(uint8_t type);

}  // namespace korvel::client
