// One ban list entry checked before it is sent: the server reads the list
// leniently (a part that is no number counts as 0, 999 wraps into the next
// part, a malformed line is skipped without a word), so what an
// administrator types is checked here against the forms that ban what they
// say:
//
//   a.b.c.d            one address; the first part 1 to 255, the others 0 to 255
//   a.b.*.*            a mask: any part but the first may be "*"
//   a.b.c.d - e.f.g.h  a range of two full addresses, the first below the last
//   a.b.c.d/n          a network, which the list cannot hold: turned into its range
//   IPv6 forms         one address, a network by prefix, a range (the list's own)
//
// korvel-admin and the console's ban list page both check with this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

enum class TBanLineError : uint8_t {
  kNone,
  kBadAddress,     // not one of the forms above
  kRangeReversed,  // the range's first address is not below its last
};

struct TBanLineCheck {
  TBanLineError error = TBanLineError::kNone;
  std::string entry;       // the form to store, when accepted
  bool converted = false;  // a.b.c.d/n turned into a range or an address
  std::string why;         // for a person, when refused

  bool Ok() const { return error == TBanLineError::kNone; }
};

TBanLineCheck CheckBanLine(std::string_view text);

// A single address or mask: four parts split at "."; the first 1 to 255,
// the others 0 to 255 or "*".
bool IsValidBanAddress(std::string_view text);
// One full address (no "*"), first part 1 to 255; its 32-bit value (first
// part most significant) in `value`.
bool ParseRangeAddress(std::string_view text, uint32_t& value);

}  // namespace korvel
