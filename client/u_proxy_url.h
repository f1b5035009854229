// The proxy option of the command-line tools: TYPE://[USER@]HOST:PORT with
// TYPE http, socks4, socks4a or socks5 (an IPv6 host in brackets). The
// password never stands in it, since command lines are visible to every
// user: it comes from KORVEL_PROXY_PASSWORD or is asked on the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/u_sock_tarvo.h"

namespace korvel::client {

inline constexpr const char* kProxyEnv = "KORVEL_PROXY";  // the option's default
inline constexpr const char* kProxyPasswordEnv = "KORVEL_PROXY_PASSWORD";

struct TProxyAddress {
  uint8_t type = 0;  // kProxyHttp, kProxySocks4, kProxySocks4A or kProxySocks5
  std::string host;
  uint16_t port = 0;
  std::string user;
};

std::optional<TProxyAddress> ParseProxyAddress(std::string_view text, std::string& error);

// Sets the proxy fields of options from text, or from KORVEL_PROXY when
// text is empty; neither given leaves options without a proxy. With a user
// the password is KORVEL_PROXY_PASSWORD, else asked on the terminal.
bool ApplyProxyOption(std::string_view text, TSocketOptions& options, std::string& error);

}  // namespace korvel::client
