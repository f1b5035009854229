/*
 * Matches user records against a search request and fills reply rows. The constructor picks one
 * mode: an account name, else an email, else a conjunction of optional criteria. It folds or
 * lowers each text once, so Matches only compares per user. Birth dates arrive as day counts and
 * CivilDate turns them into year, month and day, from which age and zodiac sign are derived.
 */
#include "userbase/u_base_search.h"

#include <cmath>

#include "core/u_tarvo_utils.h"
#include "userbase/u_base_names.h"

namespace korvel {

TCivilDate CivilDate(double date) {
  // Far outside any calendar a person uses (and NaN): no date.
  if (!std::isfinite(date) || std::fabs(date) > 1e8) return {};
  // Days since 1970-01-01, then the proleptic Gregorian date of that day.
  int64_t z = static_cast<int64_t>(std::trunc(date)) - static_cast<int64_t>(kUnixEpochDays);
  // Shifts the day count so that years start on 1 March and the leap day falls last. Tracing
  // 1970-01-01: z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, giving day 1, month 1, year
  // 1970.
  z += 719468;
  // Rounds toward negative infinity for days before the shifted epoch, so doe stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  TCivilDate d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = yoe + era * 400 + (d.month <= 2 ? 1 : 0);
  return d;
}

int64_t AgeInYears(const TCivilDate& birth, const TCivilDate& today) {
  int64_t age = today.year - birth.year;
  // One year less when this year's birthday has not come yet.
  if (today.month < birth.month || (today.month == birth.month && today.day < birth.day)) --age;
  return age;
}

uint8_t ZodiacSign(int month, int day) {
  if (month < 1 || month > 12) return 0;
  // Last day of the first sign of each month, and that sign; the rest of
  // the month has the next sign.
  static constexpr int kCut[12] = {20, 19, 20, 20, 21, 21, 23, 23, 23, 23, 22, 21};
  static constexpr uint8_t kFirst[12] = {10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t first = kFirst[month - 1];
  // Day is not range-checked. Example: 21 March is past cut 20, so first 12 becomes 12 % 12 + 1 =
  // 1; in December the next sign after 9 is 10.
  return day <= kCut[month - 1] ? first : static_cast<uint8_t>(first % 12 + 1);
}

bool ShownOnline(const TTarvoUser& u) {
  // 1 and 2 are the invisible statuses.
  return u.HideOnlineInSearch == 0 && u.Status != 1 && u.Status != 2 && u.Status != kStatusOffline;
}

bool SameRequest(const TSearchRequest& a, const TSearchRequest& b) {
  // Field-by-field equality over every request field that the matcher reads.
  return a.Account == b.Account && a.Email == b.Email && a.Nick == b.Nick &&
         a.FirstName == b.FirstName && a.LastName == b.LastName && a.Country == b.Country &&
         a.City == b.City && a.Language == b.Language && a.Gender == b.Gender &&
         a.MinAge == b.MinAge && a.MaxAge == b.MaxAge && a.Zodiac == b.Zodiac &&
         a.Interests == b.Interests && a.OnlineOnly == b.OnlineOnly;
}

namespace {

std::u16string Folded(const TWideStr& s) {
  std::u16string out;
  FoldInto(s.view(), out);
  return out;
}

}  // namespace

TSearchMatcher::TSearchMatcher(const TSearchRequest& r, const TCivilDate& today) : today_(today) {
  // Account outranks email, and email outranks all the other criteria; the early returns leave
  // every other field empty.
  if (!r.Account.empty()) {
    c_.by_account = true;
    c_.account = Folded(r.Account);
    return;
  }
  if (!r.Email.empty()) {
    c_.by_email = true;
    c_.email = Folded(r.Email);
    return;
  }
  c_.nick = Folded(r.Nick);
  c_.first = Folded(r.FirstName);
  c_.last = Folded(r.LastName);
  c_.city = Folded(r.City);
  // Interests are lowered, not folded, because ContainsLowered tests substrings against
  // lower-cased text.
  c_.interests = LowerText(r.Interests.view());
  c_.country = r.Country;
  c_.language = r.Language;
  c_.gender = r.Gender;
  // An age range counts only with both ends given.
  c_.use_age = r.MinAge != 0 && r.MaxAge != 0;
  c_.min_age = r.MinAge;
  c_.max_age = r.MaxAge;
  c_.zodiac = r.Zodiac;
  c_.online_only = r.OnlineOnly != 0;
  // With no criterion set, Matches rejects every user, so an empty request returns nothing rather
  // than the whole base.
  c_.any_criterion = c_.online_only || !c_.nick.empty() || !c_.first.empty() || !c_.last.empty() ||
                   !c_.city.empty() || c_.country != 0 || c_.language != 0 || c_.gender != 0 || c_.use_age ||
                   c_.zodiac != 0 || !c_.interests.empty();
}

bool TSearchMatcher::Matches(const TTarvoUser& u) const {
  if (c_.by_account) return EqualsFolded(u.AccountName.view(), c_.account);
  if (c_.by_email) {
    // Either the main or the additional email may match.
    return EqualsFolded(u.Email.view(), c_.email) || EqualsFolded(u.AddEmail.view(), c_.email);
  }
  if (!c_.any_criterion) return false;
  if (c_.online_only && !ShownOnline(u)) return false;
  if (!c_.nick.empty() && !EqualsFolded(u.Nick.view(), c_.nick)) return false;
  if (!c_.first.empty() && !EqualsFolded(u.FirstName.view(), c_.first)) return false;
  if (!c_.last.empty() && !EqualsFolded(u.LastName.view(), c_.last)) return false;
  if (!c_.city.empty() && !EqualsFolded(u.City.view(), c_.city)) return false;
  if (c_.country != 0 && u.CountryCode != c_.country) return false;
  // Either the main or the additional language may match.
  if (c_.language != 0 && u.LangCode != c_.language && u.AddLangCode != c_.language) return false;
  if (c_.gender != 0 && u.Gender != c_.gender) return false;
  if (c_.use_age || c_.zodiac != 0) {
    // A zero birth date, or one CivilDate rejects (month 0), excludes the user from any age or
    // zodiac search.
    if (u.BirthDate == 0) return false;
    const TCivilDate birth = CivilDate(u.BirthDate);
    if (birth.month == 0) return false;
    if (c_.use_age) {
      const int64_t age = AgeInYears(birth, today_);
      // Both ends of the range are inclusive: MinAge 18 and MaxAge 18 match only users aged
      // exactly 18.
      if (age < c_.min_age || age > c_.max_age) return false;
    }
    if (c_.zodiac != 0 && ZodiacSign(birth.month, birth.day) != c_.zodiac) return false;
  }
  if (!c_.interests.empty() && !ContainsLowered(u.Interests.view(), c_.interests)) return false;
  return true;
}

void TSearchMatcher::FillReply(const TTarvoUser& u, TSearchReply& reply) const {
  reply.Online = ShownOnline(u) ? 1 : 0;
  reply.Account = u.AccountName;
  reply.Nick = u.Nick;
  reply.FirstName = u.FirstName;
  reply.LastName = u.LastName;
  reply.Gender = u.Gender;
  uint8_t age = 0;
  if (u.BirthDate != 0) {
    const TCivilDate birth = CivilDate(u.BirthDate);
    // An invalid date gives 0 years, and the check below then reports age 0.
    const int64_t years = birth.month == 0 ? 0 : AgeInYears(birth, today_);
    // A byte: an age of 256 or more, or a birth date in the future, reads 0.
    if (years > 0 && years < 256) age = static_cast<uint8_t>(years);
  }
  reply.Age = age;
  // Set to 1 only in account mode.
  reply.Last = c_.by_account ? 1 : 0;
}

}  // namespace korvel
