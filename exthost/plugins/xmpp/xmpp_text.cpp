/*
 * Converts between UTF-16 KrvStr and UTF-8 without ever failing, turning unpaired surrogates and
 * broken UTF-8 sequences into U+FFFD. ToUtf8 joins surrogate pairs and encodes each code point
 * with AppendUtf8. ToKrv decodes with NextUtf8 and splits code points above U+FFFF into surrogate
 * pairs.
 */
#include "xmpp_text.h"

#include <vector>

namespace krvxmpp {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One code point from s at i (advancing i); kReplacement for a bad sequence.
char32_t NextUtf8(std::string_view s, size_t& i) {
  // The caller keeps i below s.size(). The lead byte is consumed even when the sequence breaks,
  // but a bad continuation byte is not, so the next call starts at it.
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  // min rejects overlong forms, for example 0xC0 0x80, which decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

}  // namespace

std::string ToUtf8(const KrvChar* text) {
  std::string out;
  const uint32_t n = KrvExtStrLen(text);
  for (uint32_t i = 0; i < n; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

KrvStr ToKrv(std::string_view utf8) {
  std::vector<KrvChar> units;
  // Each byte yields at most one code unit, since four bytes give two, so this reserve always
  // suffices.
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t cp = NextUtf8(utf8, i);
    if (cp >= 0x10000) {
      units.push_back(static_cast<KrvChar>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<KrvChar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<KrvChar>(cp));
    }
  }
  // Empty input gives zero units, for which KrvExtStrAlloc returns NULL, the empty text.
  return KrvExtStrAlloc(units.data(), static_cast<uint32_t>(units.size()));
}

}  // namespace krvxmpp
