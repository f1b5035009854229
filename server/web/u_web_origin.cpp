#include "server/web/u_web_origin.h"

#include <cctype>
#include <string>

namespace korvel {

namespace {

struct TOrigin {
  std::string scheme;
  std::string host;
  uint32_t port = 0;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host[:port]" or "[v6][:port]"; port 0 when none is given.
bool ParseHostPort(std::string_view s, std::string& host, uint32_t& port) {
  port = 0;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = Lower(s.substr(0, close + 1));
    rest = s.substr(close + 1);
  } else {
    const size_t colon = s.find(':');
    host = Lower(s.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (host.empty() || host == "[]") return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':')) {
      return false;
    }
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

bool ParseOrigin(std::string_view s, TOrigin& o) {
  s = Trim(s);
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos) return false;
  o.scheme = Lower(s.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return false;
  std::string_view rest = s.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // tolerated in the setting
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  if (!ParseHostPort(rest, o.host, o.port)) return false;
  if (o.port == 0) o.port = o.scheme == "https" ? 443 : 80;
  return true;
}

bool SameOrigin(const TOrigin& a, const TOrigin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool WebOriginValid(std::string_view origin) {
  TOrigin o;
  return ParseOrigin(origin, o);
}

bool WebOriginAllowed(std::string_view origin, std::string_view allowed, std::string_view host_header, bool tls,
                      uint16_t local_port) {
  TOrigin page;
  if (!ParseOrigin(origin, page)) return false;  // "null" and the like: no page we know
  if (!Trim(allowed).empty()) {
    size_t pos = 0;
    while (pos <= allowed.size()) {
      size_t comma = allowed.find(',', pos);
      if (comma == std::string_view::npos) comma = allowed.size();
      TOrigin listed;
      if (ParseOrigin(allowed.substr(pos, comma - pos), listed) && SameOrigin(page, listed)) return true;
      pos = comma + 1;
    }
    return false;
  }
  TOrigin own;
  own.scheme = tls ? "https" : "http";
  if (!ParseHostPort(Trim(host_header), own.host, own.port)) return false;
  if (own.port == 0) own.port = tls ? 443 : 80;
  return SameOrigin(page, own) && own.port == local_port;
}

}  // namespace korvel
