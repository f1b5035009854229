// Matching of accounts against a user search request: precedence of the
// account and e-mail criteria over the details, ages and zodiac signs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/u_base_types.h"

namespace korvel {

// Searches return at most this many hits.
constexpr uint32_t kMaxSearchHits = 30;

struct TCivilDate {
  int64_t year = 0;
  int month = 0;  // 1..12; 0 for a date-time that is not a usable date
  int day = 0;
};

// The calendar date of a day count (the whole days, truncated toward zero
// as the day count's date part is).
TCivilDate CivilDate(double date);
// Whole years from birth to today.
int64_t AgeInYears(const TCivilDate& birth, const TCivilDate& today);
// Sign 1..12 of a month and day; 0 for no date.
uint8_t ZodiacSign(int month, int day);
// Visible as online to a search.
bool ShownOnline(const TTarvoUser& u);

// Two requests with the same criteria.
bool SameRequest(const TSearchRequest& a, const TSearchRequest& b);

// A request's criteria, folded or lower-cased once: what a matcher tests,
// and what a store that matches elsewhere (in SQL) needs to ask the same.
struct TSearchCriteria {
  bool by_account = false;
  bool by_email = false;
  std::u16string account;                     // folded
  std::u16string email;                       // folded
  std::u16string nick, first, last, city;     // folded
  std::u16string interests;                   // lower-cased
  uint16_t country = 0;
  uint16_t language = 0;
  uint8_t gender = 0;
  bool use_age = false;
  uint8_t min_age = 0;
  uint8_t max_age = 0;
  uint8_t zodiac = 0;
  bool online_only = false;
  bool any_criterion = false;
};

// A request prepared for testing many accounts: its texts are folded or
// lower-cased once.
class TSearchMatcher {
 public:
  TSearchMatcher(const TSearchRequest& request, const TCivilDate& today);

  // The request names an account: only that account can match, and a
  // match ends the search.
  bool ByAccount() const { return c_.by_account; }
  // Whether matching depends on the accounts' status, or on today's date.
  bool UsesStatus() const { return c_.online_only; }
  bool UsesToday() const { return c_.use_age; }
  const TSearchCriteria& criteria() const { return c_; }
  const TCivilDate& today() const { return today_; }

  bool Matches(const TTarvoUser& u) const;
  void FillReply(const TTarvoUser& u, TSearchReply& reply) const;

 private:
  TSearchCriteria c_;
  TCivilDate today_;
};

// One step of a search as the interface pages it: `matches()` gives the
// ascending positions (all below `end`) of the matching accounts; cursor
// and total are the caller's. The position to answer with, or none when
// the search is over. The scan goes back to the start only while this
// search has no hit yet.
template <class MatchesFn>
std::optional<uint32_t> NextSearchPosition(size_t end, uint32_t& cursor, uint32_t& total,
                                           uint32_t returned, MatchesFn&& matches) {
  if (end == 0 || returned == kMaxSearchHits) return std::nullopt;
  if (cursor >= end) {
    cursor = 0;
    if (returned != 0) return std::nullopt;
  }
  const std::vector<uint32_t>& m = matches();
  total = static_cast<uint32_t>(m.size());
  if (m.empty()) return std::nullopt;
  auto it = std::lower_bound(m.begin(), m.end(), cursor);
  if (it == m.end()) {
    cursor = 0;
    if (returned != 0) return std::nullopt;
    it = m.begin();
  }
  cursor = *it + 1;
  return *it;
}

}  // namespace korvel
