// The SDK's UTF-8 <-> KrvStr helpers, which extensions (the XMPP transport
// and the message archive among them) use instead of converters of their own.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "exthost/sdk/korvel_ext.h"

namespace korvel::exthost_test {
namespace {

std::vector<KrvChar> Units(std::u16string_view s) { return std::vector<KrvChar>(s.begin(), s.end()); }

std::vector<KrvChar> UnitsOf(const KrvChar* s) { return std::vector<KrvChar>(s, s + KrvExtStrLen(s)); }

// Owns the KrvStr a helper made.
struct TOwned {
  KrvStr s;
  explicit TOwned(KrvStr text) : s(text) {}
  ~TOwned() { KrvExtStrFree(s); }
};

TEST(SdkUtf8, ValidTextRoundTrips) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"plain", u"plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", u"Grüße €"},
      {"\xF0\x9F\x98\x80 smile", u"\U0001F600 smile"},          // outside the BMP: a surrogate pair
      {"\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", u"\U0001D11E\U0001D11E"},  // two pairs in a row
      {"\xEF\xBF\xBF", u"\uFFFF"},                                // the last BMP code point
      {"\xF0\x90\x80\x80", u"\U00010000"},                        // the first pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},                        // the last code point
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},      // a NUL inside stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    TOwned k(krvext::FromUtf8(c.utf8));
    ASSERT_NE(k.s, nullptr);
    EXPECT_EQ(UnitsOf(k.s), Units(c.utf16));
    EXPECT_EQ(krvext::ToUtf8(k.s), c.utf8);
  }
}

TEST(SdkUtf8, EmptyTextIsNull) {
  EXPECT_EQ(krvext::FromUtf8(""), nullptr);
  EXPECT_EQ(KrvExtStrFromUtf8(nullptr, 0), nullptr);
  EXPECT_EQ(krvext::ToUtf8(nullptr), "");
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(KrvExtStrToUtf8(nullptr, out, sizeof out), 0u);
  EXPECT_EQ(out[0], '\0');
}

// Each broken sequence becomes one U+FFFD up to the byte where it broke; a
// byte that can never start a sequence is one of its own.
TEST(SdkUtf8, InvalidUtf8BecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},                 // never valid
      {"a\xC3", u"a\uFFFD"},                      // cut short at the end
      {"\xE2\x82" "x", u"\uFFFDx"},               // cut short before an ASCII byte
      {"\x80\xBF", u"\uFFFD\uFFFD"},              // continuation bytes without a lead
      {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong lead C0: two bytes, two replacements
      {"\xE0\x80\xAF", u"\uFFFD"},                // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD"},                // a surrogate written as UTF-8
      {"\xF4\x90\x80\x80", u"\uFFFD"},            // beyond U+10FFFF
      {"\xF5\x80", u"\uFFFD\uFFFD"},              // a lead that only starts code points beyond U+10FFFF
      {"ok\xF0\x9F\x98" "!", u"ok\uFFFD!"},       // a pair's bytes cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    TOwned k(krvext::FromUtf8(c.utf8));
    EXPECT_EQ(UnitsOf(k.s), Units(c.utf16));
  }
}

TEST(SdkUtf8, UnpairedSurrogatesBecomeReplacementCharacters) {
  const struct {
    std::vector<KrvChar> utf16;
    std::string utf8;
  } cases[] = {
      {{0xD800, 'x'}, "\xEF\xBF\xBDx"},                     // a high half alone
      {{'x', 0xDC00}, "x\xEF\xBF\xBD"},                     // a low half alone
      {{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // the halves in the wrong order
      {{0xD83D}, "\xEF\xBF\xBD"},                           // a high half at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krvext::ToUtf8(c.utf16.data(), c.utf16.size()), c.utf8);
  }
}

// The C forms write into a buffer the caller sized: never half a character,
// and always the length the whole text needs.
TEST(SdkUtf8, ShortBuffersGetWholeCharactersOnly) {
  TOwned euro(krvext::FromUtf8("a\xE2\x82\xAC"));  // 1 + 3 bytes
  const struct {
    size_t size;
    std::string written;
  } cases[] = {
      {1, ""},                       // room for the NUL only
      {2, "a"},
      {4, "a"},                      // the euro sign needs 3 more, and only 2 are there
      {5, "a\xE2\x82\xAC"},
      {8, "a\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> out(c.size, 'x');
    EXPECT_EQ(KrvExtStrToUtf8(euro.s, out.data(), out.size()), 4u);
    EXPECT_STREQ(out.data(), c.written.c_str());
  }
  EXPECT_EQ(KrvExtStrToUtf8(euro.s, nullptr, 0), 4u);

  const std::string smile = "\xF0\x9F\x98\x80";
  KrvChar one[1] = {0x1234};
  EXPECT_EQ(KrvExtUtf8ToUtf16(smile.data(), smile.size(), one, 1), 2u);
  EXPECT_EQ(one[0], 0x1234) << "half a surrogate pair was written";
}

}  // namespace
}  // namespace korvel::exthost_test
