// Matching of accounts against a user search request: precedence of the
// account and e-mail criteria over the details, ages and zodiac signs.
#pragma once

#include <cstdint>
#include <string>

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

// A request prepared for testing many accounts: its texts are folded or
// lower-cased once.
class TSearchMatcher {
 public:
  TSearchMatcher(const TSearchRequest& request, const TCivilDate& today);

  // The request names an account: only that account can match, and a
  // match ends the search.
  bool ByAccount() const { return by_account_; }
  // Whether matching depends on the accounts' status, or on today's date.
  bool UsesStatus() const { return online_only_; }
  bool UsesToday() const { return use_age_; }

  bool Matches(const TTarvoUser& u) const;
  void FillReply(const TTarvoUser& u, TSearchReply& reply) const;

 private:
  bool by_account_ = false;
  bool by_email_ = false;
  std::u16string account_;                     // folded
  std::u16string email_;                       // folded
  std::u16string nick_, first_, last_, city_;  // folded
  std::u16string interests_;                   // lower-cased
  uint16_t country_ = 0;
  uint16_t language_ = 0;
  uint8_t gender_ = 0;
  bool use_age_ = false;
  uint8_t min_age_ = 0;
  uint8_t max_age_ = 0;
  uint8_t zodiac_ = 0;
  bool online_only_ = false;
  bool any_criterion_ = false;
  TCivilDate today_;
};

}  // namespace korvel
