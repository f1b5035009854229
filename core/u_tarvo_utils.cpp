#include "core/u_tarvo_utils.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace korvel {

namespace {

constexpr char kPasswordSalt[] = "ZEPHYRKLU";
constexpr int64_t kMaxUnixWire = 0xFFFFFFFFLL;  // 2^32 - 1
// Inverting every bit but the sign of a negative double keeps the order of
// the 64-bit integers the same as the order of the day counts.
constexpr uint64_t kNegativeDoubleMask = 0x7FFFFFFFFFFFFFFFULL;

// Maps A-Z to a-z and leaves every other byte alone.
unsigned char AsciiLower(unsigned char b) {
  return static_cast<unsigned>(b - 'A') < 26u ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Length (1..4) of the well-formed UTF-8 sequence at p, or 0 when it is
// ill-formed; then *skip is the length of its maximal ill-formed prefix
// (at least 1), the unit that one U+FFFD replaces.
size_t Utf8SequenceLength(const unsigned char* p, size_t n, size_t* skip, char32_t* cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *skip = 1;
    return 0;
  }
  char32_t v = b0 & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) {
      *skip = i;
      return 0;
    }
    const unsigned char b = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      *skip = i;
      return 0;
    }
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return len;
}

// Code points of UTF-8 text; ill-formed parts become U+FFFD.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    size_t skip = 0;
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(p + i, s.size() - i, &skip, &cp);
    if (len == 0) {
      out.push_back(U'\uFFFD');
      i += skip;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

template <typename T>
T TakeBigEndian(std::string_view& s, size_t n) {
  if (s.empty()) return 0;
  // A field cut short reads its missing low bytes as zeros.
  unsigned char buf[sizeof(T)] = {};
  std::memcpy(buf, s.data(), std::min(sizeof(T), s.size()));
  T v = 0;
  for (unsigned char b : buf) v = static_cast<T>((v << 8) | b);
  s.remove_prefix(std::min(n, s.size()));
  return v;
}

template <typename T>
T TakeBigEndian(std::string& s, size_t n) {
  std::string_view view(s);
  const T v = TakeBigEndian<T>(view, n);
  s.erase(0, s.size() - view.size());
  return v;
}

template <typename T>
T StreamBigEndian(TByteStream& st) {
  if (st.Remaining() < sizeof(T)) return 0;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v = static_cast<T>((v << 8) | static_cast<unsigned char>(st.data[st.pos + i]));
  }
  st.pos += sizeof(T);
  return v;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

icu::UnicodeString ToUnicode(std::string_view utf8) {
  // Invalid sequences become U+FFFD, so the result is always valid text.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string ToUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool IsAsciiLetterOrDigit(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool AllOf(std::u32string_view s, bool (*pred)(char32_t)) {
  return std::all_of(s.begin(), s.end(), pred);
}

bool Contains(std::u32string_view s, std::u32string_view part) {
  return s.find(part) != std::u32string_view::npos;
}

std::string FormatTm(int64_t unix_seconds, bool date) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  char buf[32];
  if (date) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

}  // namespace

// ---- Byte order -----------------------------------------------------------

std::string ByteToBytes(uint8_t v) { return std::string(1, static_cast<char>(v)); }

std::string WordToBytes(uint16_t v) {
  std::string out(2, '\0');
  StoreU16BE(out.data(), v);
  return out;
}

std::string DWordToBytes(uint32_t v) {
  std::string out(4, '\0');
  StoreU32BE(out.data(), v);
  return out;
}

std::string QWordToBytes(uint64_t v) {
  std::string out(8, '\0');
  StoreU64BE(out.data(), v);
  return out;
}

// ---- BEX, wTLD, sTLD ------------------------------------------------------

std::string MakeBex(const TTarvoHeader& h) {
  std::string out;
  out.reserve(kBexHeaderSize + h.Data.size());
  char head[kBexHeaderSize];
  head[0] = static_cast<char>(h.Marker);
  StoreU32BE(head + 1, h.Sequence);
  StoreU16BE(head + 5, h.Type);
  StoreU16BE(head + 7, h.Subtype);
  StoreU32BE(head + 9, h.RequestId);
  StoreU32BE(head + 13, static_cast<uint32_t>(h.Data.size()));
  out.append(head, kBexHeaderSize);
  out.append(h.Data);
  return out;
}

void AppendBex(std::string& out, uint32_t sequence, uint16_t type, uint16_t subtype,
               uint32_t request_id, std::string_view data) {
  char head[kBexHeaderSize];
  head[0] = static_cast<char>(kBexMarker);
  StoreU32BE(head + 1, sequence);
  StoreU16BE(head + 5, type);
  StoreU16BE(head + 7, subtype);
  StoreU32BE(head + 9, request_id);
  StoreU32BE(head + 13, static_cast<uint32_t>(data.size()));
  out.append(head, kBexHeaderSize);
  out.append(data);
}

std::string MakeWtld(uint32_t type, std::string_view value) {
  std::string out;
  out.reserve(8 + value.size());
  AppendWtld(out, type, value);
  return out;
}

std::string MakeStld(uint16_t type, std::string_view value) {
  std::string out;
  AppendStld(out, type, value);
  return out;
}

void AppendStld(std::string& out, uint16_t type, std::string_view value) {
  // A value that does not fit the 16-bit length is dropped rather than cut,
  // so the reader sees an empty item instead of a wrong one.
  if (value.size() > 0xFFFF) value = std::string_view();
  char head[4];
  StoreU16BE(head, type);
  StoreU16BE(head + 2, static_cast<uint16_t>(value.size()));
  out.append(head, 4);
  out.append(value);
}

// ---- Front readers --------------------------------------------------------

uint8_t TakeU8(std::string& s, size_t n) { return TakeBigEndian<uint8_t>(s, n); }
uint16_t TakeU16(std::string& s, size_t n) { return TakeBigEndian<uint16_t>(s, n); }
uint32_t TakeU32(std::string& s, size_t n) { return TakeBigEndian<uint32_t>(s, n); }
uint64_t TakeU64(std::string& s, size_t n) { return TakeBigEndian<uint64_t>(s, n); }

uint8_t TakeU8(std::string_view& s, size_t n) { return TakeBigEndian<uint8_t>(s, n); }
uint16_t TakeU16(std::string_view& s, size_t n) { return TakeBigEndian<uint16_t>(s, n); }
uint32_t TakeU32(std::string_view& s, size_t n) { return TakeBigEndian<uint32_t>(s, n); }
uint64_t TakeU64(std::string_view& s, size_t n) { return TakeBigEndian<uint64_t>(s, n); }

std::string TakeBytes(std::string_view& s, size_t n) {
  const size_t k = std::min(n, s.size());
  std::string out(s.substr(0, k));
  s.remove_prefix(k);
  return out;
}

std::string TakeBytes(std::string& s, size_t n) {
  const size_t k = std::min(n, s.size());
  std::string out = s.substr(0, k);
  s.erase(0, k);
  return out;
}

std::string TakeUtf8(std::string_view& s, size_t n) {
  const size_t k = std::min(n, s.size());
  std::string out = SanitizeUtf8(s.substr(0, k));
  s.remove_prefix(k);
  return out;
}

std::string TakeUtf8(std::string& s, size_t n) {
  const size_t k = std::min(n, s.size());
  std::string out = SanitizeUtf8(std::string_view(s).substr(0, k));
  s.erase(0, k);
  return out;
}

// ---- Stream readers -------------------------------------------------------

uint8_t StreamU8(TByteStream& st) { return StreamBigEndian<uint8_t>(st); }
uint16_t StreamU16(TByteStream& st) { return StreamBigEndian<uint16_t>(st); }
uint32_t StreamU32(TByteStream& st) { return StreamBigEndian<uint32_t>(st); }
uint64_t StreamU64(TByteStream& st) { return StreamBigEndian<uint64_t>(st); }

std::string StreamBytes(TByteStream& st, size_t n) {
  if (n == 0 || st.Remaining() == 0) return std::string();
  if (st.Remaining() < n) {
    st.pos = st.data.size();
    return std::string();
  }
  std::string out(st.data.substr(st.pos, n));
  st.pos += n;
  return out;
}

std::string StreamUtf8(TByteStream& st, size_t n) { return SanitizeUtf8(StreamBytes(st, n)); }

// ---- Text encodings -------------------------------------------------------

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t skip = 0;
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(p + i, s.size() - i, &skip, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    size_t skip = 0;
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(p + i, s.size() - i, &skip, &cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i += skip;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

bool HexToBytes(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // EVP_EncodeBlock writes 4 characters per 3 bytes and a terminating NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  // OpenSSL's block decoder neither skips line breaks nor reports padding,
  // and its streaming decoder is lenient (it stops quietly at "-"), so the
  // text is checked here and only well-formed blocks reach OpenSSL.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.empty()) return true;
  if (clean.size() % 4 != 0) return false;
  size_t pad = 0;
  if (clean.back() == '=') pad = clean[clean.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < clean.size() - pad; ++i) {
    if (!IsBase64Char(clean[i])) return false;
  }
  std::string bytes(clean.size() / 4 * 3, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
  if (len < 0 || static_cast<size_t>(len) != bytes.size()) return false;
  bytes.resize(bytes.size() - pad);  // the block decoder counts padding as zero bytes
  out = std::move(bytes);
  return true;
}

std::string Md5(std::string_view bytes) {
  // Fetched once: an implicit fetch per call costs a provider lookup on every
  // login. The algorithm object is immutable and shared by all threads.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md5 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &len, md5, nullptr) != 1 ||
      len != 16) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Md5Hex(std::string_view bytes) { return BytesToHex(Md5(bytes)); }

std::string LowerCase(std::string_view utf8) {
  // Account names are nearly always ASCII and this runs on every lookup by
  // name, so ASCII text is mapped here without a round trip through UTF-16.
  std::string out(utf8);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return ToUtf8(ToUnicode(utf8).toLower(icu::Locale::getRoot()));
    c = static_cast<char>(AsciiLower(b));
  }
  return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (AsciiLower(static_cast<unsigned char>(a[i])) !=
          AsciiLower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  // Full folding, so "STRASSE" matches "straße".
  return ToUnicode(a).foldCase(U_FOLD_CASE_DEFAULT) == ToUnicode(b).foldCase(U_FOLD_CASE_DEFAULT);
}

std::string PasswordHash(std::string_view account, std::string_view password) {
  std::string input = LowerCase(account);
  input.append(kPasswordSalt, sizeof kPasswordSalt - 1);
  input.append(password);
  return Md5(input);
}

// ---- Dates ----------------------------------------------------------------

double NowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochDays + (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / 86400.0;
}

int64_t DateToWire(double date) {
  if (date == 0.0) return 0;
  // A whole-second time of day is not exact as a fraction of a day: 12:00:01
  // may come out as 43200.9999999 s and truncate to the second before. The
  // binary error is far below a millisecond for any real date, so rounding
  // to the nearest millisecond first removes it; the truncation to whole
  // seconds that follows then only cuts real fractions of a second.
  const double ms = (date - kUnixEpochDays) * 86400000.0;
  // !(a < b) also catches NaN and infinities.
  if (std::fabs(ms) < (kMaxUnixWire + 1) * 1000.0) {
    const int64_t seconds = std::llround(ms) / 1000;  // truncates toward zero
    if (seconds == 0) return 1;  // 0 is reserved for the empty date-time
    if (seconds >= -kMaxUnixWire && seconds <= kMaxUnixWire) return seconds;
  }
  // Outside the Unix-seconds range WireToDate would take the seconds for the
  // bits of a double, so such a date is written in that form instead.
  const auto bits = std::bit_cast<uint64_t>(date);
  return static_cast<int64_t>(std::signbit(date) ? bits ^ kNegativeDoubleMask : bits);
}

double WireToDate(int64_t wire) {
  if (wire == 0) return 0.0;
  if (wire >= -kMaxUnixWire && wire <= kMaxUnixWire) {
    return kUnixEpochDays + static_cast<double>(wire) / 86400.0;
  }
  auto bits = static_cast<uint64_t>(wire);
  if (wire < 0) bits ^= kNegativeDoubleMask;  // sign bit set: a negative day count
  return std::bit_cast<double>(bits);
}

std::string LocalTimeText(int64_t unix_seconds) { return FormatTm(unix_seconds, false); }
std::string LocalDateText(int64_t unix_seconds) { return FormatTm(unix_seconds, true); }

// ---- Text checks ----------------------------------------------------------

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> CommaListEntries(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string entry = Trim(text.substr(start, comma - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = comma + 1;
  }
  return out;
}

bool IsValidEmail(std::string_view email) {
  const std::string trimmed = Trim(email);
  if (trimmed.empty() || !IsValidUtf8(trimmed)) return false;
  const std::u32string text = DecodeUtf8(trimmed);
  for (char32_t c : text) {
    if (c > 255) return false;
  }
  if (Contains(text, U"@.") || Contains(text, U"@-")) return false;

  // "Letters" are A-Z and a-z throughout: Latin-1 letters are not accepted
  // in the domain either, since a domain on the wire is ASCII.
  const size_t at = text.find(U'@');
  const std::u32string_view local = std::u32string_view(text).substr(0, at);
  if (local.empty() || !AllOf(local, [](char32_t c) {
        return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_';
      })) {
    return false;
  }
  if (at == std::u32string::npos) return false;
  const std::u32string_view rest = std::u32string_view(text).substr(at + 1);
  if (rest.empty() || Contains(rest, U"..") || Contains(rest, U"-.") || Contains(rest, U".-")) {
    return false;
  }
  const size_t dot = rest.rfind(U'.');
  if (dot == std::u32string_view::npos) return false;
  const std::u32string_view domain = rest.substr(0, dot);
  const std::u32string_view top = rest.substr(dot + 1);
  if (domain.empty() || domain.back() == '.' ||
      !AllOf(domain, [](char32_t c) { return IsAsciiLetterOrDigit(c) || c == '-' || c == '.'; })) {
    return false;
  }
  return !top.empty() && AllOf(top, IsAsciiLetterOrDigit);
}

bool IsValidAccountName(std::string_view name, const TAccountNameRules& rules) {
  // Characters are code points, counted in the name as sent.
  if (DecodeUtf8(name).size() < rules.min_length) return false;
  const std::u32string lower = DecodeUtf8(LowerCase(name));
  if (!rules.allowed.empty()) {
    const std::u32string allowed = DecodeUtf8(LowerCase(rules.allowed));
    for (char32_t c : lower) {
      if (allowed.find(c) == std::u32string::npos) return false;
    }
  }
  if (lower.empty()) return true;
  if (!rules.disallowed_first.empty() &&
      DecodeUtf8(LowerCase(rules.disallowed_first)).find(lower.front()) != std::u32string::npos) {
    return false;
  }
  if (!rules.disallowed_last.empty() &&
      DecodeUtf8(LowerCase(rules.disallowed_last)).find(lower.back()) != std::u32string::npos) {
    return false;
  }
  return true;
}

}  // namespace korvel
