// The small parts of the archive: the settings file, UTF-16 conversion at
// the extension boundary and the times korvel-archive accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exthost/plugins/msgarchive/archive_settings.h"
#include "exthost/sdk/korvel_ext.h"
#include "tools/archive/archive_time.h"

namespace korvel::archive {
namespace {

// Builds the bytes of a UTF-16LE file: the FF FE byte-order mark, then each unit with its low byte
// first.
std::string Utf16Le(std::u16string_view s) {
  std::string out = "\xFF\xFE";
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(ArchiveSettings, ReadsTheArchiveSection) {
  const struct {
    const char* what;
    std::string bytes;
    uint32_t days;
    std::string path;
  } cases[] = {
      {"empty", "", 0, ""},
      {"plain", "[Archive]\nRetentionDays=30\nDatabasePath=/var/k/a.sqlite\n", 30, "/var/k/a.sqlite"},
      {"CR LF, blanks, any case", "[archive]\r\n  retentiondays = 7 \r\n", 7, ""},
      {"UTF-8 BOM", "\xEF\xBB\xBF[Archive]\nRetentionDays=3\n", 3, ""},
      {"UTF-16LE", Utf16Le(u"[Archive]\r\nRetentionDays=12\r\nDatabasePath=db/ä.sqlite\r\n"), 12, "db/ä.sqlite"},
      {"other section ignored", "[Other]\nRetentionDays=5\n[Archive]\nDatabasePath=x\n", 0, "x"},
      {"not a number keeps 0", "[Archive]\nRetentionDays=ten\n", 0, ""},
      {"negative keeps 0", "[Archive]\nRetentionDays=-1\n", 0, ""},
      {"comments", "; RetentionDays=9\n[Archive]\n# DatabasePath=y\n", 0, ""},
  };
  // Each case is parsed from scratch. A key that is missing or rejected leaves the default: 0
  // days, empty path.
  for (const auto& c : cases) {
    const TArchiveSettings s = ParseArchiveSettings(c.bytes);
    EXPECT_EQ(s.retention_days, c.days) << c.what;
    EXPECT_EQ(s.database_path, c.path) << c.what;
  }
}

TEST(ArchiveSettings, PathFollowsSettingThenDataDirectory) {
  TArchiveSettings s;
  // With no DatabasePath set, the file takes the plugin directory's last name plus ".sqlite" and
  // lies in the data directory. A trailing slash on the data directory gives the same path.
  EXPECT_EQ(ArchivePath(s, "/srv/TarvoExt/KrvArchive", "/srv/TarvoDB/"), "/srv/TarvoDB/KrvArchive.sqlite");
  EXPECT_EQ(ArchivePath(s, "/srv/TarvoExt/KrvArchive", "/srv/TarvoDB"), "/srv/TarvoDB/KrvArchive.sqlite");
  s.database_path = "/data/a.sqlite";
  // An absolute DatabasePath is used as it stands.
  EXPECT_EQ(ArchivePath(s, "/srv/TarvoExt/KrvArchive", "/srv/TarvoDB"), "/data/a.sqlite");
  s.database_path = "arch/a.sqlite";
  // A relative DatabasePath is joined to the plugin's own directory, not to the data directory.
  EXPECT_EQ(ArchivePath(s, "/srv/TarvoExt/KrvArchive", "/srv/TarvoDB"), "/srv/TarvoExt/KrvArchive/arch/a.sqlite");
}

// The archive converts with the SDK's helpers; these are the texts it keeps.
std::string Utf16ToUtf8(std::u16string_view text) {
  // Widens each char16_t into KrvChar so the SDK's pointer-and-count helper can read it.
  const std::vector<KrvChar> units(text.begin(), text.end());
  return krvext::ToUtf8(units.data(), units.size());
}

std::u16string Utf8ToUtf16(std::string_view text) {
  // The first call, with no buffer, returns the number of units needed. The second call fills a
  // vector of exactly that size.
  std::vector<KrvChar> units(KrvExtUtf8ToUtf16(text.data(), text.size(), nullptr, 0));
  KrvExtUtf8ToUtf16(text.data(), text.size(), units.data(), units.size());
  return std::u16string(units.begin(), units.end());
}

TEST(ArchiveText, ConvertsBothWays) {
  const struct {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"Grüße €", "Grüße €"},
      {u"\U0001F600 smile", "\xF0\x9F\x98\x80 smile"},
  };
  // Every case must survive the trip in both directions. The emoji checks that a surrogate pair
  // becomes one four-byte UTF-8 sequence.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.wide), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.wide);
  }
  // Unpaired surrogates and broken UTF-8 become U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800}) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(u"x" + std::u16string(1, char16_t{0xDC00})), "x\xEF\xBF\xBD");
  // A lead byte cut off at the end of the text becomes a single U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), u"a\uFFFD");
  // Each byte of the overlong pair is replaced on its own, so two U+FFFD come out.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
}

TEST(ArchiveTime, ParsesUnixSecondsAndIso8601) {
  const struct {
    const char* text;
    TDayEdge edge;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", TDayEdge::kStart, 0},
      {"1714560000", TDayEdge::kStart, 1714560000},
      {"2024-05-01", TDayEdge::kStart, 1714521600},
      {"2024-05-01", TDayEdge::kEnd, 1714521600 + 86399},
      {"2024-05-01T10:40", TDayEdge::kEnd, 1714560000},
      {"2024-05-01 10:40:00", TDayEdge::kStart, 1714560000},
      {"2024-05-01T10:40:00Z", TDayEdge::kStart, 1714560000},
      {"2024-05-01T12:40:00+02:00", TDayEdge::kStart, 1714560000},
      {"2024-05-01T05:10:00-0530", TDayEdge::kStart, 1714560000},
      {"2024-02-29", TDayEdge::kStart, 1709164800},
      {"2023-02-29", TDayEdge::kStart, std::nullopt},
      {"2024-13-01", TDayEdge::kStart, std::nullopt},
      {"2024-05-01T24:00", TDayEdge::kStart, std::nullopt},
      {"2024-5-1", TDayEdge::kStart, std::nullopt},
      {"2024-05-01X", TDayEdge::kStart, std::nullopt},
      {"2024-05-01T10:40Zjunk", TDayEdge::kStart, std::nullopt},
      {"yesterday", TDayEdge::kStart, std::nullopt},
      {"", TDayEdge::kStart, std::nullopt},
      {"-5", TDayEdge::kStart, std::nullopt},
      {"99999999999999999999999", TDayEdge::kStart, std::nullopt},
  };
  // kEnd moves a bare day to its last second (start + 86399). Times with an offset all meet at one
  // instant: 12:40 at +02:00 and 05:10 at -0530 are both 10:40 UTC. Out-of-range fields,
  // single-digit month or day, trailing junk, negatives and numbers too large all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ParseArchiveTime(c.text, c.edge), c.value) << c.text;
  EXPECT_EQ(FormatArchiveTime(1714560000), "2024-05-01 10:40:00");
  // The second argument switches to the ISO form with a T separator and a Z suffix.
  EXPECT_EQ(FormatArchiveTime(1714560000, true), "2024-05-01T10:40:00Z");
}

}  // namespace
}  // namespace korvel::archive
