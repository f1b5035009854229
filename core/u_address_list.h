// A comma-separated list of IP addresses and networks, such as the reverse
// proxies the server believes ("10.0.0.5, 10.1.0.0/16, 2001:db8::/32"), and
// the test whether an address is in it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One address (prefix = all its bits) or one network. An IPv4-mapped IPv6
// entry (::ffff:a.b.c.d) is kept as IPv4, so that it and the plain form
// name the same machines.
struct TAddressRange {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
  uint32_t prefix = 0;              // 0..32 for IPv4, 0..128 for IPv6

  friend bool operator==(const TAddressRange&, const TAddressRange&) = default;
};

// Reads text into ranges (replacing what ranges held). Entries are separated
// by commas; blanks around them and empty entries are ignored, so "" is an
// empty list. An entry is an address literal, optionally with "/prefix";
// bits below the prefix are ignored (10.1.2.3/8 is 10.0.0.0/8). False on
// the first entry that is none of these, with why naming it; ranges is
// then left empty.
bool ParseAddressList(std::string_view text, std::vector<TAddressRange>& ranges, std::string* why);

// True when address (an IPv4 or IPv6 literal; an IPv4-mapped IPv6 one
// counts as its IPv4 address) lies in one of the ranges. False for text that
// is no address.
bool AddressListContains(const std::vector<TAddressRange>& ranges, std::string_view address);

}  // namespace korvel
