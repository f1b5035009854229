#include "server/web/u_web_origin.h"

#include <string>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "core/u_web_origins.h"

namespace korvel {

namespace {

// The port a Host header names ("host:port", "[v6]:port"), or the scheme's
// default when it names none; 0 when it is malformed.
uint32_t HostPort(std::string_view host, bool tls) {
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return tls ? 443 : 80;
  }
  const std::string_view digits = host.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return 0;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port;
}

}  // namespace

bool WebOriginAllowed(std::string_view origin, std::string_view allowed, std::string_view host_header, bool tls,
                      uint16_t local_port) {
  std::vector<std::string> list;
  if (!Trim(allowed).empty()) return ParseOriginList(allowed, list, nullptr) && OriginListContains(list, origin);
  // The page this port served: its own scheme, the Host the browser asked
  // for, and the port the request came in on.
  const std::string host = Trim(host_header);
  if (HostPort(host, tls) != local_port) return false;
  const std::string own = std::string(tls ? "https://" : "http://") + host;
  return ParseOriginList(own, list, nullptr) && list.size() == 1 && OriginListContains(list, origin);
}

}  // namespace korvel
