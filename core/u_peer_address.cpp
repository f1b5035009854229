/*
 * Parses IPv6 text with inet_pton and writes it back with inet_ntop, either as the embedded IPv4
 * address or as its zeroed /64 prefix.
 */
#include "core/u_peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace korvel {

std::string PeerAddressKey(std::string_view address) {
  // Text without a colon cannot be IPv6, and longer text would leave no room in text for the
  // terminating NUL.
  if (address.find(':') == std::string_view::npos || address.size() >= INET6_ADDRSTRLEN) {
    return std::string(address);
  }
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  unsigned char a[16];
  if (inet_pton(AF_INET6, text, a) != 1) return std::string(address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
    return inet_ntop(AF_INET, a + 12, text, sizeof text) ? std::string(text) : std::string(address);
  }
  // Clearing the interface half keeps the first 64 bits, so "2001:db8:0:7::5" becomes
  // "2001:db8:0:7::".
  std::memset(a + 8, 0, 8);
  if (inet_ntop(AF_INET6, a, text, sizeof text) == nullptr) return std::string(address);
  return std::string(text) + "/64";
}

}  // namespace korvel
