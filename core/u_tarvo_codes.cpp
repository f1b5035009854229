/*
 * Turns protocol codes into console texts and keeps capability lists in one canonical form. The
 * text lookups map numbers to fixed names and fall back to "UNKNOWN" or a hex form.
 * NormalizeCapabilities builds the sorted, distinct, non-zero word list that HasCapability
 * binary-searches, so HasCapability gives correct answers only on lists in that form.
 */
#include "core/u_tarvo_codes.h"

#include <algorithm>
#include <vector>

namespace korvel {

std::string_view DisconnectReasonText(uint16_t reason) {
  static constexpr std::string_view kTexts[] = {
      "UNKNOWN",  // 0: no BYE is ever sent with it
      "Server shutdown",
      "New login",
      "Account kicked",
      "Incorrect bex sequence",
      "Incorrect bex type",
      "Incorrect bex sub",
      "Incorrect bex step",
      "Authentication or pong timeout",
      "Incorrect wTLD",
      "Not allowed",
      "Flooding",
  };
  // Entry 0 doubles as the fallback, so reason 12 or higher gives "UNKNOWN".
  return reason < std::size(kTexts) ? kTexts[reason] : kTexts[0];
}

namespace {

std::string HexStatus(std::string_view prefix, uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(prefix);
  // Shifts from 28 down to 0 give eight digits, most significant first, with leading zeros kept:
  // 0x80000001 becomes "80000001".
  for (int shift = 28; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
  return s;
}

}  // namespace

std::string StatusText(uint32_t status) {
  static constexpr const char* kNames[] = {
      "Online", "Invisible", "Invisible for all", "FFC",      "At home", "At work",
      "Lunch",  "Away",      "N/A",               "Occupied", "DND",
  };
  static_assert(std::size(kNames) == kStatusLastStandard + 1);
  if (status <= kStatusLastStandard) return kNames[status];
  if (status == kStatusOffline) return "Offline";
  if (status >= kStatusDeveloperFirst) return HexStatus("Developer, 0x", status);
  // Reached for 11..0x7FFFFFFF except 0xFFFF; for example 12 gives "Unknown, 0x0000000C".
  return HexStatus("Unknown, 0x", status);
}

bool HasCapability(std::string_view caps, uint16_t cap) {
  // hi counts whole words only, so an odd trailing byte is never read.
  size_t lo = 0, hi = caps.size() / 2;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    uint16_t v = LoadU16BE(caps.data() + 2 * mid);
    if (v == cap) return true;
    if (v < cap) lo = mid + 1; else hi = mid;
  }
  return false;
}

std::string NormalizeCapabilities(std::string_view words) {
  std::vector<uint16_t> v;
  v.reserve(words.size() / 2);
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    // A zero word is skipped and an odd last byte is left out. Bytes 00 05 00 00 00 02 00 05 give
    // 00 02 00 05.
    if (uint16_t c = LoadU16BE(words.data() + i)) v.push_back(c);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::string out(v.size() * 2, '\0');
  for (size_t i = 0; i < v.size(); ++i) StoreU16BE(out.data() + 2 * i, v[i]);
  return out;
}

std::string VersionToWire(const TVersion& v) {
  std::string out(8, '\0');
  // {1,0,48,1} gives the bytes 00 01 00 00 00 30 00 01.
  StoreU16BE(out.data(), v.major);
  StoreU16BE(out.data() + 2, v.minor);
  StoreU16BE(out.data() + 4, v.release);
  StoreU16BE(out.data() + 6, v.build);
  return out;
}

}  // namespace korvel
