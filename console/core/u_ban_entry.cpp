#include "console/core/u_ban_entry.h"

#include <algorithm>
#include <cstdint>

#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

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

// A decimal part of 1 to 3 digits within [low, 255].
bool NumericPart(std::string_view part, uint32_t low, uint32_t& value) {
  if (part.empty() || part.size() > 3) return false;
  value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= low && value <= 255;
}

}  // namespace

bool IsValidBanAddress(std::string_view text) {
  const std::vector<std::string_view> parts = SplitParts(text);
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && parts[i] == "*") continue;
    uint32_t v = 0;
    if (!NumericPart(parts[i], i == 0 ? 1 : 0, v)) return false;
  }
  return true;
}

bool ParseRangeAddress(std::string_view text, uint32_t& value) {
  const std::vector<std::string_view> parts = SplitParts(text);
  if (parts.size() != 4) return false;
  value = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint32_t v = 0;
    if (!NumericPart(parts[i], i == 0 ? 1 : 0, v)) return false;
    value = value << 8 | v;
  }
  return true;
}

TBanEntryError MakeBanEntry(const TBanEntryInput& input, std::string& entry) {
  if (!input.range) {
    const std::string single = Trim(input.single);
    if (!IsValidBanAddress(single)) return TBanEntryError::kBadAddress;
    entry = single;
    return TBanEntryError::kNone;
  }
  const std::string first = Trim(input.first);
  const std::string last = Trim(input.last);
  uint32_t lo = 0, hi = 0;
  if (!ParseRangeAddress(first, lo) || !ParseRangeAddress(last, hi)) return TBanEntryError::kBadAddress;
  if (lo >= hi) return TBanEntryError::kRangeReversed;
  entry = first + "-" + last;
  return TBanEntryError::kNone;
}

TBanEntryError CheckBanEntry(const TBanEntryInput& input, const std::vector<std::string>& entries, int editing,
                             std::string& entry) {
  std::string made;
  if (TBanEntryError e = MakeBanEntry(input, made); e != TBanEntryError::kNone) return e;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (static_cast<int>(i) != editing && entries[i] == made) return TBanEntryError::kDuplicate;
  }
  entry = made;
  return TBanEntryError::kNone;
}

TBanEntryInput SplitBanEntry(std::string_view entry) {
  TBanEntryInput input;
  const size_t dash = entry.find('-');
  if (dash == std::string_view::npos) {
    input.single = Trim(entry);
    return input;
  }
  input.range = true;
  input.first = Trim(entry.substr(0, dash));
  input.last = Trim(entry.substr(dash + 1));
  return input;
}

std::vector<std::string> BanListEntries(std::string_view text) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    if (!line.empty()) entries.push_back(std::move(line));
    start = end + 1;
  }
  return entries;
}

std::string BanListText(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) {
    if (!text.empty()) text += "\r\n";
    text += e;
  }
  return Trim(text);
}

}  // namespace korvel::adm
