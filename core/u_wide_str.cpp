/*
 * Length-prefixed UTF-16 strings behind a plain C allocate, free and length interface, wrapped in
 * an owning class that is one pointer wide. KrvStrAlloc puts a 32-bit byte length before the text
 * and returns a pointer to the text; KrvStrFree and KrvStrLen step back over that prefix, so they
 * take only pointers KrvStrAlloc returned. TWideStr frees what it holds when replaced or
 * destroyed. The file also converts between UTF-8 and UTF-16, and between bytes and code units one
 * to one.
 */
#include "core/u_wide_str.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace korvel {
// Records holding a TWideStr must lay out the same on both sides of the library boundary.
static_assert(sizeof(TWideStr) == sizeof(char16_t*), "TWideStr must stay one pointer");
static_assert(std::is_standard_layout_v<TWideStr>);
}  // namespace korvel

extern "C" char16_t* KrvStrAlloc(const char16_t* s, uint32_t len) {
  // The empty string is the null pointer, not a block holding only a NUL.
  if (len == 0) return nullptr;
  // Prefix (byte length), text, terminating NUL. Guard the size arithmetic.
  if (len > (UINT32_MAX - 8) / 2) return nullptr;
  // For len 3 this is 4 + 6 + 2 = 12 bytes, with the prefix holding 6; the guard above keeps len *
  // 2 within uint32_t.
  size_t bytes = sizeof(uint32_t) + size_t{len} * 2 + 2;
  auto* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  uint32_t byte_len = len * 2;
  std::memcpy(block, &byte_len, sizeof(byte_len));
  auto* text = reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
  if (s != nullptr) {
    std::memcpy(text, s, size_t{len} * 2);
  } else {
    // A null source gives zeroed text for the caller to fill, as FromBytes does.
    std::memset(text, 0, size_t{len} * 2);
  }
  text[len] = 0;
  return text;
}

extern "C" void KrvStrFree(char16_t* s) {
  if (s == nullptr) return;
  // The block starts at the prefix, 4 bytes before the pointer handed out.
  std::free(reinterpret_cast<unsigned char*>(s) - sizeof(uint32_t));
}

extern "C" uint32_t KrvStrLen(const char16_t* s) {
  if (s == nullptr) return 0;
  uint32_t byte_len;
  std::memcpy(&byte_len, reinterpret_cast<const unsigned char*>(s) - sizeof(uint32_t),
              sizeof(byte_len));
  // The prefix counts bytes, so halving gives code units.
  return byte_len / 2;
}

namespace korvel {

TWideStr::TWideStr(std::u16string_view s)
    : p_(KrvStrAlloc(s.data(), static_cast<uint32_t>(s.size()))) {}

TWideStr& TWideStr::operator=(const TWideStr& o) {
  // The copy is made before reset frees the old text. Copying an empty string gives null, since
  // KrvStrAlloc returns null for length 0.
  if (this != &o) reset(KrvStrAlloc(o.p_, o.size()));
  return *this;
}

TWideStr& TWideStr::operator=(TWideStr&& o) noexcept {
  if (this != &o) {
    KrvStrFree(p_);
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}

// ASCII bytes map one to one onto UTF-16 code units, so the byte widening gives the same result
// without a temporary u16string.
TWideStr TWideStr::FromUtf8(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii &= c < 0x80;
  if (ascii) return FromBytes(utf8);
  return TWideStr(Utf8ToUtf16(utf8));
}

TWideStr TWideStr::FromBytes(std::string_view bytes) {
  TWideStr w;
  if (bytes.empty()) return w;
  w.p_ = KrvStrAlloc(nullptr, static_cast<uint32_t>(bytes.size()));
  // If allocation fails the result is simply empty.
  if (w.p_ == nullptr) return w;
  for (size_t i = 0; i < bytes.size(); ++i) w.p_[i] = static_cast<unsigned char>(bytes[i]);
  return w;
}

std::string TWideStr::ToUtf8() const { return Utf16ToUtf8(view()); }

std::string TWideStr::ToBytes() const {
  std::u16string_view v = view();
  std::string out(v.size(), '\0');
  // A unit above 0xFF has no single byte, so it becomes '?'.
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] <= 0xFF ? static_cast<char>(v[i]) : '?';
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Each input byte gives at most one code unit (a 4-byte sequence gives two), so this reservation
  // is never exceeded.
  out.reserve(s.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    uint32_t c = b[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
      cp = ((c & 0x1F) << 6) | (b[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && (b[i + 1] & 0xC0) == 0x80 &&
               (b[i + 2] & 0xC0) == 0x80) {
      uint32_t v = ((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      // Surrogate code points D800 to DFFF are not valid in UTF-8 and become U+FFFD.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4 && i + 3 < n && (b[i + 1] & 0xC0) == 0x80 &&
               (b[i + 2] & 0xC0) == 0x80 && (b[i + 3] & 0xC0) == 0x80) {
      uint32_t v = ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) |
                   (b[i + 3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    // A code point above the BMP becomes a surrogate pair: U+1F600 leaves 0xF600, giving D800 +
    // 0x3D = D83D and DC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    // A bad sequence consumes one byte only, so "\xE2\x82" at the end of the input gives two
    // U+FFFD.
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate cannot be written as UTF-8
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// This scans for the NUL and never reads a length prefix, so it takes any NUL-terminated UTF-16
// string.
size_t Utf16Length(const char16_t* s) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace korvel
