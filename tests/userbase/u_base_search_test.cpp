// User search: paging with the cursor, the 30-hit limit, precedence of the
// criteria, ages and zodiac signs.
#include "userbase/u_base_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/u_tarvo_utils.h"
#include "tests/userbase/userbase_test_util.h"
#include "userbase/u_base_data.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TScratchDir;
using test::W;

double DayCount(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Shifts the day count from the 1970 epoch of std::chrono::sys_days onto the base's own day
  // numbering by adding kUnixEpochDays; callers add a fraction such as 0.75 for a time of day.
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() + kUnixEpochDays;
}

// Widens each ASCII digit of std::to_string to one char16_t, so Num(33) gives u"33" for names like
// p33.
std::u16string Num(int i) {
  std::u16string s;
  for (char c : std::to_string(i)) s.push_back(static_cast<char16_t>(c));
  return s;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(base_.Load(), 1); }

  void Add(TTarvoUser u) { ASSERT_EQ(base_.AddAccount(u), 0); }

  // One search: calls until false, from the given cursor.
  std::vector<std::u16string> Run(const TSearchRequest& r, uint32_t& cursor) {
    std::vector<std::u16string> hits;
    uint32_t returned = 0;
    TSearchReply reply;
    while (base_.SearchUsers(cursor, total_, reply, r, returned)) {
      hits.emplace_back(reply.Account.view());
      last_ = reply;
      // Stops a search that never returns false; 100 is above the 30-hit page limit, so a correct
      // search never reaches it.
      if (hits.size() > 100) break;  // bounded whatever happens
    }
    EXPECT_EQ(returned, hits.size());
    return hits;
  }
  // Starts from cursor 0 and throws the moved cursor away, for tests that need one page only.
  std::vector<std::u16string> Run(const TSearchRequest& r) {
    uint32_t cursor = 0;
    return Run(r, cursor);
  }

  TScratchDir dir_;
  TUserBase base_{dir_.path()};
  uint32_t total_ = 0;
  TSearchReply last_;
};

// With 40 accounts, the five in Rome are p7, p15, p23, p31 and p39. Up to p33 that leaves 30 Paris
// matches, a full page; the other five are p34 to p38.
TEST_F(SearchTest, PagesOfThirtyContinueFromTheCursor) {
  // p0..p39; every eighth one (7, 15, ..., 39) lives elsewhere: 35 matches.
  for (int i = 0; i < 40; ++i) {
    TTarvoUser u = MakeUser(u"p" + Num(i));
    u.City = W(i % 8 == 7 ? u"Rome" : u"Paris");
    Add(std::move(u));
  }
  TSearchRequest r;
  // The stored city is Paris, so the match ignores case.
  r.City = W(u"PARIS");
  uint32_t cursor = 0;
  auto first = Run(r, cursor);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(total_, 35u);
  EXPECT_EQ(first.front(), u"p0");
  EXPECT_EQ(first.back(), u"p33");
  // The cursor points one past the last hit: p33 sits at position 33, so the next search starts at
  // 34.
  EXPECT_EQ(cursor, 34u);

  // The same search again continues after the last hit, and stops at the
  // end rather than starting over.
  auto second = Run(r, cursor);
  EXPECT_EQ(second, (std::vector<std::u16string>{u"p34", u"p35", u"p36", u"p37", u"p38"}));
  // The cursor goes back to 0 after the last match, so a third search starts over at p0.
  EXPECT_EQ(cursor, 0u);

  auto third = Run(r, cursor);
  ASSERT_EQ(third.size(), 30u);
  EXPECT_EQ(third.front(), u"p0");

  // A search that starts past the last match wraps while it has no hit.
  cursor = 39;
  auto wrapped = Run(r, cursor);
  ASSERT_FALSE(wrapped.empty());
  EXPECT_EQ(wrapped.front(), u"p0");
  cursor = 1000;
  EXPECT_EQ(Run(r, cursor).front(), u"p0");
}

TEST_F(SearchTest, NoCriteriaNoMatch) {
  Add(MakeUser(u"alice"));
  TSearchRequest r;
  // MinAge without MaxAge counts as no criterion, and a request with no criteria matches nothing,
  // not everything.
  r.MinAge = 20;  // half an age range is no criterion
  EXPECT_TRUE(Run(r).empty());
  EXPECT_EQ(total_, 0u);
}

TEST_F(SearchTest, AccountCriterionWinsAndEndsTheSearch) {
  TTarvoUser a = MakeUser(u"Ärger");
  a.Nick = W(u"x");
  Add(std::move(a));
  Add(MakeUser(u"other"));
  TSearchRequest r;
  // The lookup folds case for non-ASCII letters too. The hit is returned as stored, lowercased to
  // u"ärger".
  r.Account = W(u"äRGER");
  r.Nick = W(u"nomatch");  // ignored when an account is given
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"ärger"});
  EXPECT_EQ(total_, 1u);
  // An account search sets Last to 1 because it ends the search after one hit; the email search
  // below sets Last to 0.
  EXPECT_EQ(last_.Last, 1);
  r.Account = W(u"nobody");
  EXPECT_TRUE(Run(r).empty());
}

TEST_F(SearchTest, EmailCriterionMatchesEitherAddress) {
  TTarvoUser a = MakeUser(u"a");
  a.Email = W(u"A@Example.org");
  TTarvoUser b = MakeUser(u"b");
  b.AddEmail = W(u"a@example.ORG");
  TTarvoUser c = MakeUser(u"c");
  c.Email = W(u"c@example.org");
  Add(std::move(a));
  Add(std::move(b));
  Add(std::move(c));
  TSearchRequest r;
  // Matches against Email or AddEmail, ignoring case. The City criterion is dropped once an email
  // is given, or it would exclude both a and b.
  r.Email = W(u"a@EXAMPLE.org");
  r.City = W(u"ignored");
  EXPECT_EQ(Run(r), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(last_.Last, 0);
}

TEST_F(SearchTest, AllGivenCriteriaMustHold) {
  TTarvoUser a = MakeUser(u"a");
  a.Nick = W(u"Straße");
  a.CountryCode = 49;
  a.AddLangCode = 7;
  a.Gender = 2;
  a.Interests = W(u"Chess, ÜBER-Climbing");
  a.FirstName = W(u"Ann");
  a.LastName = W(u"Lee");
  Add(std::move(a));
  TTarvoUser b = MakeUser(u"b");
  b.Nick = W(u"strasse");
  b.CountryCode = 1;
  Add(std::move(b));

  struct TCase {
    const char* what;
    std::function<void(TSearchRequest&)> set;
    std::vector<std::u16string> want;
  };
  const TCase cases[] = {
      {"nick by full folding", [](auto& r) { r.Nick = W(u"STRASSE"); }, {u"a", u"b"}},
      {"nick and country",
       [](auto& r) {
         r.Nick = W(u"STRASSE");
         r.Country = 49;
       },
       {u"a"}},
      {"additional language", [](auto& r) { r.Language = 7; }, {u"a"}},
      {"gender", [](auto& r) { r.Gender = 2; }, {u"a"}},
      {"first and last name",
       [](auto& r) {
         r.FirstName = W(u"ANN");
         r.LastName = W(u"lee");
       },
       {u"a"}},
      {"name is the whole text", [](auto& r) { r.FirstName = W(u"An"); }, {}},
      {"interests substring", [](auto& r) { r.Interests = W(u"über-c"); }, {u"a"}},
      {"interests absent", [](auto& r) { r.Interests = W(u"golf"); }, {}},
  };
  for (const TCase& c : cases) {
    TSearchRequest r;
    c.set(r);
    EXPECT_EQ(Run(r), c.want) << c.what;
  }
}

// Of four accounts, only on is shown to search as online. invisible has status 1, hidden sets
// HideOnlineInSearch, and off has had no status update yet.
TEST_F(SearchTest, OnlineOnlyFollowsStatusAndHiding) {
  for (const char16_t* n : {u"on", u"invisible", u"hidden", u"off"}) Add(MakeUser(n));
  TTarvoUser hidden;
  ASSERT_EQ(base_.GetAccountData(u"hidden", hidden), 0);
  hidden.HideOnlineInSearch = 1;
  ASSERT_EQ(base_.UpdAccountData(u"hidden", hidden), 0);
  base_.UpdAccountStatus(u"on", 0);
  base_.UpdAccountStatus(u"invisible", 1);
  base_.UpdAccountStatus(u"hidden", 0);
  TSearchRequest r;
  r.OnlineOnly = 1;
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"on"});
  EXPECT_EQ(last_.Online, 1);

  // A status change shows in the next search.
  base_.UpdAccountStatus(u"off", 4);
  EXPECT_EQ(Run(r), (std::vector<std::u16string>{u"on", u"off"}));
  base_.UpdAccountStatus(u"on", kStatusOffline);
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"off"});

  TSearchRequest by_name;
  by_name.Account = W(u"invisible");
  Run(by_name);
  // A search by account name still reports Online as 0 for an account in status 1.
  EXPECT_EQ(last_.Online, 0);
}

TEST_F(SearchTest, AgeRangeAndReplyAge) {
  const TCivilDate today = CivilDate(NowUtc());
  const int y = static_cast<int>(today.year);
  auto born = [&](std::u16string_view name, double date) {
    TTarvoUser u = MakeUser(name);
    u.BirthDate = date;
    Add(std::move(u));
  };
  // Thirty today (Feb 29 taken as Feb 28 in other years), and someone whose
  // thirtieth birthday is still to come this year (or who is 29 on Jan 1).
  const unsigned d = static_cast<unsigned>(today.day);
  const unsigned m = static_cast<unsigned>(today.month);
  born(u"thirty", DayCount(y - 30, m, (m == 2 && d == 29) ? 28 : d) + 0.75);
  born(u"nodate", 0);
  // Born on Dec 31, 29 years back: the age is 28 until that day comes, and 29 only when today is
  // Dec 31. nodate has no birth date and matches no age range.
  born(u"young", DayCount(y - 29, 12, 31));
  TSearchRequest r;
  r.MinAge = 30;
  r.MaxAge = 40;
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"thirty"});
  EXPECT_EQ(last_.Age, 30);
  r.MinAge = 1;
  r.MaxAge = 29;
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"young"});
  EXPECT_EQ(last_.Age, (m == 12 && d == 31) ? 29 : 28);
}

TEST_F(SearchTest, ZodiacNeedsABirthDate) {
  TTarvoUser a = MakeUser(u"leo");
  a.BirthDate = DayCount(1990, 8, 1);
  Add(std::move(a));
  Add(MakeUser(u"nodate"));
  TSearchRequest r;
  // Aug 1 falls in sign 5 by the table below; sign 6 starts on Aug 24. An account without a birth
  // date has no sign and never matches.
  r.Zodiac = 5;
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"leo"});
  r.Zodiac = 6;
  EXPECT_TRUE(Run(r).empty());
}

TEST_F(SearchTest, ChangesShowInTheNextSearch) {
  Add(MakeUser(u"a"));
  TSearchRequest r;
  r.City = W(u"Oslo");
  EXPECT_TRUE(Run(r).empty());
  TTarvoUser u = MakeUser(u"a");
  u.City = W(u"oslo");
  ASSERT_EQ(base_.UpdAccountData(u"a", u), 0);
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"a"});
  TTarvoUser b = MakeUser(u"b");
  b.City = W(u"OSLO");
  Add(std::move(b));
  EXPECT_EQ(Run(r), (std::vector<std::u16string>{u"a", u"b"}));
  ASSERT_EQ(base_.DelAccount(u"a"), 0);
  EXPECT_EQ(Run(r), std::vector<std::u16string>{u"b"});
}

TEST(SearchDates, ZodiacTable) {
  struct TRow {
    // Each row gives a month, its last day in the first sign, the first sign's number and the next
    // sign's number. For example, month 8 has days 1 to 23 in sign 5 and days 24 to 31 in sign 6.
    int month, last_day_of_first, first, second;
  };
  const TRow rows[] = {{1, 20, 10, 11}, {2, 19, 11, 12}, {3, 20, 12, 1}, {4, 20, 1, 2},
                       {5, 21, 2, 3},   {6, 21, 3, 4},   {7, 23, 4, 5},  {8, 23, 5, 6},
                       {9, 23, 6, 7},   {10, 23, 7, 8},  {11, 22, 8, 9}, {12, 21, 9, 10}};
  for (const TRow& r : rows) {
    EXPECT_EQ(ZodiacSign(r.month, 1), r.first) << r.month;
    EXPECT_EQ(ZodiacSign(r.month, r.last_day_of_first), r.first) << r.month;
    EXPECT_EQ(ZodiacSign(r.month, r.last_day_of_first + 1), r.second) << r.month;
    EXPECT_EQ(ZodiacSign(r.month, 31), r.second) << r.month;
  }
  // Month 0 is no date and yields sign 0.
  EXPECT_EQ(ZodiacSign(0, 1), 0);
}

TEST(SearchDates, AgesAndCalendarDates) {
  const TCivilDate birth{1990, 6, 15};
  // The age goes up on the birthday itself, not the day after: 30 on June 15, 29 on June 14.
  EXPECT_EQ(AgeInYears(birth, {2020, 6, 15}), 30);
  EXPECT_EQ(AgeInYears(birth, {2020, 6, 14}), 29);
  EXPECT_EQ(AgeInYears(birth, {2020, 5, 30}), 29);
  EXPECT_EQ(AgeInYears(birth, {2020, 7, 1}), 30);

  // A fraction of 0.99 stays on the same calendar day, Feb 29 of a leap year.
  const TCivilDate d = CivilDate(DayCount(2024, 2, 29) + 0.99);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.day, 29);
  const TCivilDate base = CivilDate(1.5);  // 1899-12-31 12:00
  EXPECT_EQ(base.year, 1899);
  EXPECT_EQ(base.day, 31);
  // NaN gives month 0, the same no-date value that ZodiacSign(0, 1) maps to 0.
  EXPECT_EQ(CivilDate(std::nan("")).month, 0);
}

}  // namespace
}  // namespace korvel
