// One entry of the ban list as the administrator types it on the ban list
// page: a single address (any part but the first may be "*") or a range of
// two full addresses, stored as "first-last". The check is korvel-admin's
// (core/u_ban_entry_check), stricter than the server's reading of the file,
// so an accepted entry always bans what it says; it also takes the list's
// IPv6 forms and turns a network a.b.c.d/n into its range.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::adm {

enum class TBanEntryError {
  kNone,
  kBadAddress,     // not four parts in bounds (text 233)
  kRangeReversed,  // range start not below its end (text 234)
  kDuplicate,      // already in the list (text 191)
};

// The entry typed in the panel, checked, in its stored form.
struct TBanEntryInput {
  bool range = false;
  std::string single;  // when !range
  std::string first;   // when range
  std::string last;
};
// Checks the input (texts trimmed) and gives the stored form in `entry`.
TBanEntryError MakeBanEntry(const TBanEntryInput& input, std::string& entry);
// Also refuses an entry already in `entries`, except at `editing` (the
// entry being edited; -1 when adding).
TBanEntryError CheckBanEntry(const TBanEntryInput& input, const std::vector<std::string>& entries, int editing,
                             std::string& entry);

// The panel's values for a stored entry: a "-" selects the range form.
TBanEntryInput SplitBanEntry(std::string_view entry);

// The entries of a ban list text (one per line, trimmed, empty lines left
// out) and the text the list sends (entries joined by CR LF).
std::vector<std::string> BanListEntries(std::string_view text);
std::string BanListText(const std::vector<std::string>& entries);

}  // namespace korvel::adm
