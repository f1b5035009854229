/*
 * Turns a connection's raw proxy fields into a TProxyPlan. TrimText strips blanks, tabs and line
 * ends, and ParsePortText accepts only 1 to 65535. PrepareProxy returns an empty plan, which means
 * a direct connect, unless the type, host and port are all usable. ProxyKindText names a type for
 * messages.
 */
#include "client/u_proxy_settings.h"

namespace korvel::client {

std::string TrimText(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<uint16_t> ParsePortText(std::string_view text) {
  const std::string t = TrimText(text);
  // More than five digits cannot be a port, and the limit also keeps value small inside the loop.
  // For example " 8080 " gives 8080, while "0" and "65536" give nullopt.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

TProxyPlan PrepareProxy(uint8_t type, std::string_view host, std::string_view port, std::string user,
                        std::string pass) {
  TProxyPlan plan;
  plan.host = TrimText(host);
  const auto number = ParsePortText(port);
  if (type == kProxyNone || plan.host.empty() || !number) return TProxyPlan{};
  plan.type = type;
  plan.port = *number;
  plan.user = std::move(user);
  plan.pass = std::move(pass);
  return plan;
}

const char* ProxyKindText(uint8_t type) {
  switch (type) {
    case kProxyHttp:
    case kProxyHttpAlt:
      return "HTTP";
    case kProxySocks4:
      return "SOCKS 4";
    case kProxySocks4A:
      return "SOCKS 4A";
    case kProxySocks5:
      return "SOCKS 5";
    default:
      return "";
  }
}

}  // namespace korvel::client
