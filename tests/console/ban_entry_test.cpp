/*
 * Checks the ban list rules through free functions: MakeBanEntry validates one input and writes
 * its stored form, CheckBanEntry also refuses a form that is already in a list, SplitBanEntry
 * turns typed text into the single or range input, and BanListEntries and BanListText convert
 * between the list's text and its entries.
 */
#include "console/core/u_ban_entry.h"

#include <gtest/gtest.h>

namespace korvel::adm {
namespace {

// Builds a single-address input, leaving the range flag and both range ends at their defaults.
TBanEntryInput Single(const char* address) {
  TBanEntryInput in;
  in.single = address;
  return in;
}

// Builds a range input; only first and last are set, so the single field stays at its default.
TBanEntryInput Range(const char* first, const char* last) {
  TBanEntryInput in;
  in.range = true;
  in.first = first;
  in.last = last;
  return in;
}

TEST(BanEntry, ChecksSingleAddressesAndRanges) {
  struct Case {
    TBanEntryInput input;
    TBanEntryError error;
    const char* stored;
  } cases[] = {
      {Single("10.1.2.3"), TBanEntryError::kNone, "10.1.2.3"},
      {Single(" 10.1.*.* "), TBanEntryError::kNone, "10.1.*.*"},
      {Single("255.*.0.*"), TBanEntryError::kNone, "255.*.0.*"},
      {Single("*.1.2.3"), TBanEntryError::kBadAddress, ""},
      {Single("0.1.2.3"), TBanEntryError::kBadAddress, ""},
      {Single("10.1.2.256"), TBanEntryError::kBadAddress, ""},
      {Single("10.1.2"), TBanEntryError::kBadAddress, ""},
      {Single("10.1.2.3.4"), TBanEntryError::kBadAddress, ""},
      {Single("10.1.2.3x"), TBanEntryError::kBadAddress, ""},
      {Single("10.1.2*.3"), TBanEntryError::kBadAddress, ""},
      {Single("10..2.3"), TBanEntryError::kBadAddress, ""},
      {Single("10.1.2.-3"), TBanEntryError::kBadAddress, ""},
      {Single(""), TBanEntryError::kBadAddress, ""},
      {Single("999.1.1.1"), TBanEntryError::kBadAddress, ""},
      // korvel-admin's check: a network becomes its range, IPv6 forms pass.
      {Single("10.0.0.0/8"), TBanEntryError::kNone, "10.0.0.0-10.255.255.255"},
      {Single("0.0.0.0/0"), TBanEntryError::kBadAddress, ""},
      {Single("2001:db8::7"), TBanEntryError::kNone, "2001:db8::7"},
      {Single("2001:db8::zz"), TBanEntryError::kBadAddress, ""},
      {Range("10.0.0.0/8", "10.0.0.9"), TBanEntryError::kBadAddress, ""},
      {Range("10.0.0.1", "10.0.0.9"), TBanEntryError::kNone, "10.0.0.1-10.0.0.9"},
      {Range(" 1.0.0.0 ", "255.255.255.255"), TBanEntryError::kNone, "1.0.0.0-255.255.255.255"},
      // The parts compare as one 32-bit number, not part by part.
      {Range("9.255.255.255", "10.0.0.0"), TBanEntryError::kNone, "9.255.255.255-10.0.0.0"},
      {Range("10.0.0.5", "10.0.0.5"), TBanEntryError::kRangeReversed, ""},
      {Range("10.0.1.0", "10.0.0.255"), TBanEntryError::kRangeReversed, ""},
      {Range("200.0.0.0", "100.0.0.0"), TBanEntryError::kRangeReversed, ""},
      {Range("10.0.0.*", "10.0.0.9"), TBanEntryError::kBadAddress, ""},
      {Range("0.0.0.1", "10.0.0.9"), TBanEntryError::kBadAddress, ""},
      {Range("10.0.0.1", "10.0.0.300"), TBanEntryError::kBadAddress, ""},
      {Range("10.0.0.1", ""), TBanEntryError::kBadAddress, ""},
  };
  // The stored form is compared only on success, since the table pins down no entry text for a
  // refused input.
  for (const Case& c : cases) {
    const std::string label = c.input.range ? c.input.first + "-" + c.input.last : c.input.single;
    std::string entry;
    EXPECT_EQ(MakeBanEntry(c.input, entry), c.error) << label;
    if (c.error == TBanEntryError::kNone) {
      EXPECT_EQ(entry, c.stored) << label;
    }
  }
}

// The index names the entry being edited and is skipped in the duplicate check; -1 means a new
// entry. Editing entry 0 into the text of entry 1 is a duplicate, while editing entry 1 into its
// own text passes and stores the trimmed form.
TEST(BanEntry, RefusesDuplicatesButNotEditingAnEntryIntoItself) {
  const std::vector<std::string> entries = {"10.0.0.1", "10.0.0.2-10.0.0.9"};
  std::string entry;
  EXPECT_EQ(CheckBanEntry(Single("10.0.0.1"), entries, -1, entry), TBanEntryError::kDuplicate);
  EXPECT_EQ(CheckBanEntry(Range("10.0.0.2", "10.0.0.9"), entries, 0, entry), TBanEntryError::kDuplicate);
  EXPECT_EQ(CheckBanEntry(Range("10.0.0.2", " 10.0.0.9"), entries, 1, entry), TBanEntryError::kNone);
  EXPECT_EQ(entry, "10.0.0.2-10.0.0.9");
  EXPECT_EQ(CheckBanEntry(Single("10.0.0.3"), entries, -1, entry), TBanEntryError::kNone);
}

// A dash picks the range form, and the spaces around each end are trimmed away.
TEST(BanEntry, ADashSelectsTheRangeForm) {
  const TBanEntryInput range = SplitBanEntry("10.0.0.1 - 10.0.0.9");
  EXPECT_TRUE(range.range);
  EXPECT_EQ(range.first, "10.0.0.1");
  EXPECT_EQ(range.last, "10.0.0.9");
  const TBanEntryInput single = SplitBanEntry("10.0.*.*");
  EXPECT_FALSE(single.range);
  EXPECT_EQ(single.single, "10.0.*.*");
}

// Both CR LF and bare LF end a line, blank lines are dropped and entries are trimmed. Joining puts
// CR LF between entries with none after the last, and empty text gives no entries and back.
TEST(BanEntry, ListTextIsTrimmedLinesJoinedByCrLf) {
  const std::vector<std::string> entries = BanListEntries("10.0.0.1\r\n\r\n 10.0.*.* \n1.2.3.4-1.2.3.9\r\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], "10.0.*.*");
  EXPECT_EQ(BanListText(entries), "10.0.0.1\r\n10.0.*.*\r\n1.2.3.4-1.2.3.9");
  EXPECT_TRUE(BanListEntries("").empty());
  EXPECT_EQ(BanListText({}), "");
}

}  // namespace
}  // namespace korvel::adm
