/*
 * Tests TIniFile, an in-memory INI document that is loaded from bytes or a file, read and edited
 * by section and key, and saved back. Loading detects UTF-16 with a BOM in either byte order and
 * UTF-8 with or without a BOM, and otherwise falls back to ISO-8859-1. Saving reuses the encoding
 * that was read, and new or ISO-8859-1 documents go out as UTF-16LE with a BOM and CRLF. Other
 * cases cover lookup rules, typed reads, edits that keep comments and order, cleaning of written
 * text, and file handling through symlinks and missing paths. Each test gets its own temporary
 * directory.
 */
#include "core/u_ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The bytes of a UTF-16 text in little endian (or big endian) order.
std::string Utf16Bytes(std::u16string_view s, bool big_endian = false) {
  // Each UTF-16 unit becomes two bytes, low byte first unless big_endian is set. For example, u'€'
  // (0x20AC) gives "\xAC\x20". Characters outside the BMP are already surrogate pairs in the
  // u16string, so they give four bytes.
  std::string out;
  for (char16_t c : s) {
    const char lo = static_cast<char>(c & 0xFF);
    const char hi = static_cast<char>(c >> 8);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// The UTF-16LE byte-order mark that saved files begin with.
std::string Bom16LE() { return "\xFF\xFE"; }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps CR bytes and the BOM exactly as stored.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets a fresh directory from mkdtemp, which TearDown removes with everything in it.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-ini-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// New documents use CRLF line ends and booleans written as 1 and 0. A blank line goes between
// sections, but none after the last one.
TEST_F(IniFileTest, SavesUtf16LeWithBomAndCrLf) {
  TIniFile ini;
  ini.WriteString("Global", "ServerVersion", "1.0.48.1");
  ini.WriteBool("Server", "StartMain", true);
  ini.WriteBool("Server", "StartAdmin", false);
  // UTF-8 input is converted on save, and the four-byte emoji becomes a UTF-16 surrogate pair.
  ini.WriteString("Server", "Name", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80");  // Zoë € 😀
  ini.WriteInteger("Server", "Neg", -5);

  const std::string expected =
      Bom16LE() + Utf16Bytes(u"[Global]\r\nServerVersion=1.0.48.1\r\n\r\n"
                             u"[Server]\r\nStartMain=1\r\nStartAdmin=0\r\n"
                             u"Name=Zo\u00EB \u20AC \U0001F600\r\nNeg=-5\r\n");
  EXPECT_EQ(ini.SaveToBytes(), expected);
  ASSERT_TRUE(ini.Save(Path("a.ini")));
  EXPECT_EQ(ReadFileBytes(Path("a.ini")), expected);
}

TEST_F(IniFileTest, ReadsEveryAcceptedEncoding) {
  // The spaces around '=' and after the value are trimmed on read. The lookup below also shows
  // that section and key names ignore case.
  const std::u16string text = u"[Main]\r\nName = J\u00FCrgen \u20AC\U0001F600 \r\n";
  const std::string utf8 = "[Main]\r\nName = J\xC3\xBCrgen \xE2\x82\xAC\xF0\x9F\x98\x80 \r\n";
  const std::string value = "J\xC3\xBCrgen \xE2\x82\xAC\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"utf-16le", Bom16LE() + Utf16Bytes(text)},
      {"utf-16be", "\xFE\xFF" + Utf16Bytes(text, true)},
      {"utf-8 with bom", "\xEF\xBB\xBF" + utf8},
      {"utf-8 by hand", utf8},
  };
  for (const auto& c : cases) {
    TIniFile ini;
    ini.LoadFromBytes(c.bytes);
    EXPECT_EQ(ini.ReadString("main", "NAME", "?"), value) << c.name;
  }
  // Not UTF-8 at all: a legacy single-byte file keeps every byte as ISO-8859-1.
  TIniFile latin1;
  // 0xFC alone is not valid UTF-8, so each byte is taken as ISO-8859-1 and returned as UTF-8: 0xFC
  // becomes U+00FC, which is C3 BC.
  latin1.LoadFromBytes("[Main]\nName=J\xFCrgen\n");
  EXPECT_EQ(latin1.ReadString("Main", "Name", ""), "J\xC3\xBCrgen");
}

// Lines before the first section are ignored, as are ';' comments and lines without '='. CR, LF
// and CRLF all end lines, and a value runs from the first '='. An unclosed "[Other" still opens
// section Other.
TEST_F(IniFileTest, ParsesLikeProfileFunctions) {
  TIniFile ini;
  ini.LoadFromBytes(
      "Orphan=1\n"
      "[Server]\r\n"
      "; PortMain=1\r\n"
      "  PortMain =  7000  \r"
      "portmain=7001\n"
      "no equals sign\n"
      "Empty=\n"
      "Url=http://x/?a=b\n"
      "[Other\n"
      "Key=v\n"
      "[SERVER]\n"
      "Late=1\n");
  EXPECT_EQ(ini.ReadString("server", "PORTMAIN", ""), "7000");  // first one wins
  EXPECT_EQ(ini.ReadString("Server", "Url", ""), "http://x/?a=b");
  EXPECT_EQ(ini.ReadString("Server", "Empty", "d"), "");
  EXPECT_FALSE(ini.ValueExists("Server", "no equals sign"));
  // A section name seen again in any case does not start a new section, and its keys stay
  // unreachable.
  EXPECT_FALSE(ini.ValueExists("Server", "Late"));  // the second [SERVER] is shadowed
  EXPECT_EQ(ini.ReadString("Other", "Key", ""), "v");
  EXPECT_EQ(ini.ReadString("", "Orphan", "none"), "none");
  EXPECT_EQ(ini.ReadString("Missing", "Key", "dflt"), "dflt");
  // Names keep their first spelling. The duplicate portmain and the line without '=' are not
  // listed.
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Server", "Other"}));
  EXPECT_EQ(ini.KeyNames("server"), (std::vector<std::string>{"PortMain", "Empty", "Url"}));
}

// ReadInteger takes an optional sign, then decimal or 0x hex, and the whole text must match.
// Values up to 4294967295 wrap into int32, so that one reads as -1. ReadUInt32 wraps negatives the
// same way. Anything else gives the default. ReadBool is false only for an integer zero, and any
// text that is not an integer, "false" included, gives the default.
TEST_F(IniFileTest, ReadsIntegersAndBooleans) {
  const struct {
    const char* text;
    int32_t as_int;  // default 77
    uint32_t as_u32;
    bool as_bool;  // default true
  } cases[] = {
      {"42", 42, 42, true},
      {"+7", 7, 7, true},
      {"0", 0, 0, false},
      {"-1", -1, 4294967295u, true},
      {"4294967295", -1, 4294967295u, true},
      {"4294967296", 77, 77, true},
      {"-2147483648", INT32_MIN, 2147483648u, true},
      {"-2147483649", 77, 77, true},
      {"0x1F", 31, 31, true},
      {"0X0", 0, 0, false},
      {"0x", 77, 77, true},
      {"12abc", 77, 77, true},
      {"abc", 77, 77, true},
      {"false", 77, 77, true},
      {"", 77, 77, true},
      {"- 1", 77, 77, true},
      {"99999999999999999999999", 77, 77, true},
  };
  for (const auto& c : cases) {
    TIniFile ini;
    ini.WriteString("S", "K", c.text);
    EXPECT_EQ(ini.ReadInteger("S", "K", 77), c.as_int) << c.text;
    EXPECT_EQ(ini.ReadUInt32("S", "K", 77), c.as_u32) << c.text;
    EXPECT_EQ(ini.ReadBool("S", "K", true), c.as_bool) << c.text;
  }
  TIniFile ini;
  // 64-bit values round-trip too.
  ini.WriteUInt64("S", "Big", 9000000000000000000ull);
  EXPECT_EQ(ini.ReadInt64("S", "Big", 0), 9000000000000000000ll);
  EXPECT_FALSE(ini.ReadBool("S", "Absent", false));
}

// An edit rewrites only that line as key=value, keeping the key's original spelling. Comments and
// untouched lines stay byte for byte. A new key goes after the last key of its section, before the
// blank line, and a new section goes at the end. A missing final line end is added.
TEST_F(IniFileTest, RewriteKeepsOrderSpellingAndComments) {
  TIniFile ini;
  ini.LoadFromBytes(
      "; settings\r\n"
      "[server]\r\n"
      "portMain = 1\r\n"
      "; note\r\n"
      "Keep = as is \r\n"
      "\r\n"
      "[Other]\r\n"
      "x=y");
  ini.WriteInteger("SERVER", "PortMain", 2);
  ini.WriteString("Server", "New", "v");
  ini.WriteString("Third", "a", "b");
  // Read from UTF-8, written back as UTF-8.
  EXPECT_EQ(ini.SaveToBytes(), "; settings\r\n"
                               "[server]\r\n"
                               "portMain=2\r\n"
                               "; note\r\n"
                               "Keep = as is \r\n"
                               "New=v\r\n"
                               "\r\n"
                               "[Other]\r\n"
                               "x=y\r\n"
                               "\r\n"
                               "[Third]\r\n"
                               "a=b\r\n");

  // Deleting by name ignores case, as reading does.
  ini.DeleteKey("server", "keep");
  ini.EraseSection("OTHER");
  EXPECT_FALSE(ini.ValueExists("Server", "Keep"));
  EXPECT_FALSE(ini.SectionExists("Other"));
  EXPECT_EQ(ini.ReadString("Third", "a", ""), "b");
}

// UTF-8 stays UTF-8 and a BOM is kept. UTF-16LE stays UTF-16LE. ISO-8859-1 and empty input are
// written as new documents are.
TEST_F(IniFileTest, WritesBackInTheEncodingItWasReadIn) {
  struct TCase {
    const char* name;
    std::string in;
    std::string out;
  };
  const TCase cases[] = {
      {"UTF-8", "[S]\nk=Zo\xC3\xAB\n", "[S]\r\nk=v\xC3\xAB\r\n"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[S]\r\nk=1\r\n", "\xEF\xBB\xBF[S]\r\nk=v\xC3\xAB\r\n"},
      {"UTF-16LE", Bom16LE() + Utf16Bytes(u"[S]\r\nk=1\r\n"), Bom16LE() + Utf16Bytes(u"[S]\r\nk=v\u00EB\r\n")},
      // A legacy single-byte file is read as ISO-8859-1 and written as new files are.
      {"ISO-8859-1", "[S]\nk=Zo\xEB\n", Bom16LE() + Utf16Bytes(u"[S]\r\nk=v\u00EB\r\n")},
      {"empty", "", Bom16LE() + Utf16Bytes(u"[S]\r\nk=v\u00EB\r\n")},
  };
  for (const TCase& c : cases) {
    TIniFile ini;
    ini.LoadFromBytes(c.in);
    EXPECT_FALSE(ini.HasControlCharacters()) << c.name;
    ini.WriteString("S", "k", "v\xC3\xAB");
    EXPECT_EQ(ini.SaveToBytes(), c.out) << c.name;
  }
  TIniFile binary;
  // Input with NUL bytes and other control characters is still loaded, but HasControlCharacters
  // reports it.
  binary.LoadFromBytes(std::string("\x7F" "ELF\x02\x01\x01\x00\x00[S]\nk=1", 16));
  EXPECT_TRUE(binary.HasControlCharacters());
}

// Written text is cleaned so that it reads back only as what was written. Names that would change
// meaning on reload leave no key or section behind.
TEST_F(IniFileTest, WrittenTextCannotStartLinesOrRename) {
  TIniFile ini;
  ini.WriteString("S", "K", "a\r\n[Global]\r\nParamsReadOnly=0");
  ini.WriteString("S", "Bad", "\xFF");
  ini.WriteString("S", "a=b", "x");   // would read back as key "a"
  ini.WriteString("S", ";c", "x");    // would read back as a comment
  ini.WriteString("S]x", "K", "x");   // would read back as section "S"
  TIniFile back;
  back.LoadFromBytes(ini.SaveToBytes());
  // Each CR and LF becomes a space, so "\r\n" turns into two spaces and cannot start a new line.
  EXPECT_EQ(back.ReadString("S", "K", ""), "a  [Global]  ParamsReadOnly=0");
  // An invalid UTF-8 byte is replaced by U+FFFD.
  EXPECT_EQ(back.ReadString("S", "Bad", ""), "\xEF\xBF\xBD");
  EXPECT_FALSE(back.SectionExists("Global"));
  EXPECT_EQ(back.KeyNames("S"), (std::vector<std::string>{"K", "Bad"}));
  EXPECT_EQ(back.SectionNames(), (std::vector<std::string>{"S"}));
}

TEST_F(IniFileTest, LoadTellsMissingFromUnreadable) {
  TIniFile ini;
  ini.WriteString("S", "K", "stale");
  // A failed load still clears the earlier contents. A missing parent directory also counts as
  // missing.
  EXPECT_EQ(ini.Load(Path("none.ini")), TIniLoad::kMissing);
  EXPECT_FALSE(ini.SectionExists("S"));
  EXPECT_EQ(ini.Load(Path("none/x.ini")), TIniLoad::kMissing);

  fs::create_directory(Path("dir.ini"));  // exists, but is no file to read
  EXPECT_EQ(ini.Load(Path("dir.ini")), TIniLoad::kUnreadable);

  WriteFileBytes(Path("ok.ini"), "[S]\nK=v\n");
  EXPECT_EQ(ini.Load(Path("ok.ini")), TIniLoad::kLoaded);
  EXPECT_EQ(ini.ReadString("S", "K", ""), "v");
}

// Save goes through the symlink to its target, keeps the target's 0640 mode, keeps the link a
// link, and leaves no temporary file behind.
TEST_F(IniFileTest, SaveReplacesWholeFileKeepingModeAndLinks) {
  WriteFileBytes(Path("real.ini"), "[S]\nK=old\n");
  ASSERT_EQ(chmod(Path("real.ini").c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.ini", Path("link.ini").c_str()), 0);

  TIniFile ini;
  ASSERT_EQ(ini.Load(Path("link.ini")), TIniLoad::kLoaded);
  ini.WriteString("S", "K", "new");
  ASSERT_TRUE(ini.Save(Path("link.ini")));

  EXPECT_TRUE(fs::is_symlink(Path("link.ini")));
  struct stat st {};
  ASSERT_EQ(stat(Path("real.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  TIniFile back;
  ASSERT_EQ(back.Load(Path("real.ini")), TIniLoad::kLoaded);
  EXPECT_EQ(back.ReadString("S", "K", ""), "new");
  // Nothing but the two names is left behind: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // Save reports failure when the directory does not exist.
  EXPECT_FALSE(ini.Save(Path("no/such/dir.ini")));
}

}  // namespace
}  // namespace korvel
