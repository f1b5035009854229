// The key under which per-address limits count a peer (registrations, failed
// logins, relay connections). One IPv6 subscriber usually holds a whole /64,
// and could otherwise take a fresh address for every attempt.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// An IPv4 address as it is; an IPv4-mapped IPv6 address as its IPv4 form;
// any other IPv6 address as its /64 network, e.g. "2001:db8:0:7::/64" for
// every address of 2001:db8:0:7::/64 however it is written. Text that is no
// address is returned unchanged.
std::string PeerAddressKey(std::string_view address);

}  // namespace korvel
