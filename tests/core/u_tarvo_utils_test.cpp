/*
 * Checks the helpers that build and read a big-endian wire format and handle text: integer and
 * header builders, tag-length-value fields, readers that consume from the front of a string or
 * advance a TByteStream, UTF-8 sanitising and case mapping, hex, Base64 and MD5, password hashing,
 * the date conversion, and checks on names and addresses. The front readers run on both
 * std::string and std::string_view copies of each input, and both must agree. The field-walking
 * test builds data with MakeWtld and reads it back with TakeU32, TakeU16 and TakeUtf8. The date
 * tests map a double day count to a signed 64-bit wire value. That value is Unix seconds within
 * ±4294967295 and carries the double's own bits beyond that range.
 */
#include "core/u_tarvo_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>

namespace korvel {
namespace {

using namespace std::string_literals;

// ---- Builders -------------------------------------------------------------

TEST(TarvoUtilsBuild, IntegersAreBigEndian) {
  // Every integer builder writes the most significant byte first, so 0x1234 becomes the byte 12
  // followed by 34. The Swap functions reverse the byte order of a number instead of building a
  // string.
  EXPECT_EQ(ByteToBytes(0xAB), "\xAB"s);
  EXPECT_EQ(WordToBytes(0x1234), "\x12\x34"s);
  EXPECT_EQ(DWordToBytes(0x01020304), "\x01\x02\x03\x04"s);
  EXPECT_EQ(QWordToBytes(0x0102030405060708ULL), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x01020304u), 0x04030201u);
  EXPECT_EQ(Swap64(0x0102030405060708ULL), 0x0807060504030201ULL);
}

TEST(TarvoUtilsBuild, BexHeaderThenData) {
  // MakeBex writes a leading '#', then Sequence (4 bytes), Type (2), Subtype (2), RequestId (4)
  // and a 4-byte length, then the data: 1+4+2+2+4+4 = 17 bytes before the data. An empty Data
  // therefore gives exactly kBexHeaderSize.
  TTarvoHeader h;
  h.Sequence = 0x01020304;
  h.Type = 0x0506;
  h.Subtype = 0x0708;
  h.RequestId = 0x090A0B0C;
  h.DataLen = 99;  // ignored: the length comes from Data
  h.Data = "xyz";
  // The length field holds 3, the size of "xyz", not the 99 stored in DataLen.
  const std::string want = "#\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x00\x00\x00\x03xyz"s;
  EXPECT_EQ(MakeBex(h), want);

  std::string out = "prefix";
  // AppendBex takes the header fields one by one and adds the same bytes after whatever the string
  // already holds.
  AppendBex(out, h.Sequence, h.Type, h.Subtype, h.RequestId, h.Data);
  EXPECT_EQ(out, "prefix" + want);

  h.Data.clear();
  EXPECT_EQ(MakeBex(h).size(), kBexHeaderSize);
}

TEST(TarvoUtilsBuild, WtldAndStld) {
  // MakeWtld puts a 4-byte tag and a 4-byte length before the value, and an empty value still gets
  // its 8 header bytes with length 0.
  EXPECT_EQ(MakeWtld(0x01020304, "ab"), "\x01\x02\x03\x04\x00\x00\x00\x02" "ab"s);
  EXPECT_EQ(MakeWtld(7, ""), "\x00\x00\x00\x07\x00\x00\x00\x00"s);
  // MakeStld shrinks both the tag and the length to 2 bytes each.
  EXPECT_EQ(MakeStld(0x0102, "ab"), "\x01\x02\x00\x02" "ab"s);

  struct Case {
    size_t value_size;
    size_t want_size;
    uint16_t want_length;
  };
  // A 16-bit length holds at most 65535. At that size the value is kept whole, while 65536 or more
  // leaves only the 4 header bytes with length 0 and no value.
  for (const Case& c : {Case{65535, 4 + 65535, 0xFFFF}, Case{65536, 4, 0}, Case{70000, 4, 0}}) {
    SCOPED_TRACE(c.value_size);
    const std::string stld = MakeStld(0x0102, std::string(c.value_size, 'v'));
    ASSERT_EQ(stld.size(), c.want_size);
    EXPECT_EQ(LoadU16BE(stld.data()), 0x0102);
    EXPECT_EQ(LoadU16BE(stld.data() + 2), c.want_length);
  }

  std::string out = "p";
  AppendWtld(out, 1, "x");
  AppendStld(out, 2, "y");
  // Appending keeps the prefix and adds fields with no separator: p, then 8 header bytes and x,
  // then 4 header bytes and y.
  EXPECT_EQ(out, "p\x00\x00\x00\x01\x00\x00\x00\x01x\x00\x02\x00\x01y"s);
}

// ---- Front readers --------------------------------------------------------

TEST(TarvoUtilsTake, IntegersFromTheFront) {
  struct Case {
    std::string in;
    int width;
    size_t n;
    uint64_t want;
    std::string rest;
  };
  // Each case reads width bytes as a big-endian integer and removes n bytes from the front. Empty
  // input gives 0 at every width and stays empty. In the last case n is 0, so the first byte is
  // still read as 0x12 but nothing is removed.
  const Case cases[] = {
      {"", 1, 1, 0, ""},
      {"", 2, 2, 0, ""},
      {"", 4, 4, 0, ""},
      {"", 8, 8, 0, ""},
      {"\xAB\xCD"s, 1, 1, 0xAB, "\xCD"s},
      {"\x12\x34"s, 2, 2, 0x1234, ""},
      {"\x12\x34\x56"s, 2, 2, 0x1234, "\x56"s},
      {"\x01\x02\x03\x04\x05"s, 4, 4, 0x01020304, "\x05"s},
      {"\x01\x02\x03\x04\x05\x06\x07\x08"s, 8, 8, 0x0102030405060708ULL, ""},
      // Cut short: the missing low bytes read as zeros and all is removed.
      {"\x12"s, 2, 2, 0x1200, ""},
      {"\x12\x34"s, 4, 4, 0x12340000, ""},
      {"\xFF"s, 8, 8, 0xFF00000000000000ULL, ""},
      // n is the field length and may differ from the width.
      {"\x12\x34\x56\x78\x9A"s, 2, 4, 0x1234, "\x9A"s},
      {"\x12\x34\x56"s, 1, 0, 0x12, "\x12\x34\x56"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " size " << c.in.size());
    std::string s = c.in;
    std::string_view v = c.in;
    uint64_t got = 0, got_view = 0;
    // The same case runs through the std::string and std::string_view overloads, which must return
    // the same value and leave the same rest.
    switch (c.width) {
      case 1: got = TakeU8(s, c.n), got_view = TakeU8(v, c.n); break;
      case 2: got = TakeU16(s, c.n), got_view = TakeU16(v, c.n); break;
      case 4: got = TakeU32(s, c.n), got_view = TakeU32(v, c.n); break;
      default: got = TakeU64(s, c.n), got_view = TakeU64(v, c.n); break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s, c.rest);
    EXPECT_EQ(got_view, c.want);
    EXPECT_EQ(v, c.rest);
  }
}

TEST(TarvoUtilsTake, BytesAndUtf8) {
  struct Case {
    std::string in;
    size_t n;
    std::string want_bytes;
    std::string want_utf8;
    std::string rest;
  };
  // TakeBytes returns the raw bytes, and TakeUtf8 returns the same bytes with invalid sequences
  // replaced by U+FFFD (EF BF BD). An n larger than the input takes all of it, and an n of 0 takes
  // nothing.
  const Case cases[] = {
      {"", 3, "", "", ""},
      {"abc", 0, "", "", "abc"},
      {"abcd", 2, "ab", "ab", "cd"},
      {"abc", 3, "abc", "abc", ""},
      {"abc", 5, "abc", "abc", ""},
      {"\xE2\x82\xAC!", 3, "\xE2\x82\xAC", "\xE2\x82\xAC", "!"},  // valid text is kept
      {"a\xFF" "b", 3, "a\xFF" "b", "a\xEF\xBF\xBD" "b", ""},
      // A sequence cut by the field length is invalid text.
      {"\xE2\x82\xAC", 2, "\xE2\x82", "\xEF\xBF\xBD", "\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    EXPECT_EQ(TakeBytes(s, c.n), c.want_bytes);
    EXPECT_EQ(s, c.rest);
    s = c.in;
    EXPECT_EQ(TakeUtf8(s, c.n), c.want_utf8);
    EXPECT_EQ(s, c.rest);
    std::string_view v = c.in;
    EXPECT_EQ(TakeBytes(v, c.n), c.want_bytes);
    EXPECT_EQ(v, c.rest);
    v = c.in;
    EXPECT_EQ(TakeUtf8(v, c.n), c.want_utf8);
    EXPECT_EQ(v, c.rest);
  }
}

TEST(TarvoUtilsTake, WalksWtldFields) {
  // The data is tag 1, length 2, bytes 01 02, then tag 2, length 4, "name". The reads below walk
  // it field by field and size TakeUtf8 with the length just read, so the string ends empty.
  const std::string data = MakeWtld(1, WordToBytes(0x0102)) + MakeWtld(2, "name");
  std::string s = data;
  EXPECT_EQ(TakeU32(s), 1u);
  EXPECT_EQ(TakeU32(s), 2u);
  EXPECT_EQ(TakeU16(s, 2), 0x0102);
  EXPECT_EQ(TakeU32(s), 2u);
  const uint32_t len = TakeU32(s);
  EXPECT_EQ(TakeUtf8(s, len), "name");
  EXPECT_TRUE(s.empty());
}

// ---- Stream readers -------------------------------------------------------

TEST(TarvoUtilsStream, IntegersNeedTheirWholeWidth) {
  // Unlike the front readers, a stream integer read that lacks bytes returns 0 and leaves pos
  // unchanged. Here U16, U32 and U64 all fail on the single byte left, and U8 still reads it
  // afterwards.
  const std::string data = "\x01\x02\x03"s;
  TByteStream st{data};
  EXPECT_EQ(StreamU16(st), 0x0102);
  EXPECT_EQ(st.pos, 2u);
  EXPECT_EQ(StreamU16(st), 0);  // one byte left: nothing read
  EXPECT_EQ(st.pos, 2u);
  EXPECT_EQ(StreamU32(st), 0u);
  EXPECT_EQ(StreamU64(st), 0u);
  EXPECT_EQ(st.pos, 2u);
  EXPECT_EQ(StreamU8(st), 3);
  EXPECT_EQ(st.pos, 3u);
  EXPECT_EQ(StreamU8(st), 0);  // empty
  EXPECT_EQ(st.pos, 3u);

  // The 8 bytes and then 4 bytes are consumed exactly by the matching stream readers, leaving
  // Remaining() at 0.
  const std::string wide = QWordToBytes(0x8877665544332211ULL) + DWordToBytes(0xDEADBEEF);
  TByteStream st2{wide};
  EXPECT_EQ(StreamU64(st2), 0x8877665544332211ULL);
  EXPECT_EQ(StreamU32(st2), 0xDEADBEEFu);
  EXPECT_EQ(st2.Remaining(), 0u);
}

TEST(TarvoUtilsStream, Bytes) {
  const std::string data = "abcde";
  TByteStream st{data};
  EXPECT_EQ(StreamBytes(st, 0), "");
  EXPECT_EQ(st.pos, 0u);
  EXPECT_EQ(StreamBytes(st, 2), "ab");
  EXPECT_EQ(st.pos, 2u);
  EXPECT_EQ(StreamBytes(st, 3), "cde");  // exactly what remains
  EXPECT_EQ(st.pos, 5u);
  EXPECT_EQ(StreamBytes(st, 1), "");  // empty stream
  EXPECT_EQ(st.pos, 5u);

  st.pos = 1;
  // From pos 1 only 4 bytes remain, fewer than the 5 asked for. Nothing is returned, yet pos still
  // moves to the end, which the integer readers never do.
  EXPECT_EQ(StreamBytes(st, 5), "");  // too few: skip to the end
  EXPECT_EQ(st.pos, 5u);

  const std::string text = "\xC3\xA4\xC0\xAF"s;  // "ä", then an overlong "/"
  TByteStream st2{text};
  // StreamUtf8 sanitises like TakeUtf8. C0 can never start a valid sequence, so C0 and the
  // following AF each become one replacement: 4 input bytes give 8 output bytes.
  EXPECT_EQ(StreamUtf8(st2, 4), "\xC3\xA4\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(st2.pos, 4u);
}

// ---- Text encodings -------------------------------------------------------

TEST(TarvoUtilsText, Utf8Sanitising) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Invalid bytes are replaced one by one, except that a correct start cut short collapses to a
  // single replacement: E2 82 before 'a' begins a three-byte form that never completes. E0 must be
  // followed by A0 or above, so in E0 80 AF each byte is replaced separately.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", r},
      {"\xC0\xAF", r + r},                   // overlong two-byte form
      {"\xE0\x80\xAF", r + r + r},           // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xE2\x82" "a", r + "a"},             // cut short: one replacement
      {"\xF0\x9F\x98", r},
      {"a\xFE\xFF" "b", "a" + r + r + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeUtf8(c.in), c.want);
    // Input counts as valid exactly when sanitising leaves it unchanged, and sanitised output is
    // always valid.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
    EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.in)));
  }
}

TEST(TarvoUtilsText, Hex) {
  // BytesToHex writes two upper-case digits per byte, so four bytes give eight characters.
  EXPECT_EQ(BytesToHex("\x00\xAB\xFF\x10"s), "00ABFF10");
  EXPECT_EQ(BytesToHex(""), "");
  std::string out = "stale";
  // HexToBytes accepts either case and replaces the old contents of out.
  EXPECT_TRUE(HexToBytes("00abFF10", out));
  EXPECT_EQ(out, "\x00\xAB\xFF\x10"s);
  EXPECT_TRUE(HexToBytes("", out));
  EXPECT_EQ(out, "");
  // Odd length, non-hex characters, a leading space and a 0x prefix are all refused. In each case
  // out is emptied rather than left with stale or partial bytes.
  for (const char* bad : {"0", "abc", "zz", "0g", " 00", "0x00"}) {
    SCOPED_TRACE(bad);
    out = "stale";
    EXPECT_FALSE(HexToBytes(bad, out));
    EXPECT_EQ(out, "");
  }
}

TEST(TarvoUtilsText, Base64) {
  // RFC 4648 test vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Base64Encode(plain), encoded);
    std::string out;
    ASSERT_TRUE(Base64Decode(encoded, out));
    EXPECT_EQ(out, plain);
  }

  std::string out;
  // CR and LF are skipped wherever they appear, so wrapped lines decode as one text.
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYmE=\n", out));
  EXPECT_EQ(out, "fooba");
  EXPECT_TRUE(Base64Decode("Zm\n9vYg==", out));
  EXPECT_EQ(out, "foob");

  // Rejected inputs: a length that is not a multiple of four, padding in the middle, three or four
  // padding characters in a group, spaces, and characters outside the standard alphabet such as
  // '-' and '!'. Each failure empties out.
  for (const char* bad : {"Zm9", "Zg=", "Zm=v", "Z===", "====", "Zm9v!A==", "Zm9v YmFy", "Zm-v"}) {
    SCOPED_TRACE(bad);
    out = "stale";
    EXPECT_FALSE(Base64Decode(bad, out));
    EXPECT_EQ(out, "");
  }

  std::string all;
  // Every byte value from 0 to 255 must survive an encode and decode round trip, including the
  // high bytes that are negative as char.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_TRUE(Base64Decode(Base64Encode(all), out));
  EXPECT_EQ(out, all);
}

TEST(TarvoUtilsText, Md5KnownVectors) {
  // RFC 1321, appendix A.5.
  const std::pair<const char*, const char*> vectors[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  // Md5 returns the 16 raw digest bytes, and Md5Hex is that digest as upper-case hex, so it must
  // equal BytesToHex of Md5.
  for (const auto& [in, hex] : vectors) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Md5Hex(in), hex);
    EXPECT_EQ(BytesToHex(Md5(in)), hex);
    EXPECT_EQ(Md5(in).size(), 16u);
  }
}

TEST(TarvoUtilsText, LowerCaseAndCompare) {
  // LowerCase is a full Unicode mapping, not an ASCII one, so it can change the byte length: the
  // two-byte İ becomes three bytes.
  const std::pair<std::string, std::string> lower[] = {
      {"", ""},
      {"Alice_01 XYZ", "alice_01 xyz"},
      {"\xC3\x84" "BC", "\xC3\xA4" "bc"},                           // ÄBC
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},    // ΣΑΣ -> σας (final sigma)
      {"\xC4\xB0", "i\xCC\x87"},                                   // İ -> i + combining dot
      {"A\xFF", "a\xEF\xBF\xBD"},                                  // invalid bytes replaced
  };
  for (const auto& [in, want] : lower) {
    SCOPED_TRACE(in);
    EXPECT_EQ(LowerCase(in), want);
  }

  // SameTextNoCase compares after full case folding, so ß matches ss. It does not strip accents,
  // so ä stays distinct from a, and a name never matches a longer name that starts with it.
  EXPECT_TRUE(SameTextNoCase("ALICE", "alice"));
  EXPECT_TRUE(SameTextNoCase("", ""));
  EXPECT_TRUE(SameTextNoCase("Stra\xC3\x9F" "e", "STRASSE"));  // full folding: ß = ss
  EXPECT_TRUE(SameTextNoCase("\xC3\x84" "bc", "\xC3\xA4" "BC"));
  EXPECT_FALSE(SameTextNoCase("alice", "alicf"));
  EXPECT_FALSE(SameTextNoCase("alice", "alice2"));
  EXPECT_FALSE(SameTextNoCase("\xC3\xA4", "a"));
}

// LooksLikeKey may only answer true where LowerCase gives the name back.
TEST(TarvoUtilsText, LooksLikeKeyOnlyForNamesLowerCaseKeeps) {
  // LooksLikeKey is true only for ASCII text without A-Z, and the empty name counts. 0x7F passes
  // while 0x80 fails, so every byte from 0x80 up counts as non-ASCII.
  const std::pair<std::string, bool> names[] = {
      {"", true},
      {"alice_01 x@y.z", true},
      {"Alice", false},
      {"alicE", false},
      {"@[`{", true},  // the neighbours of A-Z
      {"\xC3\xA4", false},  // ä: not ASCII, though lower-case
      {"a\x7F", true},
      {"a\x80", false},
  };
  for (const auto& [name, key] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LooksLikeKey(name), key);
    if (key) {
      EXPECT_EQ(LowerCase(name), name);
    }
  }
}

TEST(TarvoUtilsText, PasswordHash) {
  // MD5 over "alice" + "ZEPHYRKLU" + "secret".
  EXPECT_EQ(BytesToHex(PasswordHash("alice", "secret")), "90157B3E176846C39F490DDD9BD13578");
  // The name is lower-cased before hashing and the password is not, so ALICE and alice give the
  // same hash while Secret and secret do not.
  EXPECT_EQ(PasswordHash("ALICE", "secret"), PasswordHash("alice", "secret"));
  EXPECT_NE(PasswordHash("alice", "Secret"), PasswordHash("alice", "secret"));
  EXPECT_NE(PasswordHash("bob", "secret"), PasswordHash("alice", "secret"));
  // Non-ASCII names go through the full mapping: ÄBC and äbc hash alike.
  const std::string upper = "\xC3\x84" "BC";
  const std::string lower = "\xC3\xA4" "bc";
  const std::string pw = "p\xC3\xA4ssword";
  EXPECT_EQ(PasswordHash(upper, pw), PasswordHash(lower, pw));
  EXPECT_EQ(BytesToHex(PasswordHash(upper, pw)), "1A9C3B40D5C3FAA34A32F83604BC42C8");
  // The 16-byte digest encodes to 24 Base64 characters: five full groups of three bytes plus one
  // byte make six groups of four characters, the last one padded.
  EXPECT_EQ(Base64Encode(PasswordHash("alice", "secret")).size(), 24u);
}

// ---- Dates ----------------------------------------------------------------

constexpr double kDay2024 = 45292.0;  // 2024-01-01
// kUnix2024 is the same instant as kDay2024 in Unix seconds, which ties the day-count scale to the
// seconds scale.
constexpr int64_t kUnix2024 = 1704067200;

TEST(TarvoUtilsDate, DateToWire) {
  const double sec = 1.0 / 86400.0;
  struct Case {
    double date;
    int64_t want;
  };
  // Wire value 0 is kept for the empty date 0.0, so the epoch, and anything within a second either
  // side of it, maps to 1. Elsewhere seconds are truncated toward zero, so -1.5 seconds gives -1.
  // The last two cases are the largest magnitudes still sent as seconds.
  const Case cases[] = {
      {0.0, 0},                                  // empty
      {kUnixEpochDays, 1},                       // the epoch itself
      {kUnixEpochDays + 0.9 * sec, 1},           // within a second after
      {kUnixEpochDays - 0.5 * sec, 1},           // within a second before
      {kUnixEpochDays + 1.5 * sec, 1},           // whole seconds: truncated
      {kUnixEpochDays + 2.0 * sec, 2},
      {kUnixEpochDays - 1.5 * sec, -1},          // toward zero before the epoch too
      {kUnixEpochDays - 365.0, -31536000},       // 1969-01-01
      {kDay2024, kUnix2024},
      {kDay2024 + 43201 * sec, kUnix2024 + 43201},  // 12:00:01
      {kUnixEpochDays + 4294967295.0 * sec, 4294967295LL},
      {kUnixEpochDays - 4294967295.0 * sec, -4294967295LL},
  };
  for (const Case& c : cases) {
    // Full precision is needed so that a failing date prints apart from its neighbours a second
    // away.
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.date);
    EXPECT_EQ(DateToWire(c.date), c.want);
  }
}

TEST(TarvoUtilsDate, WireToDate) {
  // WireToDate reverses the mapping: 0 gives the empty date, and values within ±4294967295 are
  // read as Unix seconds.
  EXPECT_EQ(WireToDate(0), 0.0);
  EXPECT_EQ(WireToDate(-31536000), kUnixEpochDays - 365.0);
  EXPECT_EQ(WireToDate(kUnix2024), kDay2024);
  // 2^32 - 1 is still Unix seconds (year 2106)...
  EXPECT_DOUBLE_EQ(WireToDate(4294967295LL), kUnixEpochDays + 4294967295.0 / 86400.0);
  EXPECT_DOUBLE_EQ(WireToDate(-4294967295LL), kUnixEpochDays - 4294967295.0 / 86400.0);
  // ...one more is the bits of a double.
  EXPECT_EQ(WireToDate(4294967296LL), std::bit_cast<double>(uint64_t{4294967296ULL}));
  // A wire value outside the seconds range is read as the raw bits of a positive double, so this
  // date arrives as its own bit pattern.
  EXPECT_EQ(WireToDate(std::bit_cast<int64_t>(2958465.5)), 2958465.5);  // 9999-12-31 12:00
  // A negative double has every bit but the sign inverted.
  for (double d : {-100000.25, -24142.0, -1e300, -std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(d);
    // This builds the wire form of each negative date by hand. XOR with 0x7FFFFFFFFFFFFFFF flips
    // every bit except the sign, which leaves a negative int64 below the seconds range, as the
    // ASSERT checks.
    const auto wire = static_cast<int64_t>(std::bit_cast<uint64_t>(d) ^ 0x7FFFFFFFFFFFFFFFULL);
    ASSERT_LT(wire, -4294967295LL);
    EXPECT_EQ(WireToDate(wire), d);
  }
  // The most negative wire value inverts to all ones: a NaN, not a crash.
  EXPECT_TRUE(std::isnan(WireToDate(std::numeric_limits<int64_t>::min())));
}

TEST(TarvoUtilsDate, RoundTrips) {
  // Every second of two days (one before the epoch) built the way a calendar
  // builds a date-time: day plus fraction. None may come back a second off.
  for (double day : {kDay2024, kUnixEpochDays - 20000.0}) {
    // Whole days from the epoch times 86400 give the wire value at midnight, and each second s
    // must add exactly s. The floating-point sum day + s/86400 may land just below the whole
    // second.
    const int64_t base = static_cast<int64_t>(day - kUnixEpochDays) * 86400;
    for (int s = 0; s < 86400; ++s) {
      const double date = day + s / 86400.0;
      const int64_t wire = DateToWire(date);
      ASSERT_EQ(wire, base + s) << "second " << s;
      // Converting back and forth again must be stable and must not drift by a second.
      ASSERT_EQ(DateToWire(WireToDate(wire)), wire) << "second " << s;
    }
  }
  // These sample values include both ends of the seconds range and negative values, and each must
  // round-trip exactly.
  for (int64_t wire : {int64_t{1}, int64_t{-1}, int64_t{59}, int64_t{-31536000}, int64_t{4294967295},
                       int64_t{-4294967295}, int64_t{2000000000}}) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(DateToWire(WireToDate(wire)), wire);
  }
  // Dates beyond the Unix-seconds range travel as double bits and come back
  // exactly; ordering of the wire values follows the dates.
  int64_t previous = std::numeric_limits<int64_t>::min();
  // Dates listed in ascending order must give strictly ascending wire values, across the
  // negative-double encoding, over the seconds range and into the positive-double encoding.
  for (double d : {-1e300, -100000.25, -24142.0, 75280.0, 2958465.5, 1e300}) {
    SCOPED_TRACE(d);
    const int64_t wire = DateToWire(d);
    EXPECT_TRUE(wire < -4294967295LL || wire > 4294967295LL);
    EXPECT_EQ(WireToDate(wire), d);
    EXPECT_GT(wire, previous);
    previous = wire;
  }
  // Values that are no date at all must not break the conversion.
  EXPECT_TRUE(std::isnan(WireToDate(DateToWire(std::nan("")))));
  // Infinity also passes through the double-bit encoding and comes back unchanged.
  EXPECT_EQ(WireToDate(DateToWire(HUGE_VAL)), HUGE_VAL);
}

TEST(TarvoUtilsDate, NowAndLocalTexts) {
  // NowUtc returns a day count on the same scale as kDay2024. The bounds only check that it falls
  // within a hundred years after that day.
  const double now = NowUtc();
  EXPECT_GT(now, kDay2024);
  EXPECT_LT(now, kDay2024 + 365.0 * 100);
  // 2023-11-14 22:13:20 UTC: the seconds do not depend on the time zone.
  EXPECT_THAT(LocalTimeText(1700000000), testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:20"));
  // A time zone offset shifts the hours and minutes but not the seconds field. Zones far enough
  // east move the local date to the following day, so either day is accepted.
  EXPECT_THAT(LocalDateText(1700000000), testing::AnyOf("2023-11-14", "2023-11-15"));
}

// ---- Text checks ----------------------------------------------------------

TEST(TarvoUtilsCheck, Trim) {
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim(" \t\r\n"), "");
  EXPECT_EQ(Trim("  a b\t\r\n"), "a b");
  // Trim drops spaces and control bytes such as 0x01 at both ends, but keeps DEL (0x7F) and
  // non-ASCII bytes such as the UTF-8 ä.
  EXPECT_EQ(Trim("\x01x\x7F"), "x\x7F");
  EXPECT_EQ(Trim(" \xC3\xA4 "), "\xC3\xA4");
}

TEST(TarvoUtilsCheck, Email) {
  const char* pass[] = {
      "a@b.c",
      "  a@b.c\t",
      "john.doe_x-y@mail-1.example.com",
      "A1@B2.C3",
      "a@b.c.d",
      "a@b.c1",
      ".a.@b.c",  // the part before "@" only has a character set
  };
  // Surrounding whitespace is ignored, and the last domain part may contain digits.
  for (const char* e : pass) EXPECT_TRUE(IsValidEmail(e)) << e;

  const char* fail[] = {
      "", "   ",
      "a@bc",        // no "." after "@"
      "a@.b.c",      // "." right after "@"
      "a@b..c",      // two "." in a row
      "@b.c",        // nothing before "@"
      "ab.c",        // no "@"
      "a@",
      "a@-b.c", "a@b-.c", "a@b.-c",
      "a@b.c.",      // blank top-level part
      "a@b.c-d",     // "-" in the top-level part
      "a@b_c.d",     // "_" in the domain
      "a b@c.d", "a+b@c.d", "a@b@c.d", "a@b.c d",
      "\xC3\xA4@b.c",           // ä (below 256, not A-Z)
      "a@b.c\xC3\xA4",
      "a@b.c\xE2\x82\xAC",      // € (above 255)
      "a@\xE2\x82\xAC.c",
      "\xFF@b.c",               // not UTF-8
  };
  // Any byte outside ASCII fails, whether or not it forms a valid character.
  for (const char* e : fail) EXPECT_FALSE(IsValidEmail(e)) << e;
}

TEST(TarvoUtilsCheck, AccountName) {
  // The fields are given by position: allowed characters, characters not allowed first, characters
  // not allowed last, and the minimum length. An empty set sets no limit, as the any rules show.
  const TAccountNameRules defaults{"abcdefghijklmnopqrstuvwxyz0123456789", "0123456789", "", 3};
  TAccountNameRules any;  // no sets
  any.min_length = 3;
  const TAccountNameRules upper_sets{"\xC3\x84\xC3\x96\xC3\x9C" "ABC_X", "X", "_", 2};  // ÄÖÜABC_X

  struct Case {
    const char* name;
    const TAccountNameRules* rules;
    bool want;
  };
  // Names are lower-cased before checking, and so are the rule sets. That is why ABC passes under
  // defaults, and why the set given as X forbids both x and X as the first character.
  const Case cases[] = {
      {"abc", &defaults, true},
      {"ABC", &defaults, true},  // upper case passes, stored lower-cased
      {"a12", &defaults, true},
      {"Zed9", &defaults, true},
      {"ab", &defaults, false},  // too short
      {"", &defaults, false},
      {"1abc", &defaults, false},  // digit first
      {"ab-c", &defaults, false},
      {"ab c", &defaults, false},
      {"ab\xC3\xA7", &defaults, false},  // ç not allowed
      {"\xC3\xA4\xC3\xB6\xC3\xBC", &any, true},
      {"\xC3\xA4\xC3\xB6", &any, false},  // 2 characters (4 bytes) < 3
      {"\xC3\xA4\xC3\xB6", &upper_sets, true},   // sets are lower-cased too
      {"\xC3\x84\xC3\x96", &upper_sets, true},
      {"a_b", &upper_sets, true},
      {"ab_", &upper_sets, false},  // disallowed last
      {"xab", &upper_sets, false},  // disallowed first (set given as "X")
      {"Xab", &upper_sets, false},
      {"abd", &upper_sets, false},  // d not allowed
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidAccountName(c.name, *c.rules), c.want) << c.name;

  TAccountNameRules none;
  none.min_length = 0;
  // Default-constructed rules with a minimum length of zero accept even the empty name.
  EXPECT_TRUE(IsValidAccountName("", none));
}

}  // namespace
}  // namespace korvel
