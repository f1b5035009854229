// The list of pages allowed on the browser port: what an entry may be, and
// how a browser's Origin header is matched against it.
#include "core/u_web_origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Each accepted entry is stored lower-cased with the scheme's default port removed (443 for https,
// 80 for http), so it compares directly with a browser's Origin header. A port that is not the
// scheme's default stays.
TEST(WebOrigins, EntriesAreKeptInTheBrowsersSpelling) {
  struct {
    const char* text;
    std::vector<std::string> origins;
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {"https://chat.example.org", {"https://chat.example.org"}},
      {"HTTPS://Chat.Example.ORG", {"https://chat.example.org"}},
      {"https://chat.example.org:443, http://10.0.0.7:80", {"https://chat.example.org", "http://10.0.0.7"}},
      {"http://chat.example.org:443", {"http://chat.example.org:443"}},  // not http's own port
      {"https://[2001:db8::1]:8443", {"https://[2001:db8::1]:8443"}},
      {"http://localhost:8080,", {"http://localhost:8080"}},
      {"https://xn--bcher-kva.example", {"https://xn--bcher-kva.example"}},
  };
  for (const auto& c : cases) {
    // The list starts non-empty to show that parsing replaces it instead of appending. Blank
    // entries and a trailing comma are skipped.
    std::vector<std::string> origins = {"left over"};
    std::string why;
    EXPECT_TRUE(ParseOriginList(c.text, origins, &why)) << c.text << ": " << why;
    EXPECT_EQ(origins, c.origins) << c.text;
  }
}

TEST(WebOrigins, EntriesThatAreNoOrigin) {
  for (const char* bad : {"chat.example.org", "ftp://chat.example.org", "https://chat.example.org/",
                          "https://chat.example.org/app", "https://chat.example.org?x=1", "https://",
                          "https://:8080", "https://chat.example.org:0", "https://chat.example.org:65536",
                          "https://chat.example.org:", "https://user@chat.example.org", "https://*.example.org",
                          "https://[2001:db8::zz]", "https://2001:db8::1", "https://chat..example.org",
                          "wss://chat.example.org", "null"}) {
    std::vector<std::string> origins;
    std::string why;
    // One bad entry after a good one fails the whole list, which comes back empty, and the message
    // names the bad entry.
    EXPECT_FALSE(ParseOriginList(std::string("https://ok.example, ") + bad, origins, &why)) << bad;
    EXPECT_TRUE(origins.empty()) << bad;
    EXPECT_NE(why.find(bad), std::string::npos) << why;
  }
}

TEST(WebOrigins, OriginHeadersMatchedAgainstTheList) {
  std::vector<std::string> origins;
  ASSERT_TRUE(ParseOriginList("https://chat.example.org, http://10.0.0.7:8080", origins, nullptr));
  struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://chat.example.org", true},   {"https://CHAT.example.org", true},
      {"https://chat.example.org:443", true}, {"http://chat.example.org", false},
      {"https://chat.example.org:8443", false}, {"https://evil.example.org", false},
      {"https://chat.example.org.evil.example", false}, {"http://10.0.0.7:8080", true},
      {"http://10.0.0.7", false},           {"null", false},
      {"", false},
  };
  // A header is normalised the same way before an exact match, so case and an explicit default
  // port do not matter. Scheme, other ports and the full host must agree, so a longer host that
  // starts with an allowed one fails. An empty list allows nothing.
  for (const auto& c : cases) EXPECT_EQ(OriginListContains(origins, c.origin), c.allowed) << c.origin;
  EXPECT_FALSE(OriginListContains({}, "https://chat.example.org"));
}

}  // namespace
}  // namespace korvel
