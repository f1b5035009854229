#include "client/u_proxy_url.h"

#include <cstdlib>

#include "client/u_proxy_settings.h"
#include "client/u_terminal_input.h"

namespace korvel::client {

namespace {

struct TScheme {
  std::string_view name;
  uint8_t type;
};

// Names are matched exactly and case-sensitively; kProxyHttpAlt has no scheme of its own.
constexpr TScheme kSchemes[] = {
    {"http", kProxyHttp}, {"socks4", kProxySocks4}, {"socks4a", kProxySocks4A}, {"socks5", kProxySocks5}};

}  // namespace

std::optional<TProxyAddress> ParseProxyAddress(std::string_view text, std::string& error) {
  const std::string t = TrimText(text);
  const size_t sep = t.find("://");
  if (sep == std::string::npos) {
    error = "a proxy is TYPE://[USER@]HOST:PORT with TYPE http, socks4, socks4a or socks5";
    return std::nullopt;
  }
  TProxyAddress out;
  const std::string_view scheme = std::string_view(t).substr(0, sep);
  for (const TScheme& s : kSchemes) {
    if (s.name == scheme) out.type = s.type;
  }
  if (out.type == kProxyNone) {
    error = "unknown proxy type \"" + std::string(scheme) + "\" (http, socks4, socks4a or socks5)";
    return std::nullopt;
  }
  std::string_view rest = std::string_view(t).substr(sep + 3);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    out.user = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    // A colon would mean USER:PASSWORD, and the text must not carry a password.
    if (out.user.find(':') != std::string::npos) {
      error = "no password in the proxy address: set " + std::string(kProxyPasswordEnv) + " or type it when asked";
      return std::nullopt;
    }
    if (out.user.empty()) {
      error = "empty proxy user before @";
      return std::nullopt;
    }
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t colon;
  const bool bracketed = !rest.empty() && rest.front() == '[';
  if (bracketed) {
    const size_t close = rest.find(']');
    // A colon and a port must follow the closing bracket. For example "[::1]:1080" gives host
    // "::1", with the colon at 5.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      error = "a proxy's IPv6 address is written [ADDRESS]:PORT";
      return std::nullopt;
    }
    out.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
  } else {
    // The split is at the last colon, so an IPv6 address without brackets leaves colons in host
    // and is rejected below.
    colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      error = "the proxy address needs a port (HOST:PORT)";
      return std::nullopt;
    }
    out.host = std::string(rest.substr(0, colon));
  }
  const auto port = ParsePortText(rest.substr(colon + 1));
  // A bad host is reported before a bad port, even though the port was parsed first.
  if (out.host.empty() || out.host.find_first_of(bracketed ? " \t/" : " \t/:") != std::string::npos) {
    error = "bad proxy host \"" + out.host + "\"";
    return std::nullopt;
  }
  if (!port) {
    error = "bad proxy port \"" + std::string(rest.substr(colon + 1)) + "\" (1 to 65535)";
    return std::nullopt;
  }
  out.port = *port;
  return out;
}

bool ApplyProxyOption(std::string_view text, TSocketOptions& options, std::string& error) {
  std::string given(text);
  // Blank text means the option was not given, and the environment variable then acts as the
  // default.
  if (TrimText(given).empty()) {
    const char* env = std::getenv(kProxyEnv);
    given = env != nullptr ? env : "";
  }
  // When nothing is given anywhere, options keep whatever proxy fields they had, and the call
  // still succeeds.
  if (TrimText(given).empty()) return true;
  std::string parse_error;
  const auto address = ParseProxyAddress(given, parse_error);
  // On a parse error, options are left unchanged.
  if (!address) {
    error = parse_error;
    return false;
  }
  options.proxy_type = address->type;
  options.proxy_host = address->host;
  options.SetProxyPort(address->port);
  options.proxy_user = address->user;
  // The password is cleared so that a password from earlier settings never pairs with the new
  // user. Without a user, no password is looked for.
  options.proxy_pass.clear();
  if (address->user.empty()) return true;
  // The environment is checked before the terminal, so scripts can run without one.
  if (const char* pass = std::getenv(kProxyPasswordEnv); pass != nullptr) {
    options.proxy_pass = pass;
    return true;
  }
  const auto typed = AskTerminal("Password of proxy user " + address->user + " at " + address->host + ": ");
  if (!typed) {
    error = "no proxy password: set " + std::string(kProxyPasswordEnv) + " (there is no terminal to ask on)";
    return false;
  }
  options.proxy_pass = *typed;
  return true;
}

}  // namespace korvel::client
