/*
 * Checks TBufAccs, which keeps one entry per account regardless of letter case, sorted by account,
 * and its static choice of a display name.
 */
#include "console/core/u_bufaccs.h"

#include <gtest/gtest.h>

namespace korvel::adm {
namespace {

// The later add replaces both the spelling of the account and its name; Text() joins the two with
// a star.
TEST(BufAccs, SortedOneEntryPerAccountWithoutCase) {
  TBufAccs accs;
  accs.Add("carol", "Carol");
  accs.Add("Alice", "Alice A");
  accs.Add("bob", "Bob");
  accs.Add("alice", "Alice B");  // replaces the entry of "Alice"
  ASSERT_EQ(accs.Entries().size(), 3u);
  EXPECT_EQ(accs.Entries()[0].Text(), "alice*Alice B");
  EXPECT_EQ(accs.Entries()[1].account, "bob");
  EXPECT_EQ(accs.Entries()[2].account, "carol");
}

// Both names when both are present, else the one that is not blank (a lone space counts as blank),
// then the nick, and the account only when all three are empty.
TEST(BufAccs, DisplayNamePrefersNamesThenNickThenAccount) {
  struct Case {
    const char* nick;
    const char* first;
    const char* last;
    const char* expected;
  } cases[] = {
      {"Bobby", "Bob", "Stone", "Bob Stone"},
      {"Bobby", "", "Stone", "Stone"},
      {"Bobby", "Bob", " ", "Bob"},
      {"Bobby", "", "", "Bobby"},
      {"", "", "", "bob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TBufAccs::DisplayName("bob", c.nick, c.first, c.last), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace korvel::adm
