// Which pages may open the browser port's WebSocket. A browser sends the
// page's origin with the upgrade; without this check any web site could
// make its visitors' browsers log in and act on the server.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

// True when a page of `origin` may connect. With allowed (the WebOrigins
// setting, comma-separated) empty, only the port's own pages may: the
// origin's scheme, host and port must be those of the request (scheme by
// the port's TLS, host and port from the Host header, the port also the
// one the request came in on). Otherwise the origin must be listed.
// Scheme and host compare without case; a missing port is the scheme's
// default.
bool WebOriginAllowed(std::string_view origin, std::string_view allowed, std::string_view host_header, bool tls,
                      uint16_t local_port);

}  // namespace korvel
