/*
 * Keeps the account candidates in a vector sorted by account without case. Each Add
 * binary-searches it, then replaces the matching entry or inserts at its place. DisplayName builds
 * the name stored beside each account.
 */
#include "console/core/u_bufaccs.h"

#include <algorithm>
#include <strings.h>

namespace korvel::adm {

namespace {

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool LessNoCase(const TBufAcc& a, const std::string& account) {
  return strcasecmp(a.account.c_str(), account.c_str()) < 0;
}

}  // namespace

std::string TBufAccs::DisplayName(const std::string& account, const std::string& nick, const std::string& first_name,
                                  const std::string& last_name) {
  const std::string first = Trimmed(first_name);
  const std::string last = Trimmed(last_name);
  if (!first.empty() || !last.empty()) {
    // Example: first " Ann " and a blank last give "Ann". When both are blank, the nick is used,
    // then the account.
    return first.empty() ? last : last.empty() ? first : first + " " + last;
  }
  const std::string n = Trimmed(nick);
  return n.empty() ? account : n;
}

void TBufAccs::Add(const std::string& account, const std::string& display_name) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), account, LessNoCase);
  if (it != entries_.end() && strcasecmp(it->account.c_str(), account.c_str()) == 0) {
    *it = TBufAcc{account, display_name};
    return;
  }
  entries_.insert(it, TBufAcc{account, display_name});
}

}  // namespace korvel::adm
