/*
 * Builds the case-insensitive keys and tests used for account names and search text. Text that is
 * all ASCII is lowered one code unit at a time without ICU; anything else goes through ICU full
 * case folding, or through LowerCase via a UTF-8 round trip. MakeNameKey folds a name once and
 * hashes that folding, and EqualsFolded then compares a raw stored text against it, so a lookup
 * folds only one side. ContainsLowered does the same for substring tests against an already
 * lower-cased needle.
 */
#include "userbase/u_base_names.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <functional>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

inline char16_t AsciiLower16(char16_t c) {
  // Adding 32 maps 'A' (0x41) to 'a' (0x61); every other unit, including other ASCII, is returned
  // unchanged.
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

}  // namespace

bool IsAscii16(std::u16string_view s) {
  for (char16_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

TWideStr LowerName(std::u16string_view name) {
  // One non-ASCII unit sends the whole name through UTF-8 and LowerCase, so both paths give the
  // same result on mixed text.
  if (!IsAscii16(name)) return TWideStr::FromUtf8(LowerCase(Utf16ToUtf8(name)));
  TWideStr out(name);
  char16_t* p = out.get();
  for (uint32_t i = 0, n = out.size(); i < n; ++i) p[i] = AsciiLower16(p[i]);
  return out;
}

std::u16string LowerText(std::u16string_view text) {
  if (!IsAscii16(text)) return Utf8ToUtf16(LowerCase(Utf16ToUtf8(text)));
  std::u16string out(text);
  for (char16_t& c : out) c = AsciiLower16(c);
  return out;
}

void FoldInto(std::u16string_view s, std::u16string& out) {
  if (IsAscii16(s)) {
    out.assign(s);
    for (char16_t& c : out) c = AsciiLower16(c);
    return;
  }
  // Full folding may lengthen the text (e.g. one character to three); ICU
  // reports the length it needs when the first guess is short.
  out.resize(s.size() * 3 + 8);
  // The first attempt uses the guess; on overflow ICU returns the needed length, the buffer is
  // resized to it and folding runs once more. A second failure falls through to the plain copy
  // below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), s.data(),
                                    static_cast<int32_t>(s.size()), U_FOLD_CASE_DEFAULT, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<size_t>(n));
    return;
  }
  out.assign(s);  // not reachable with valid arguments; keeps the key defined
}

uint32_t HashFolded(std::u16string_view folded) {
  const size_t h = std::hash<std::u16string_view>{}(folded);
  // Mixes the high half of the hash into the low half before truncating to 32 bits.
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void MakeNameKey(std::u16string_view name, TNameKey& key) {
  FoldInto(name, key.folded);
  key.hash = HashFolded(key.folded);
}

bool EqualsFolded(std::u16string_view text, std::u16string_view folded) {
  if (IsAscii16(text)) {
    if (text.size() != folded.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      // The folded side is expected to be lower-case already, so only the text side is lowered.
      if (AsciiLower16(text[i]) != folded[i]) return false;
    }
    return true;
  }
  // Compares the foldings of both sides without building them; folding the
  // already folded side again changes nothing.
  UErrorCode err = U_ZERO_ERROR;
  const int32_t c =
      u_strCaseCompare(text.data(), static_cast<int32_t>(text.size()), folded.data(),
                       static_cast<int32_t>(folded.size()), U_FOLD_CASE_DEFAULT, &err);
  return U_SUCCESS(err) && c == 0;
}

bool ContainsLowered(std::u16string_view text, std::u16string_view lowered) {
  if (lowered.empty()) return true;
  if (IsAscii16(text)) {
    auto eq = [](char16_t a, char16_t b) { return AsciiLower16(a) == b; };
    // The predicate lowers only the text side, matching the rule that `lowered` is already
    // lower-case.
    return std::search(text.begin(), text.end(), lowered.begin(), lowered.end(), eq) != text.end();
  }
  return LowerText(text).find(lowered) != std::u16string::npos;
}

}  // namespace korvel
