#include "core/u_tarvo_banlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(BanList, ParseAddress) {
  const struct {
    const char* text;
    uint32_t address;
  } cases[] = {
      {"1.2.3.4", 0x01020304},
      {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3", 0},  // fewer than three dots
      {"", 0},
      {"a.b.c.d", 0},  // parts that are no number count as 0
      {"1.2.3.4abc", 0x01020300},
      {"1.2.3.4.5", 0x01020300},          // the rest after the third dot is one part
      {"1.2.3.4 ", 0x01020300},           // no trimming inside the parser
      {"1.2.3.256", 0x01020400},          // no range check: spills into the next byte
      {"1.2.3.99999999999", 0x01020300},  // too large for 32 bits: not a number
      {"1.2.3.2147483647", 0x01020300 + 0x7FFFFFFFu},
      {"1.2.3.+5", 0x01020305},
      {"1.2.3.-1", 0x010202FF},
      {"::ffff:1.2.3.4", 0x00020304},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBanAddress(c.text), c.address) << c.text;
}

TEST(BanList, LinesAndAddresses) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines lines;
    const char* address;
    bool banned;
  } cases[] = {
      {{}, "1.2.3.4", false},
      // single addresses
      {{"192.168.1.10"}, "192.168.1.10", true},
      {{"192.168.1.10"}, "192.168.1.11", false},
      {{"1.2.3.4"}, "1.2.3.4", true},         // 7 characters: long enough
      {{"  1.2.3.4 \t\r"}, "1.2.3.4", true},  // trimmed
      {{"1.2.3."}, "1.2.3.0", false},         // 6 characters: skipped
      {{"1.2.\xC3\xA9."}, "1.2.0.0", false},  // 7 bytes but 6 characters: skipped
      {{"1.2.3.\xC3\xA9"}, "1.2.3.0", true},  // 7 characters
      {{"1234567890"}, "0.0.0.0", false},     // no dot: skipped
      {{"1.2.3.4abc"}, "1.2.3.0", true},      // trailing letters: last part 0
      {{"1.2.3.4abc"}, "1.2.3.4", false},
      {{"1.2.3.256"}, "1.2.4.0", true},            // no range check
      {{"1.2.3.99999999999"}, "1.2.3.0", true},    // overflowing part counts as 0
      {{"comment.line"}, "not an address", true},  // both parse as 0.0.0.0
      {{"comment.line"}, "1.2.3.4", false},
      {{"1.2.3.0"}, "1.2.3.4.5", true},  // the address text is lenient too
      // masks
      {{"10.0.0.*"}, "10.0.0.0", true},
      {{"10.0.0.*"}, "10.0.0.255", true},
      {{"10.0.0.*"}, "10.0.1.0", false},
      {{"10.*.0.1"}, "10.77.0.1", true},
      {{"10.*.0.1"}, "10.77.0.2", false},
      {{"10.*.0.1"}, "11.77.0.1", false},
      {{"*.*.*.*"}, "whatever", true},
      {{"1.2.3*.*"}, "1.2.3.5", false},  // digits and a star in one part
      {{"1.2.3.4*"}, "1.2.3.4", false},
      {{"1.2.3.**"}, "1.2.3.4", false},
      {{"1.2.x.*"}, "1.2.0.4", false},  // a mask part must be a number
      {{"1.2. 3.*"}, "1.2.3.4", false},
      {{"*.2.3.99999999999"}, "9.2.3.0", false},  // overflow: invalid, not 0
      {{"*.2.3.300"}, "5.2.3.44", false},         // never matches a byte
      {{"10.20.*"}, "10.20.0.0", false},          // fewer than four parts
      {{"1.2.*.*.5"}, "1.2.3.4", false},          // fourth part "*.5"
      // ranges
      {{"1.2.3.4 - 1.2.3.10"}, "1.2.3.4", true},
      {{"1.2.3.4 - 1.2.3.10"}, "1.2.3.10", true},
      {{"1.2.3.4 - 1.2.3.10"}, "1.2.3.7", true},
      {{"1.2.3.4 - 1.2.3.10"}, "1.2.3.3", false},
      {{"1.2.3.4 - 1.2.3.10"}, "1.2.3.11", false},
      {{"1.2.3.4-1.2.3.10"}, "1.2.3.5", true},
      {{"1.2.3.10 - 1.2.3.4"}, "1.2.3.5", false},  // last below first
      {{"1.2.3.4 - 1.2.3.4"}, "1.2.3.4", true},
      {{"0.255.255.255 - 1.0.0.5"}, "1.0.0.1", false},             // first starts with 0
      {{"1.0.0.0 - 1.0.0.0"}, "1.0.0.0", true},                    // lowest allowed bound
      {{"1.0.0.0 - junk"}, "1.0.0.0", false},                      // last parses as 0
      {{"200.0.0.0 - 255.255.255.255"}, "255.255.255.255", true},  // unsigned
      {{"200.0.0.0 - 255.255.255.255"}, "199.255.255.255", false},
      {{"1.2.3.* - 1.2.4.0"}, "1.2.3.5", false},      // dash and star together
      {{"1.2.3.4 - 1.2.3.8 - 9"}, "1.2.3.5", false},  // last is 1.2.3.0: below first
      // several lines
      {{"10.0.0.1", "garbage", "8.8.*.*", "5.5.5.5 - 5.5.6.0"}, "8.8.4.4", true},
      {{"10.0.0.1", "garbage", "8.8.*.*", "5.5.5.5 - 5.5.6.0"}, "5.5.5.200", true},
      {{"10.0.0.1", "garbage", "8.8.*.*", "5.5.5.5 - 5.5.6.0"}, "10.0.0.2", false},
  };
  for (const auto& c : cases) {
    TBanList list;
    list.Load(c.lines);
    std::string shown;
    for (const auto& l : c.lines) shown += "[" + l + "]";
    EXPECT_EQ(list.IsBanned(c.address), c.banned) << shown << " " << c.address;
  }
}

// IPv6 peers are matched by IPv6 entries (a line holding ':'); an entry
// also covers the IPv4 peers it names as IPv4-mapped addresses, and a
// mapped peer is matched by the IPv4 entries of its address.
TEST(BanList, Ipv6LinesAndAddresses) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines lines;
    const char* address;
    bool banned;
  } cases[] = {
      {{"2001:db8::7"}, "2001:db8::7", true},
      {{"2001:db8::7"}, "2001:0db8:0:0:0:0:0:7", true},  // any spelling
      {{"2001:db8::7"}, "2001:db8::8", false},
      {{"::1"}, "::1", true},  // shorter than an IPv4 line may be
      {{"2001:db8:5::/48"}, "2001:db8:5:ffff::1", true},
      {{"2001:db8:5::/48"}, "2001:db8:6::1", false},
      {{"2001:db8:5::9/48"}, "2001:db8:5::1", true},  // host bits ignored
      {{"::/0"}, "fe80::1", true},
      {{"2001:db8::/129"}, "2001:db8::1", false},  // no such prefix
      {{"2001:db8::/x"}, "2001:db8::1", false},
      {{"2001:db8::1 - 2001:db8::ff"}, "2001:db8::1", true},
      {{"2001:db8::1 - 2001:db8::ff"}, "2001:db8::ff", true},
      {{"2001:db8::1 - 2001:db8::ff"}, "2001:db8::100", false},
      {{"2001:db8::ff - 2001:db8::1"}, "2001:db8::10", false},  // last below first
      {{"2001:db8::*"}, "2001:db8::1", false},                   // no masks
      {{"::ffff:10.0.0.0/104"}, "10.1.2.3", true},               // IPv4 peers as mapped
      {{"::ffff:10.0.0.0/104"}, "11.1.2.3", false},
      {{"10.0.0.1"}, "::ffff:10.0.0.1", true},  // a mapped peer is its IPv4 address
      {{"10.0.0.1"}, "2001:db8::1", false},
      {{"2001:db8::1"}, "1.2.3.4", false},
      {{"1.2.3.4", "2001:db8::/32"}, "2001:db8:1::1", true},
      {{"1.2.3.4", "2001:db8::/32"}, "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    TBanList list;
    list.Load(c.lines);
    std::string shown;
    for (const auto& l : c.lines) shown += "[" + l + "]";
    EXPECT_EQ(list.IsBanned(c.address), c.banned) << shown << " " << c.address;
  }
  TBanList list;
  list.Load({"::1", "2001:db8::/32", "1.2.3.4", "bad::line::"});
  EXPECT_EQ(list.Count(), 3u);
}

TEST(BanList, LoadReplacesEntries) {
  TBanList list;
  list.Load({"1.1.1.1", "2.2.2.*", "short", "3.3.3.3 - 3.3.3.9"});
  EXPECT_EQ(list.Count(), 3u);
  list.Load({"4.4.4.4"});
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_FALSE(list.IsBanned("1.1.1.1"));
  EXPECT_TRUE(list.IsBanned("4.4.4.4"));
}

TEST(BanList, SortedUniqueLines) {
  EXPECT_EQ(SortedUniqueLines("b\r\na\rc\n\nb\n"), (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_EQ(SortedUniqueLines(""), std::vector<std::string>{});
  EXPECT_EQ(SortedUniqueLines("x"), std::vector<std::string>{"x"});
}

class BanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel_ban_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
    path_ = dir_ + "banlist.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_, path_;
};

TEST_F(BanFileTest, LoadFile) {
  TBanList list;
  list.Load({"7.7.7.7"});
  EXPECT_FALSE(list.LoadBanFile(path_));  // missing: empty list
  EXPECT_EQ(list.Count(), 0u);

  std::ofstream(path_, std::ios::binary) << "\xEF\xBB\xBF"
                                            "1.2.3.4\r\n9.9.9.*\r\n1.2.3.4\r\n";
  EXPECT_TRUE(list.LoadBanFile(path_));
  EXPECT_EQ(list.Count(), 2u);  // the duplicate is gone
  EXPECT_TRUE(list.IsBanned("1.2.3.4"));
  EXPECT_TRUE(list.IsBanned("9.9.9.1"));
}

TEST_F(BanFileTest, ReplaceTextStoresSortedUniqueLines) {
  std::ofstream(path_, std::ios::binary) << "6.6.6.6\n";
  TBanList list;
  EXPECT_TRUE(
      list.ReplaceBanListText("\r\n  5.5.5.5\r\nbad \r\n1.1.1.1 - 1.1.1.3\n5.5.5.5\n ", path_));
  EXPECT_EQ(ReadFile(), "1.1.1.1 - 1.1.1.3\n5.5.5.5\nbad \n");
  EXPECT_TRUE(list.IsBanned("5.5.5.5"));
  EXPECT_TRUE(list.IsBanned("1.1.1.2"));
  EXPECT_FALSE(list.IsBanned("6.6.6.6"));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  TBanList reloaded;
  EXPECT_TRUE(reloaded.LoadBanFile(path_));
  EXPECT_EQ(reloaded.Count(), list.Count());

  EXPECT_TRUE(list.ReplaceBanListText("  \r\n", path_));
  EXPECT_EQ(ReadFile(), "");
  EXPECT_EQ(list.Count(), 0u);

  // An unwritable place still replaces the list in memory.
  EXPECT_FALSE(list.ReplaceBanListText("4.4.4.4", dir_ + "missing/banlist.txt"));
  EXPECT_TRUE(list.IsBanned("4.4.4.4"));
}

}  // namespace
}  // namespace korvel
