// The ban list: "banlist.txt" beside the program, one entry per line.
//
//   a.b.c.d          one address
//   a.*.c.*          a mask; a part that is exactly "*" matches any value
//   a.b.c.d - e.f.g.h  an inclusive range (spaces around "-" optional)
//
// and for IPv6 peers (a line holding ':'):
//
//   2001:db8::7      one address
//   2001:db8:5::/48  a network by its prefix length (0 to 128)
//   2001:db8::1 - 2001:db8::ff  an inclusive range
//
// An IPv6 entry also matches the IPv4 peers it covers as IPv4-mapped
// addresses (::ffff:a.b.c.d). An IPv6 peer is otherwise matched by the IPv6
// entries, and by the IPv4 ones as the address 0.0.0.0 as before.
//
// The parsing is deliberately lenient in the old way: address parts that are
// not numbers count as 0 and are not range-checked, and malformed lines are
// skipped silently. A part that is a number too large for a signed 32-bit
// integer is "not a number" as well (0 in an address, an invalid mask part).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d (wrapping to 32 bits): split at the
// first three '.', each part a decimal integer or 0; fewer than three '.'
// gives 0.
uint32_t ParseBanAddress(std::string_view text);

// Splits text at CR LF, LF or CR, sorts the lines and drops duplicates.
std::vector<std::string> SortedUniqueLines(std::string_view text);

class TBanList {
 public:
  // Replaces the entries by those of the accepted lines, in line order.
  void Load(const std::vector<std::string>& lines);
  void Clear() {
    entries_.clear();
    entries6_.clear();
  }
  size_t Count() const { return entries_.size() + entries6_.size(); }

  // True when the address text matches an entry (an unparsable text is
  // 0.0.0.0).
  bool IsBanned(std::string_view address) const;

  // Loads the sorted, de-duplicated lines of a ban list file. A missing or
  // unreadable file gives an empty list and false.
  bool LoadBanFile(const std::string& path);

  // The administrator's new ban list: trimmed, split, sorted, de-duplicated,
  // loaded, and stored in place of the file (written to a temporary file
  // and renamed over it, so a crash leaves the old list or the new one). The
  // list is loaded even when the file cannot be written; false then.
  bool ReplaceBanListText(std::string_view text, const std::string& path);

 private:
  enum class TKind : uint8_t { Single, Mask, Range };
  // An IPv6 entry: every kind becomes an inclusive range of addresses in
  // network byte order, which compare as numbers byte by byte.
  struct TEntry6 {
    std::array<uint8_t, 16> first;
    std::array<uint8_t, 16> last;
  };
  // Parses an IPv6 line; false when it is malformed.
  static bool ParseLine6(std::string_view line, TEntry6& e);
  struct TEntry {
    TKind kind;
    uint32_t first;  // single: the address; range: first address
    uint32_t last;   // range: last address
    // mask: one value per part, most significant first; -1 is a wildcard.
    // Parts are not range-checked, so they stay wider than a byte.
    int64_t parts[4];
  };

  std::vector<TEntry> entries_;
  std::vector<TEntry6> entries6_;
};

}  // namespace korvel
