// Wire format helpers shared by every program: byte order, BEX/wTLD/sTLD
// building, the front readers (Take*) and stream readers (Stream*), hex,
// Base64, MD5, the password hash, date conversion and the text checks.
//
// Byte strings are std::string holding raw bytes; texts are UTF-8 std::string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// ---- Byte order -----------------------------------------------------------

inline uint16_t LoadU16BE(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t LoadU32BE(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
inline uint64_t LoadU64BE(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint64_t{LoadU32BE(b)} << 32) | LoadU32BE(b + 4);
}
inline void StoreU16BE(void* p, uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
inline void StoreU32BE(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}
inline void StoreU64BE(void* p, uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  StoreU32BE(b, static_cast<uint32_t>(v >> 32));
  StoreU32BE(b + 4, static_cast<uint32_t>(v));
}

// Swaps of 16-, 32- and 64-bit values.
inline uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

// Integers to 1, 2, 4 and 8 big-endian bytes.
std::string ByteToBytes(uint8_t v);
std::string WordToBytes(uint16_t v);
std::string DWordToBytes(uint32_t v);
std::string QWordToBytes(uint64_t v);

// ---- BEX, wTLD, sTLD ------------------------------------------------------

constexpr size_t kBexHeaderSize = 17;
constexpr uint8_t kBexMarker = 0x23;  // '#'
constexpr uint32_t kMaxBexDataLen = 0x20000;
constexpr uint32_t kMaxWtldLen = 0x20000;

// In-memory form of one BEX.
struct TTarvoHeader {
  uint8_t Marker = kBexMarker;
  uint32_t Sequence = 0;
  uint16_t Type = 0;
  uint16_t Subtype = 0;
  uint32_t RequestId = 0;
  uint32_t DataLen = 0;
  std::string Data;
};

// The 17 header bytes followed by the data. DataLen is taken from Data.
std::string MakeBex(const TTarvoHeader& h);
// Appends the same bytes to out (no temporary; used by send queues).
void AppendBex(std::string& out, uint32_t sequence, uint16_t type, uint16_t subtype,
               uint32_t request_id, std::string_view data);

std::string MakeWtld(uint32_t type, std::string_view value);
// Inline: the message encoders on the server's hot path append every field
// with it.
inline void AppendWtld(std::string& out, uint32_t type, std::string_view value) {
  char head[8];
  StoreU32BE(head, type);
  StoreU32BE(head + 4, static_cast<uint32_t>(value.size()));
  out.append(head, 8);
  out.append(value);
}
// A dword field, without the temporary string of DWordToBytes.
inline void AppendDWordWtld(std::string& out, uint32_t type, uint32_t v) {
  char b[4];
  StoreU32BE(b, v);
  AppendWtld(out, type, std::string_view(b, 4));
}
// A value of 65536 bytes or more gives the type, a length of 0 and no value.
std::string MakeStld(uint16_t type, std::string_view value);
void AppendStld(std::string& out, uint16_t type, std::string_view value);

// ---- Front readers --------------------------------------------------------
// Read from the front of s, then remove n bytes (n = the field length the
// caller checked; it equals the width for integers). An empty s gives 0 and
// stays unchanged. Never read past the data: missing bytes read as zeros.

uint8_t TakeU8(std::string& s, size_t n = 1);
uint16_t TakeU16(std::string& s, size_t n = 2);
uint32_t TakeU32(std::string& s, size_t n = 4);
uint64_t TakeU64(std::string& s, size_t n = 8);
// The first n bytes (fewer if fewer remain); removes n bytes.
std::string TakeBytes(std::string& s, size_t n);
// TakeBytes then UTF-8 decoding (invalid sequences are replaced by U+FFFD so
// the result is always valid UTF-8).
std::string TakeUtf8(std::string& s, size_t n);

// The same readers on a view: they advance the view instead of erasing, so a
// handler walking a 128 KiB BEX field by field moves no bytes (erasing from
// the front of a string copies the rest every time).
uint8_t TakeU8(std::string_view& s, size_t n = 1);
uint16_t TakeU16(std::string_view& s, size_t n = 2);
uint32_t TakeU32(std::string_view& s, size_t n = 4);
uint64_t TakeU64(std::string_view& s, size_t n = 8);
std::string TakeBytes(std::string_view& s, size_t n);
std::string TakeUtf8(std::string_view& s, size_t n);

// ---- Stream readers -------------------------------------------------------
// A positioned stream over stored blobs. Integers give 0 and leave the
// position when fewer than their width remain.

struct TByteStream {
  std::string_view data;
  size_t pos = 0;
  size_t Remaining() const { return pos < data.size() ? data.size() - pos : 0; }
};

uint8_t StreamU8(TByteStream& st);
uint16_t StreamU16(TByteStream& st);
uint32_t StreamU32(TByteStream& st);
uint64_t StreamU64(TByteStream& st);
// n = 0 or empty stream: empty. n available: read and advance. Otherwise the
// position moves to the end and the result is empty.
std::string StreamBytes(TByteStream& st, size_t n);
std::string StreamUtf8(TByteStream& st, size_t n);

// ---- Text encodings -------------------------------------------------------

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

std::string BytesToHex(std::string_view bytes);  // upper-case digits
// Either case; false (and out empty) on an odd length or a non-hex digit.
bool HexToBytes(std::string_view hex, std::string& out);

std::string Base64Encode(std::string_view bytes);
// Skips line breaks (CR, LF); false (and out empty) on malformed input:
// a character outside the alphabet, a length that is not a multiple of 4,
// or "=" anywhere but in the last two places.
bool Base64Decode(std::string_view text, std::string& out);

std::string Md5(std::string_view bytes);     // 16 raw bytes
std::string Md5Hex(std::string_view bytes);  // 32 upper-case hex digits

// Full Unicode lower-case mapping (ICU, root locale) of UTF-8 text.
std::string LowerCase(std::string_view utf8);
// True for a name that LowerCase gives back unchanged by a cheap test
// (ASCII without upper-case letters), as account keys nearly always are:
// lookups by name skip the full mapping for it.
inline bool LooksLikeKey(std::string_view name) {
  for (unsigned char ch : name) {
    if (ch >= 0x80 || (ch >= 'A' && ch <= 'Z')) return false;
  }
  return true;
}
// Case-insensitive equality by full case folding.
bool SameTextNoCase(std::string_view a, std::string_view b);

// MD5 of LowerCase(account) + "ZEPHYRKLU" + password (UTF-8); 16 raw bytes.
std::string PasswordHash(std::string_view account, std::string_view password);

// ---- Dates ----------------------------------------------------------------
// In memory a date-time is a day count since 1899-12-30 (fraction = time of
// day); 0.0 is the empty date-time. On the wire it is int64 Unix seconds.

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day count

double NowUtc();
// Whole seconds since the epoch, truncated toward zero; 0.0 gives 0 and a
// non-empty date within one second of the epoch gives 1. A date whose
// seconds fall outside +-(2^32 - 1) (before 1833 or after 2106) is written in
// the double-bits form that WireToDate reads, so it survives a round trip.
int64_t DateToWire(double date);
// +-(2^32 - 1) is Unix seconds (0 = empty); any other value is the bits of
// the day count, with all bits but the sign inverted when it is negative.
// The seconds of 1899-12-30 00:00 (-2209161600) are day count 0.0: empty.
double WireToDate(int64_t wire);
// Local time of day "hh:nn:ss" and local date "yyyy-mm-dd" of a Unix time.
std::string LocalTimeText(int64_t unix_seconds);
std::string LocalDateText(int64_t unix_seconds);

// ---- Text checks ----------------------------------------------------------

std::string Trim(std::string_view s);  // removes spaces and control chars at both ends
// The entries of a comma-separated settings list, each trimmed; empty ones
// (",," or a trailing comma) are left out, so "" has none.
std::vector<std::string> CommaListEntries(std::string_view text);

// The e-mail syntax check of registration and of user details.
bool IsValidEmail(std::string_view email);

struct TAccountNameRules {
  std::string allowed;           // empty: any character
  std::string disallowed_first;  // empty: no rule
  std::string disallowed_last;   // empty: no rule
  uint32_t min_length = 3;       // in characters
};
// The account-name check of registration (sets are lower-cased again here).
bool IsValidAccountName(std::string_view name, const TAccountNameRules& rules);

}  // namespace korvel
