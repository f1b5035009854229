/*
 * Checks one typed ban line and either refuses it with a reason or returns the form to store.
 * CheckBanLine trims the line and dispatches on the first marker it finds: a colon goes to the ban
 * list's own IPv6 reading, a dash to the two-address range check, a slash to the network check,
 * and anything else to the single address or mask check. A network is rewritten as the range it
 * covers, or as one address for a /32, and flagged as converted. The helpers split at dots and
 * read decimals of 1 to 3 digits within bounds.
 */
#include "core/u_ban_entry_check.h"

#include <vector>

#include "core/u_tarvo_banlist.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// Splits at every dot and keeps empty parts: "1..2." gives "1", "", "2", "", so a stray dot fails
// the four-part count instead of being skipped.
std::vector<std::string_view> SplitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A decimal of 1 to 3 digits within [low, high].
bool Number(std::string_view part, uint32_t low, uint32_t high, uint32_t& value) {
  // Longer parts are refused before the loop, so value stays at most 999 and cannot overflow;
  // "007" reads as 7.
  if (part.empty() || part.size() > 3) return false;
  value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= low && value <= high;
}

std::string AddressText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

TBanLineCheck Refused(TBanLineError error, std::string why) {
  TBanLineCheck c;
  c.error = error;
  c.why = std::move(why);
  return c;
}

TBanLineCheck Accepted(std::string entry, bool converted = false) {
  TBanLineCheck c;
  c.entry = std::move(entry);
  c.converted = converted;
  return c;
}

constexpr const char* kForms =
    "not an address (1.2.3.4, first part 1 to 255, the others 0 to 255), a mask (1.2.*.*), a range "
    "(1.2.3.4 - 1.2.3.9) or a network (1.2.3.0/24)";

// The list's own IPv6 reading decides: a line it loads is understood.
TBanLineCheck CheckIpv6(std::string_view line) {
  // A throwaway list: the line counts as understood only when loading it yields exactly one entry.
  TBanList probe;
  probe.Load({std::string(line)});
  if (probe.Count() != 1) {
    return Refused(TBanLineError::kBadAddress,
                   "not an IPv6 address (2001:db8::7), network (2001:db8::/32) or range (2001:db8::1 - 2001:db8::ff)");
  }
  return Accepted(std::string(line));
}

TBanLineCheck CheckRange(std::string_view line, size_t dash) {
  const std::string first = Trim(line.substr(0, dash));
  const std::string last = Trim(line.substr(dash + 1));
  uint32_t lo = 0, hi = 0;
  if (!ParseRangeAddress(first, lo) || !ParseRangeAddress(last, hi)) {
    return Refused(TBanLineError::kBadAddress,
                   "a range needs two full addresses (first part 1 to 255, the others 0 to 255, no \"*\")");
  }
  // Equal ends are refused as well, so a single address must be written in its plain form.
  if (lo >= hi) return Refused(TBanLineError::kRangeReversed, "the range's first address is not below its last");
  // Stored without the spaces the administrator may have typed around the dash.
  return Accepted(first + "-" + last);
}

TBanLineCheck CheckNetwork(std::string_view line, size_t slash) {
  const std::string address = Trim(line.substr(0, slash));
  const std::string bits_text = Trim(line.substr(slash + 1));
  uint32_t a = 0, bits = 0;
  // The address may start with 0 here: 0.0.0.0/0 is refused below, by its range.
  const std::vector<std::string_view> parts = SplitParts(address);
  // Unlike a range, the first part may be 0 here; a "*" fails Number.
  bool ok = parts.size() == 4 && Number(bits_text, 0, 32, bits);
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    uint32_t v = 0;
    ok = Number(parts[i], 0, 255, v);
    a = a << 8 | v;
  }
  if (!ok) return Refused(TBanLineError::kBadAddress, "a network is a full address, \"/\" and 0 to 32 bits");
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  const uint32_t lo = a & mask;
  const uint32_t hi = lo | ~mask;
  // The list cannot hold a range that starts below 1.0.0.0.
  if (lo >> 24 == 0) return Refused(TBanLineError::kBadAddress, "a network must start at 1.0.0.0 or above");
  // Only /32 makes lo equal hi; it is stored as one address.
  if (lo == hi) return Accepted(AddressText(lo), true);
  return Accepted(AddressText(lo) + "-" + AddressText(hi), true);
}

}  // namespace

bool IsValidBanAddress(std::string_view text) {
  const std::vector<std::string_view> parts = SplitParts(text);
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A "*" is taken in any part but the first, each part on its own, so 1.*.3.* passes as well.
    if (i > 0 && parts[i] == "*") continue;
    uint32_t v = 0;
    if (!Number(parts[i], i == 0 ? 1 : 0, 255, v)) return false;
  }
  return true;
}

bool ParseRangeAddress(std::string_view text, uint32_t& value) {
  const std::vector<std::string_view> parts = SplitParts(text);
  if (parts.size() != 4) return false;
  value = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint32_t v = 0;
    if (!Number(parts[i], i == 0 ? 1 : 0, 255, v)) return false;
    value = value << 8 | v;
  }
  return true;
}

TBanLineCheck CheckBanLine(std::string_view text) {
  const std::string line = Trim(text);
  // The colon is tested first, so an IPv6 range, which also holds a dash, reaches the IPv6 reading
  // instead of CheckRange.
  if (line.find(':') != std::string::npos) return CheckIpv6(line);
  // A dash is tested before a slash, so a line holding both is read as a range.
  if (const size_t dash = line.find('-'); dash != std::string::npos) return CheckRange(line, dash);
  if (const size_t slash = line.find('/'); slash != std::string::npos) return CheckNetwork(line, slash);
  if (!IsValidBanAddress(line)) return Refused(TBanLineError::kBadAddress, kForms);
  return Accepted(line);
}

}  // namespace korvel
