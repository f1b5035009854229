#include "core/u_tarvo_banlist.h"

#include "core/u_file_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace korvel {

namespace {

constexpr uint32_t kLowestRangeBound = 0x1000000;  // 1.0.0.0
constexpr int64_t kWildcard = -1;

// Strips every byte up to and including the space at both ends (tabs, CR and
// other control characters too), the way the list was always trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Length in UTF-16 code units, which is what the minimum line length was
// always counted in.
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++n;  // not a continuation byte
    if (b >= 0xF0) ++n;           // outside the BMP: a surrogate pair
  }
  return n;
}

// A decimal integer with an optional sign that fits a signed 32-bit value.
// Anything else (empty, other characters, too large) is not a number.
bool ParseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > limit) return false;
  }
  out = negative ? -v : v;
  return true;
}

// The four parts of a dotted text: split at the first three '.', the rest
// (further dots included) is the fourth. False with fewer than three dots.
bool SplitParts(std::string_view s, std::string_view (&parts)[4]) {
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos) return false;
    parts[i] = s.substr(0, dot);
    s.remove_prefix(dot + 1);
  }
  parts[3] = s;
  return true;
}

}  // namespace

uint32_t ParseBanAddress(std::string_view text) {
  std::string_view parts[4];
  if (!SplitParts(text, parts)) return 0;
  uint32_t address = 0;
  for (std::string_view p : parts) {
    int64_t v = 0;
    if (!ParseDecimal(p, v)) v = 0;
    // No range check: a large part spills into the next byte up, modulo 2^32.
    address = (address << 8) + static_cast<uint32_t>(v);
  }
  return address;
}

std::vector<std::string> SortedUniqueLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
    if (text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

namespace {

// An IPv6 address (IPv4-mapped forms included) in network byte order.
bool ParseIp6(std::string_view text, std::array<uint8_t, 16>& out) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET6, buf, out.data()) == 1;
}

// a.b.c.d (strictly) as ::ffff:a.b.c.d.
bool ParseMappedIp4(std::string_view text, std::array<uint8_t, 16>& out) {
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  out.fill(0);
  out[10] = out[11] = 0xFF;
  return inet_pton(AF_INET, buf, out.data() + 12) == 1;
}

bool IsMapped(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

bool TBanList::ParseLine6(std::string_view line, TEntry6& e) {
  if (const size_t slash = line.find('/'); slash != std::string_view::npos) {
    int64_t bits = 0;
    if (!ParseIp6(Trim(line.substr(0, slash)), e.first) || !ParseDecimal(Trim(line.substr(slash + 1)), bits) ||
        bits < 0 || bits > 128) {
      return false;
    }
    e.last = e.first;
    for (int i = 0; i < 16; ++i) {
      const int keep = std::clamp(static_cast<int>(bits) - 8 * i, 0, 8);
      const uint8_t mask = static_cast<uint8_t>(0xFF00 >> keep);
      e.first[i] &= mask;
      e.last[i] |= static_cast<uint8_t>(~mask);
    }
    return true;
  }
  if (const size_t dash = line.find('-'); dash != std::string_view::npos) {
    return ParseIp6(Trim(line.substr(0, dash)), e.first) && ParseIp6(Trim(line.substr(dash + 1)), e.last) &&
           e.first <= e.last;
  }
  if (!ParseIp6(line, e.first)) return false;
  e.last = e.first;
  return true;
}

void TBanList::Load(const std::vector<std::string>& lines) {
  entries_.clear();
  entries6_.clear();
  for (const std::string& raw : lines) {
    const std::string_view line = Trim(raw);
    if (line.find(':') != std::string_view::npos) {
      TEntry6 e6{};
      if (ParseLine6(line, e6)) entries6_.push_back(e6);
      continue;
    }
    if (Utf16Length(line) <= 6 || line.find('.') == std::string_view::npos) continue;
    const size_t dash = line.find('-');
    const bool star = line.find('*') != std::string_view::npos;
    if (dash != std::string_view::npos && star) continue;

    TEntry e{};
    if (dash != std::string_view::npos) {
      e.kind = TKind::Range;
      e.first = ParseBanAddress(Trim(line.substr(0, dash)));
      e.last = ParseBanAddress(Trim(line.substr(dash + 1)));
      if (e.first < kLowestRangeBound || e.last < kLowestRangeBound || e.last < e.first) continue;
    } else if (star) {
      e.kind = TKind::Mask;
      std::string_view parts[4];
      // A mask with fewer than four parts has an empty part, which is no
      // number: invalid like any other malformed part.
      if (!SplitParts(line, parts)) continue;
      bool valid = true;
      for (int i = 0; i < 4 && valid; ++i) {
        if (parts[i] == "*") {
          e.parts[i] = kWildcard;
        } else {
          valid = ParseDecimal(parts[i], e.parts[i]);
        }
      }
      if (!valid) continue;
    } else {
      e.kind = TKind::Single;
      e.first = ParseBanAddress(line);
    }
    entries_.push_back(e);
  }
}

bool TBanList::IsBanned(std::string_view address) const {
  std::array<uint8_t, 16> a6{};
  const bool is6 = address.find(':') != std::string_view::npos && ParseIp6(address, a6);
  if (!entries6_.empty() && (is6 || ParseMappedIp4(address, a6))) {
    for (const TEntry6& e : entries6_) {
      if (a6 >= e.first && a6 <= e.last) return true;
    }
  }
  // An IPv4-mapped peer is the IPv4 address it carries.
  std::string mapped;
  if (is6 && IsMapped(a6)) {
    mapped = std::to_string(a6[12]) + "." + std::to_string(a6[13]) + "." + std::to_string(a6[14]) + "." +
             std::to_string(a6[15]);
    address = mapped;
  }
  const uint32_t a = ParseBanAddress(address);
  for (const TEntry& e : entries_) {
    switch (e.kind) {
      case TKind::Single:
        if (a == e.first) return true;
        break;
      case TKind::Range:
        if (a >= e.first && a <= e.last) return true;
        break;
      case TKind::Mask: {
        bool match = true;
        for (int i = 0; i < 4 && match; ++i) {
          const int64_t part = (a >> (24 - 8 * i)) & 0xFF;
          match = e.parts[i] == kWildcard || e.parts[i] == part;
        }
        if (match) return true;
        break;
      }
    }
  }
  return false;
}

bool TBanList::LoadBanFile(const std::string& path) {
  Clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  // A file saved by a Windows editor may start with a UTF-8 byte order mark.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  Load(SortedUniqueLines(text));
  return true;
}

bool TBanList::ReplaceBanListText(std::string_view text, const std::string& path) {
  const std::vector<std::string> lines = SortedUniqueLines(Trim(text));
  Load(lines);

  std::string data;
  for (const std::string& l : lines) {
    data += l;
    data += '\n';
  }
  return WriteFileAtomically(path, data, 0644);
}

}  // namespace korvel
