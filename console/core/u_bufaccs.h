// The account candidates: accounts the administrator picked on the users
// pages, offered when filling the general contact list and allow lists.
// Sorted by account, one entry per account (compared without case).
#pragma once

#include <string>
#include <vector>

namespace korvel::adm {

struct TBufAcc {
  std::string account;
  std::string display_name;
  // "account*display name", the form the lists show.
  std::string Text() const { return account + "*" + display_name; }
};

class TBufAccs {
 public:
  // The display name is first and last name joined by a blank (whichever
  // are not blank), else the nick, else the account.
  static std::string DisplayName(const std::string& account, const std::string& nick, const std::string& first_name,
                                 const std::string& last_name);
  // Adds the account, or replaces its entry when already listed.
  void Add(const std::string& account, const std::string& display_name);
  void Clear() { entries_.clear(); }
  const std::vector<TBufAcc>& Entries() const { return entries_; }

 private:
  std::vector<TBufAcc> entries_;
};

}  // namespace korvel::adm
