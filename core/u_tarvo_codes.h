// Texts and small checks on the protocol codes, shared by the servers (log
// lines, request checks) and the console (what it shows for them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_tarvo_const.h"

namespace korvel {

// The console's text for a BYE reason. Reason 0 never travels in a BYE (it
// means a silent close), so like every value outside 1..11 it gives "UNKNOWN".
std::string_view DisconnectReasonText(uint16_t reason);
inline std::string_view DisconnectReasonText(TDisconnectReason reason) {
  return DisconnectReasonText(static_cast<uint16_t>(reason));
}

// The console's name of a status: "Online".."DND", "Offline" for 0xFFFF,
// "Developer, 0x" or "Unknown, 0x" followed by 8 upper-case hex digits.
std::string StatusText(uint32_t status);

// A client may set the standard statuses 0..10 and developer-defined ones;
// 11..0x7FFFFFFF (0xFFFF included) are refused with reason 10.
constexpr bool IsStatusAllowedFromClient(uint32_t status) {
  return status <= kStatusLastStandard || status >= kStatusDeveloperFirst;
}

// A capability list as stored: distinct, non-zero 16-bit big-endian values in
// ascending order, so a test is a binary search.
bool HasCapability(std::string_view caps, uint16_t cap);
inline bool HasCapability(std::string_view caps, TCapability cap) {
  return HasCapability(caps, static_cast<uint16_t>(cap));
}
// The stored form of a client's word list: zeros dropped, duplicates removed,
// sorted. A trailing odd byte is ignored (the request check refuses it first).
std::string NormalizeCapabilities(std::string_view words);

// The version as four big-endian words (8 bytes), as the admin login reply
// and the extension hosts carry it.
std::string VersionToWire(const TVersion& v);

}  // namespace korvel
