/*
 * Parses the server and cafile settings from key=value text, trimming spaces and comparing keys
 * without regard to case. ApplySettingsText applies a whole text or nothing. ReadSettingsFile
 * keeps each good line of the XMPP section, skips bad ones, and lets later lines overwrite earlier
 * ones.
 */
#include "xmpp_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace krvxmpp {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ApplyPair(std::string_view key, std::string_view value, TXmppSettings& s) {
  const std::string k = Lower(key);
  if (k == "server") {
    std::string_view host = value;
    uint16_t port = 0;
    // The last colon splits off the port unless a ']' appears, so a bracketed address stays whole
    // with port 0. "h:5223" gives host "h" and port 5223, while "h:", "h:0", "h:70000" and ":5222"
    // are refused.
    const size_t colon = value.rfind(':');
    if (colon != std::string_view::npos && value.find(']') == std::string_view::npos) {
      host = value.substr(0, colon);
      const std::string_view digits = value.substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return false;
    }
    if (host.empty()) return false;
    s.host = std::string(host);
    s.port = port;
  } else if (k == "cafile") {
    s.ca_file = std::string(value);
  }
  return true;
}

}  // namespace

bool ApplySettingsText(std::string_view text, TXmppSettings& settings) {
  TXmppSettings next = settings;
  size_t pos = 0;
  // Using <= also reads the segment after the last separator. Once end reaches the size, pos
  // passes it and the loop ends. An empty text succeeds and changes nothing.
  while (pos <= text.size()) {
    size_t end = text.find_first_of(";\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // One segment without '=' fails the whole text, and settings keep their old values.
    if (eq == std::string_view::npos) return false;
    if (!ApplyPair(Trim(pair.substr(0, eq)), Trim(pair.substr(eq + 1)), next)) return false;
  }
  settings = next;
  return true;
}

TXmppSettings ReadSettingsFile(const std::string& path) {
  TXmppSettings s;
  // A file that cannot be opened makes the first getline fail, so the defaults come back.
  std::ifstream in(path);
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    const std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      // The whole trimmed header is compared, so "[XMPP]" matches but "[ xmpp ]" does not. Pairs
      // before any header are ignored.
      in_section = Lower(l) == "[xmpp]";
      continue;
    }
    const size_t eq = l.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    TXmppSettings next = s;
    if (ApplyPair(Trim(l.substr(0, eq)), Trim(l.substr(eq + 1)), next)) s = next;
  }
  return s;
}

}  // namespace krvxmpp
