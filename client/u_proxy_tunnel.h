// Opens the tunnel to the server through the proxy of a plan, on a socket
// already connected to the proxy: the handshake of the plan's kind, bounded
// by the connect deadline. Afterwards the socket carries the server's bytes
// (and TLS, when asked for, runs over it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "client/u_proxy_io.h"
#include "client/u_proxy_settings.h"

namespace korvel::client {

// with_basic: HTTP only, send the credentials at once (the second attempt
// after a 407 that offered Basic).
TProxyResult OpenProxyTunnel(int fd, std::chrono::steady_clock::time_point deadline, const TProxyPlan& plan,
                             const std::string& host, uint16_t port, bool with_basic);

}  // namespace korvel::client
