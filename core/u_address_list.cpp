#include "core/u_address_list.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// An address literal as a full-length range. inet_pton takes neither zone
// ids nor brackets nor ports, nor IPv4 parts with leading zeros (which some
// readers take as octal): none of them names one machine unambiguously.
std::optional<TAddressRange> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string literal(text);
  TAddressRange r;
  if (inet_pton(AF_INET, literal.c_str(), r.bytes.data()) == 1) {
    r.prefix = 32;
    return r;
  }
  if (inet_pton(AF_INET6, literal.c_str(), r.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(r.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(r.bytes.data(), r.bytes.data() + 12, 4);
    std::memset(r.bytes.data() + 4, 0, 12);
    r.prefix = 32;
    return r;
  }
  r.v6 = true;
  r.prefix = 128;
  return r;
}

// One entry: an address, or an address with "/prefix". A mapped IPv6
// network keeps its IPv4 part: ::ffff:10.0.0.0/104 is 10.0.0.0/8.
std::optional<TAddressRange> ParseEntry(std::string_view entry) {
  const size_t slash = entry.find('/');
  std::optional<TAddressRange> r = ParseAddress(entry.substr(0, slash));
  if (!r || slash == std::string_view::npos) return r;
  const std::string_view digits = entry.substr(slash + 1);
  uint32_t bits = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const bool mapped = !r->v6 && entry.find(':') != std::string_view::npos;
  if (mapped) {
    if (bits < 96 || bits > 128) return std::nullopt;  // a shorter one would reach beyond IPv4
    bits -= 96;
  }
  if (bits > (r->v6 ? 128u : 32u)) return std::nullopt;
  r->prefix = bits;
  // The network itself, so that two spellings of one compare equal.
  for (uint32_t bit = bits; bit < 128; ++bit) r->bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  return r;
}

bool InRange(const TAddressRange& range, const TAddressRange& a) {
  if (range.v6 != a.v6) return false;
  const uint32_t whole = range.prefix / 8;
  if (std::memcmp(range.bytes.data(), a.bytes.data(), whole) != 0) return false;
  const uint32_t rest = range.prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (range.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

}  // namespace

bool ParseAddressList(std::string_view text, std::vector<TAddressRange>& ranges, std::string* why) {
  ranges.clear();
  for (const std::string& entry : CommaListEntries(text)) {
    const std::optional<TAddressRange> r = ParseEntry(entry);
    if (!r) {
      if (why != nullptr) *why = "\"" + entry + "\" is not an IP address or a network such as 10.0.0.0/8";
      ranges.clear();
      return false;
    }
    ranges.push_back(*r);
  }
  return true;
}

bool AddressListContains(const std::vector<TAddressRange>& ranges, std::string_view address) {
  const std::optional<TAddressRange> a = ParseAddress(address);
  if (!a) return false;
  for (const TAddressRange& r : ranges) {
    if (InRange(r, *a)) return true;
  }
  return false;
}

}  // namespace korvel
