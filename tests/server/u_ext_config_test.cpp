/*
 * Tests the extension configuration files. TExtAllowList keeps at most 100 unique names, sorted
 * ignoring case and written with CRLF line ends; AllowListFileBytes and AllowListFileText turn it
 * into UTF-16 file bytes and back. SaveExtConfig writes an INI file and an allow-list file named
 * after the extension's 16-byte identifier, and LoadExtConfig reads both back, falling back to
 * defaults when they are missing. The third argument decides whether a Proxy section is written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/u_file_utils.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_utils.h"
#include "server/ext/u_ext_config.h"

namespace korvel {
namespace {

const std::string kUuid("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE", 16);

class ExtConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, keyed by process id and test name, so parallel runs and
    // other tests never see its files.
    dir_ = std::filesystem::temp_directory_path() /
           ("ext_cfg_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Read(const std::string& name) {
    std::string out;
    ReadWholeFile(path_ + name, out);
    return out;
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST(ExtAllowList, KeepsTheFirstHundredOfOneHundredFiftyInCaseInsensitiveOrder) {
  std::string text;
  // Names 000..149 written backwards and in mixed case, plus duplicates.
  for (int i = 149; i >= 0; --i) {
    char name[16];
    // Odd numbers are written "User" and even ones "uSER", in descending order, so both the sort
    // and the case-insensitive comparison are exercised.
    std::snprintf(name, sizeof name, i % 2 ? "User%03d" : "uSER%03d", i);
    text += std::string(name) + "\r\n";
  }
  text += "user000\nUSER001\n";
  TExtAllowList list;
  list.Assign(text);
  // 150 distinct names plus two case-only duplicates leave 100 after the cut: user000 to user099,
  // the first hundred in sorted order rather than in input order.
  ASSERT_EQ(list.Names().size(), 100u);
  for (int i = 0; i < 100; ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "user%03d", i);
    // Compared in lower case because the test does not settle which spelling of a name is kept.
    EXPECT_EQ(LowerCase(list.Names()[static_cast<size_t>(i)]), want);
  }
  EXPECT_TRUE(list.Contains("USER099"));
  EXPECT_FALSE(list.Contains("user100"));
}

TEST(ExtAllowList, IgnoresBlankLinesAndDuplicatesAndEndsEachLineWithCrLf) {
  TExtAllowList list;
  // Spaces are trimmed, empty lines dropped, and a lone CR also ends a line; the first spelling of
  // each name stays ("bob", "Alice"), and sorting ignores case, so Alice comes first.
  list.Assign("  bob \r\n\r\nAlice\nBOB\ralice\n");
  EXPECT_EQ(list.Text(), "Alice\r\nbob\r\n");
}

TEST(ExtAllowList, FileIsUtf16LeWithBomAndReadsBackInEitherOrder) {
  TExtAllowList list;
  list.Assign("\xC3\xA9mile\nab");
  const std::string bytes = AllowListFileBytes(list);
  // A BOM, then each character as two little-endian bytes: "ab\r\n" is 8 bytes, "émile\r\n" 14,
  // plus 2 for the BOM, giving 24.
  EXPECT_EQ(bytes, std::string("\xFF\xFE" "a\0b\0\r\0\n\0\xE9\0m\0i\0l\0e\0\r\0\n\0", 24));
  EXPECT_EQ(AllowListFileText(bytes), "ab\r\n\xC3\xA9mile\r\n");
  // A big-endian BOM is also read, and input with no BOM is returned as it is.
  EXPECT_EQ(AllowListFileText(std::string("\xFE\xFF\0x\0y", 6)), "xy");
  EXPECT_EQ(AllowListFileText("plain\n"), "plain\n");
}

TEST_F(ExtConfigFiles, MissingFilesGiveTheDefaults) {
  TExtConfig cfg;
  cfg.Proxy.ProxyHost = "old";
  // Loading with no files present still succeeds and overwrites earlier values, here the stale
  // proxy host.
  ASSERT_TRUE(LoadExtConfig(path_, kUuid, true, cfg));
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_FALSE(cfg.UseAllowList);
  EXPECT_EQ(cfg.Proxy, TExtProxyInfo{});
  EXPECT_TRUE(cfg.AllowList.Names().empty());
}

TEST_F(ExtConfigFiles, SavedConfigurationHasTheKeysAndReadsBack) {
  TExtConfig cfg;
  cfg.Enabled = false;
  cfg.UseAllowList = true;
  cfg.AllowList.Assign("zed\nAnna");
  cfg.Proxy = TExtProxyInfo{4, "proxy.example", 1080, "me", "p\xC3\xA4ss"};
  ASSERT_TRUE(SaveExtConfig(path_, kUuid, true, cfg));

  // The expected base name of both files for kUuid.
  const std::string hex = "0123456789ABCDEF1032547698BADCFE";
  const std::string ini_bytes = Read(hex + ".ini");
  ASSERT_GE(ini_bytes.size(), 2u);
  EXPECT_EQ(ini_bytes.substr(0, 2), "\xFF\xFE");  // UTF-16LE
  TIniFile ini;
  ini.LoadFromBytes(ini_bytes);
  EXPECT_EQ(ini.ReadString("Extension", "Enabled", "?"), "0");
  EXPECT_EQ(ini.ReadString("Extension", "UseAllowList", "?"), "1");
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyType", "?"), "4");
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyHost", "?"), "proxy.example");
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyPort", "?"), "1080");
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyUser", "?"), "me");
  // The proxy password is stored Base64-encoded from its UTF-8 bytes.
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyPass", "?"), Base64Encode("p\xC3\xA4ss"));
  // The allow list goes to its own .als file, already sorted.
  EXPECT_EQ(AllowListFileText(Read(hex + ".als")), "Anna\r\nzed\r\n");

  TExtConfig back;
  ASSERT_TRUE(LoadExtConfig(path_, kUuid, true, back));
  EXPECT_FALSE(back.Enabled);
  EXPECT_TRUE(back.UseAllowList);
  EXPECT_EQ(back.Proxy, cfg.Proxy);
  EXPECT_EQ(back.AllowList.Names(), cfg.AllowList.Names());
}

TEST_F(ExtConfigFiles, EmptyProxyPasswordIsAnEmptyValueAndReadsBackEmpty) {
  TExtConfig cfg;
  cfg.Proxy = TExtProxyInfo{1, "h", 8080, "u", ""};
  ASSERT_TRUE(SaveExtConfig(path_, kUuid, true, cfg));
  TIniFile ini;
  ASSERT_EQ(ini.Load(path_ + ExtUuidHex(kUuid) + ".ini"), TIniLoad::kLoaded);
  // An empty password is still written as a key, with an empty value.
  EXPECT_TRUE(ini.ValueExists("Proxy", "ProxyPass"));
  EXPECT_EQ(ini.ReadString("Proxy", "ProxyPass", "?"), "");
  TExtConfig back;
  back.Proxy.ProxyPass = "stale";
  // Loading replaces the old password with the empty one that was saved.
  ASSERT_TRUE(LoadExtConfig(path_, kUuid, true, back));
  EXPECT_EQ(back.Proxy.ProxyPass, "");
}

TEST_F(ExtConfigFiles, PluginsHaveNoProxySection) {
  TExtConfig cfg;
  cfg.Proxy.ProxyHost = "ignored";
  // With the third argument false no Proxy section is written, whatever the proxy fields hold.
  ASSERT_TRUE(SaveExtConfig(path_, kUuid, false, cfg));
  TIniFile ini;
  ASSERT_EQ(ini.Load(path_ + ExtUuidHex(kUuid) + ".ini"), TIniLoad::kLoaded);
  EXPECT_FALSE(ini.SectionExists("Proxy"));
}

TEST_F(ExtConfigFiles, AllowListFileIsCutToOneHundredWhenLoaded) {
  std::string text;
  for (int i = 0; i < 120; ++i) text += "n" + std::to_string(1000 + i) + "\n";
  TExtAllowList big;
  big.Assign(text);  // already 100
  std::string raw = "\xFF\xFE";
  for (char ch : text) {
    raw.push_back(ch);
    raw.push_back('\0');
  }
  // Writes 120 names straight to the file, past the limit that Assign would enforce.
  ASSERT_TRUE(WriteFileAtomically(path_ + ExtUuidHex(kUuid) + ".als", raw));
  TExtConfig cfg;
  ASSERT_TRUE(LoadExtConfig(path_, kUuid, true, cfg));
  EXPECT_EQ(cfg.AllowList.Names(), big.Names());
  // Loading keeps n1000 to n1099, the same hundred Assign keeps from the same text.
  EXPECT_EQ(cfg.AllowList.Names().back(), "n1099");
}

}  // namespace
}  // namespace korvel
