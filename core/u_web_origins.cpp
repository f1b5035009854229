/*
 * Turns configured origin entries into the exact text a browser puts in its Origin header, and
 * checks header values against that list. NormalOrigin lower-cases an entry, splits off scheme,
 * host and port, rejects anything after the port, and rebuilds the origin without the scheme's
 * default port. ParseOriginList runs it on each comma-separated entry, and OriginListContains runs
 * it on the header value, so both sides are compared in the same spelling.
 */
#include "core/u_web_origins.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

bool IsHostNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A DNS name or an IPv4 address, already lower-cased: dot-separated labels
// of letters, digits and hyphens. Names outside ASCII reach the server in
// their xn-- form, so that is the form to list.
bool IsHostName(std::string_view host) {
  // Leading, trailing or doubled dots would leave an empty label.
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    if (!IsHostNameChar(c)) return false;
  }
  return true;
}

// An IPv6 literal must sit in brackets and parse as an address, so "[::1]" passes and "[]" does
// not.
bool IsBracketedIpv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string inner(host.substr(1, host.size() - 2));
  unsigned char bytes[16];
  return inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
}

// The origin in a browser's spelling, or why not.
std::optional<std::string> NormalOrigin(std::string_view entry, std::string* why) {
  // Lower-casing first means the scheme, host and error checks below see only lower case.
  const std::string text = LowerCase(entry);
  auto fail = [&](const std::string& reason) -> std::optional<std::string> {
    if (why != nullptr) *why = "\"" + std::string(entry) + "\" " + reason;
    return std::nullopt;
  };
  const size_t sep = text.find("://");
  if (sep == std::string::npos) return fail("is not scheme://host[:port]");
  const std::string scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https") return fail("does not start with http:// or https://");
  std::string_view rest = std::string_view(text).substr(sep + 3);
  if (rest.find_first_of("/?#") != std::string_view::npos) return fail("has a path: an origin ends after the port");
  if (rest.find('@') != std::string_view::npos) return fail("has a user name: an origin has none");
  // The port follows the last colon outside the brackets of an IPv6 host.
  const size_t bracket = rest.rfind(']');
  // In "[::1]:8080" the last colon (5) follows the last bracket (4), so it starts a port; in
  // "[::1]" it lies inside the brackets and there is no port.
  const size_t colon = rest.rfind(':');
  std::string_view host = rest;
  std::string port;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    const std::string_view digits = rest.substr(colon + 1);
    uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number == 0 ||
        number > 65535) {
      return fail("has no port number 1 to 65535 after its colon");
    }
    // Browsers leave the scheme's own port out.
    const bool default_port = (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
    if (!default_port) port = ":" + std::to_string(number);
  }
  if (!IsHostName(host) && !IsBracketedIpv6(host)) return fail("has no host name or address");
  return scheme + "://" + std::string(host) + port;
}

}  // namespace

bool ParseOriginList(std::string_view text, std::vector<std::string>& origins, std::string* why) {
  origins.clear();
  for (const std::string& entry : CommaListEntries(text)) {
    std::optional<std::string> origin = NormalOrigin(entry, why);
    if (!origin) {
      // A bad entry empties the list, so a caller never keeps half of one.
      origins.clear();
      return false;
    }
    origins.push_back(std::move(*origin));
  }
  return true;
}

bool OriginListContains(const std::vector<std::string>& origins, std::string_view origin) {
  // Header values get the same normalising, and text such as "null" has no "://", so it fails here
  // and never matches.
  const std::optional<std::string> normal = NormalOrigin(Trim(origin), nullptr);
  if (!normal) return false;
  for (const std::string& o : origins) {
    if (o == *normal) return true;
  }
  return false;
}

}  // namespace korvel
