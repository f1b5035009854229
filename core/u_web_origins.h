// The web pages allowed to open a session on the browser port: a
// comma-separated list of origins such as "https://chat.example.org,
// http://10.0.0.7:8080", compared with the Origin header a browser sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Reads text into origins (replacing what it held), each in the form a
// browser sends it: scheme and host in lower case, the scheme's own port
// (80, 443) left out. Entries are separated by commas; blanks around them
// and empty entries are ignored, so "" is an empty list. An entry must be
// http:// or https://, a host name, IPv4 address or [IPv6] address, and an
// optional port, with nothing after (no path, not even "/"). False on the
// first entry that is not, with why naming it; origins is then left empty.
bool ParseOriginList(std::string_view text, std::vector<std::string>& origins, std::string* why);

// True when origin (an Origin header's value) is one of origins, letter case
// and a spelt-out default port aside. "null" and other text that is no
// origin are never in the list.
bool OriginListContains(const std::vector<std::string>& origins, std::string_view origin);

}  // namespace korvel
