#include "core/u_ban_entry_check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/u_tarvo_banlist.h"

namespace korvel {
namespace {

// Every accepted entry must load into the server's list as one entry and
// ban what it says: `inside` is banned, `outside` is not.
TEST(BanEntryCheck, AcceptedEntriesBanWhatTheySay) {
  const struct {
    const char* text;
    const char* entry;
    bool converted;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", false, "203.0.113.7", "203.0.113.8"},
      {" 198.51.100.* ", "198.51.100.*", false, "198.51.100.250", "198.51.101.1"},
      {"10.*.0.*", "10.*.0.*", false, "10.77.0.3", "10.77.1.3"},
      {"10.0.0.1 - 10.0.0.9", "10.0.0.1-10.0.0.9", false, "10.0.0.9", "10.0.0.10"},
      {"10.0.0.0/8", "10.0.0.0-10.255.255.255", true, "10.200.3.4", "11.0.0.0"},
      // Host bits of a network are dropped, as routers do.
      {"192.0.2.77/24", "192.0.2.0-192.0.2.255", true, "192.0.2.1", "192.0.3.1"},
      {"192.0.2.77/32", "192.0.2.77", true, "192.0.2.77", "192.0.2.78"},
      {"128.0.0.0/1", "128.0.0.0-255.255.255.255", true, "200.1.1.1", "127.0.0.1"},
      {"2001:db8::7", "2001:db8::7", false, "2001:db8::7", "2001:db8::8"},
      {"2001:db8::/32", "2001:db8::/32", false, "2001:db8:ff::1", "2001:db9::1"},
  };
  for (const auto& c : cases) {
    const TBanLineCheck check = CheckBanLine(c.text);
    ASSERT_TRUE(check.Ok()) << c.text << ": " << check.why;
    EXPECT_EQ(check.entry, c.entry) << c.text;
    EXPECT_EQ(check.converted, c.converted) << c.text;
    TBanList list;
    list.Load({check.entry});
    EXPECT_EQ(list.Count(), 1u) << c.text;
    EXPECT_TRUE(list.IsBanned(c.inside)) << c.text;
    EXPECT_FALSE(list.IsBanned(c.outside)) << c.text;
  }
}

// What the server would skip or misread is refused, with a reason.
TEST(BanEntryCheck, RefusesWhatTheListSkipsOrMisreads) {
  const struct {
    const char* text;
    TBanLineError error;
  } cases[] = {
      {"999.1.1.1", TBanLineError::kBadAddress},   // the list wraps it into another address
      {"10.0.0.1x", TBanLineError::kBadAddress},   // read as 10.0.0.0
      {"10.0.0", TBanLineError::kBadAddress},      // skipped
      {"*.1.2.3", TBanLineError::kBadAddress},     // would ban nearly everyone
      {"0.1.2.3", TBanLineError::kBadAddress},
      {"10.0.0.1 - 10.0.0.*", TBanLineError::kBadAddress},
      {"10.0.0.9 - 10.0.0.1", TBanLineError::kRangeReversed},
      {"10.0.0.5 - 10.0.0.5", TBanLineError::kRangeReversed},
      {"0.0.0.0/0", TBanLineError::kBadAddress},   // a range from 0.0.0.0 is skipped
      {"10.0.0.0/33", TBanLineError::kBadAddress},
      {"10.0.0.0/", TBanLineError::kBadAddress},
      {"10.0.0/8", TBanLineError::kBadAddress},
      {"2001:db8::zz", TBanLineError::kBadAddress},
      {"2001:db8::/129", TBanLineError::kBadAddress},
      {"", TBanLineError::kBadAddress},
      {"banned.example.org", TBanLineError::kBadAddress},
  };
  for (const auto& c : cases) {
    const TBanLineCheck check = CheckBanLine(c.text);
    EXPECT_EQ(check.error, c.error) << c.text;
    EXPECT_FALSE(check.why.empty()) << c.text;
    EXPECT_TRUE(check.entry.empty()) << c.text;
  }
}

}  // namespace
}  // namespace korvel
