/*
 * Turns the panel's fields into a stored ban entry and back, and converts the list between its
 * text and entry forms. MakeBanEntry hands the trimmed text, or first and last joined by a dash,
 * to CheckBanLine and maps the result. CheckBanEntry adds the duplicate test against the current
 * list. SplitBanEntry reverses the form for filling the panel.
 */
#include "console/core/u_ban_entry.h"

#include <algorithm>

#include "core/u_ban_entry_check.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

TBanEntryError ErrorOf(const TBanLineCheck& c) {
  switch (c.error) {
    case TBanLineError::kNone: return TBanEntryError::kNone;
    case TBanLineError::kRangeReversed: return TBanEntryError::kRangeReversed;
    // Any result not listed above is reported as a bad address too.
    case TBanLineError::kBadAddress: break;
  }
  return TBanEntryError::kBadAddress;
}

}  // namespace

TBanEntryError MakeBanEntry(const TBanEntryInput& input, std::string& entry) {
  // The range boxes hold one full address each: "*" or a network there is
  // refused by the range check.
  const TBanLineCheck c =
      CheckBanLine(input.range ? Trim(input.first) + "-" + Trim(input.last) : Trim(input.single));
  if (c.Ok()) entry = c.entry;
  return ErrorOf(c);
}

TBanEntryError CheckBanEntry(const TBanEntryInput& input, const std::vector<std::string>& entries, int editing,
                             std::string& entry) {
  std::string made;
  if (TBanEntryError e = MakeBanEntry(input, made); e != TBanEntryError::kNone) return e;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The comparison uses the checked, stored form, so input differing only in blanks still counts
    // as a duplicate. An editing value of -1 matches no index.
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
    // CR and LF each end a line, so a CR LF pair leaves an empty piece that is dropped like a
    // blank line.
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
