// The PostgreSQL library reading each account at its first use answers as
// the embedded library does: accounts it has not read yet log in, are
// found by search and keep their names to themselves, and a table of
// searches finds the same accounts with the same totals in every store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TLibKind;
using test::W;

// One fixture row, filled by position in the order name, nick, first, last, city, email,
// interests, country, lang, addlang, gender, birth, hide, online. A row that stops early leaves
// hide at 0 and online false.
struct TAccount {
  std::u16string name, nick, first, last, city, email, interests;
  uint16_t country = 0, lang = 0, addlang = 0;
  uint8_t gender = 0;
  double birth = 0;  // day count; 0: none
  uint8_t hide = 0;
  bool online = false;
};

// Day counts of birth dates: 1990-03-25 (Aries), 2000-12-01, 1975-07-30.
constexpr double k1990 = 32957, k2000 = 36861, k1975 = 27605;

// The rows put quotes, backslashes, percent and underscore signs, semicolons, comment markers and
// non-ASCII letters into searched fields, and spell Oslo in three cases. They pair near matches
// such as "a_b" with "axb", so a store that read "_" as a one-character wildcard would find both
// where a literal comparison finds one. Worked case: a city search for "oslo" matches anna,
// back\slash, percent% and decoy, which are the 4 checked at the end of
// SearchesFindTheSameInEveryStore.
const TAccount kAccounts[] = {
    {u"anna", u"Annie", u"Anna", u"Berg", u"Oslo", u"anna@x.org", u"chess, go", 47, 7, 0, 2, k1990},
    {u"o'hara", u"it's", u"Sean", u"O'Hara", u"Cork", u"o'hara@x.ie", u"50% off", 353, 9, 7, 1,
     k1975, 0, true},
    {u"back\\slash", u"a\\b", u"B", u"S", u"oslo", u"b@x", u"c:\\dir", 47, 0, 0, 1, k2000},
    {u"percent%", u"100%", u"P", u"C", u"OSLO", u"PERCENT@X", u"a_b", 1, 7, 0, 2, k1990, 1, true},
    {u"under_score", u"a_b", u"U", u"S", u"Bergen", u"u@x", u"axb", 47, 0, 0, 0, 0, 0, true},
    {u"decoy", u"axb", u"Anna", u"Berg", u"Oslo", u"anna@x.org", u"100", 46, 7, 7, 2, k2000},
    {u"\"; drop table krv_accounts; --", u"'--", u"x", u"y", u"'); --", u"e", u"'); --", 0, 0, 0,
     0, k1975},
    {u"zürich", u"Grüße", u"Jürgen", u"Öz", u"Zürich", u"Z@X", u"Ski, Käse", 41, 0, 0, 1, k1990, 0,
     true},
};

// Starts from MakeUser for the name and overwrites each profile field of the row. The online flag
// is not copied, because presence is set per store by SetOnline after loading.
TTarvoUser UserOf(const TAccount& a) {
  TTarvoUser u = MakeUser(a.name);
  u.Nick = W(a.nick);
  u.FirstName = W(a.first);
  u.LastName = W(a.last);
  u.City = W(a.city);
  u.Email = W(a.email);
  u.Interests = W(a.interests);
  u.CountryCode = a.country;
  u.LangCode = a.lang;
  u.AddLangCode = a.addlang;
  u.Gender = a.gender;
  u.BirthDate = a.birth;
  u.HideOnlineInSearch = a.hide;
  return u;
}

// online runs parallel to hits by index. The defaulted == compares order, flags and total
// together, so a store that finds the same accounts in another order, or reports another total,
// fails.
struct TResult {
  std::vector<std::u16string> hits;
  std::vector<uint8_t> online;
  uint32_t total = 0;
  bool operator==(const TResult&) const = default;
};

// Builds the failure text: total 2 with anna offline and o'hara online reads "total 2: anna
// o'hara*".
std::string Show(const TResult& r) {
  std::string s = "total " + std::to_string(r.total) + ":";
  for (size_t i = 0; i < r.hits.size(); ++i) {
    s += " " + Utf16ToUtf8(r.hits[i]) + (r.online[i] != 0 ? "*" : "");
  }
  return s;
}

class WorkingSetTest : public ::testing::Test {
 protected:
  // Both stores must prepare and load before any account is added. Every row then goes into each
  // store in the same order, so both start with the same eight accounts.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(embedded_.Prepare(why)) << why;
    ASSERT_TRUE(pg_.Prepare(why)) << why;
    ASSERT_EQ(embedded_.Load(), 1);
    ASSERT_EQ(pg_.Load(), 1);
    for (test::TBaseUnderTest* b : {&embedded_, &pg_}) {
      for (const TAccount& a : kAccounts) {
        const TTarvoUser u = UserOf(a);
        // Preset to a nonzero value, so the assertion passes only when AddAccount writes 0 into
        // it.
        uint16_t res = 77;
        b->lib().AddAccount(&u, &res);
        ASSERT_EQ(res, 0) << Utf16ToUtf8(a.name);
      }
    }
  }

  // Loads the PostgreSQL store again with the working set given; nothing
  // of it is in memory before it is asked for.
  void ReloadPg(bool first_use) {
    // The mode is set between Free and Load, so the Load that follows runs under it; first_use
    // true passes 1, false passes 0.
    pg_.Free();
    pg_.lib().SetPgWorkingSet(first_use ? 1 : 0);
    ASSERT_EQ(pg_.Load(), 1);
  }

  // Presence is not stored: each store is told who is online.
  static void SetOnline(test::TBaseLib& l) {
    for (const TAccount& a : kAccounts) {
      if (!a.online) continue;
      uint16_t res = 77;
      l.UpdAccountStatus(a.name.c_str(), 0, &res);
      ASSERT_EQ(res, 0) << Utf16ToUtf8(a.name);
    }
  }

  // Follows the cursor as the server does, a page of at most 30 at a time.
  static TResult Search(test::TBaseLib& l, const TSearchRequest& req) {
    // cursor and returned carry the paging state from one call to the next. The loop ends when
    // SearchUsers returns false, and the cap of 100 stops a cursor that never ends, far above the
    // eight fixture rows. total is written by SearchUsers itself.
    TResult r;
    uint32_t cursor = 0, returned = 0;
    TSearchReply reply;
    for (int i = 0; i < 100 && l.SearchUsers(&cursor, &r.total, &reply, &req, &returned); ++i) {
      r.hits.emplace_back(reply.Account.view());
      r.online.push_back(reply.Online);
    }
    return r;
  }

  // The embedded store is the reference whose answers the PostgreSQL store must repeat.
  test::TBaseUnderTest embedded_{TLibKind::kEmbedded};
  test::TBaseUnderTest pg_{TLibKind::kPostgres};
};

TEST_F(WorkingSetTest, AnAccountNotReadYetIsFoundAndKeepsItsName) {
  // Reloaded in first-use mode, so each call below meets accounts the store has not read yet.
  ReloadPg(true);
  auto& l = pg_.lib();
  uint32_t count = 0;
  uint16_t res = 77;
  l.GetAccountsCount(&count, &res);
  EXPECT_EQ(count, std::size(kAccounts)) << "counted without reading the accounts";

  TTarvoAuth auth;
  // Upper-case "ANNA" finds the unread "anna", so this lookup ignores case; an unknown name
  // answers 4.
  l.GetAccountAuth(u"ANNA", &auth, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(auth.PasswordHash.view(), u"hash");
  l.GetAccountAuth(u"nobody", &auth, &res);
  EXPECT_EQ(res, 4);

  // "O'HARA" differs from the stored "o'hara" only in case and must still be refused.
  TTarvoUser dup = MakeUser(u"O'HARA");
  l.AddAccount(&dup, &res);
  EXPECT_EQ(res, 5) << "a name registered before, not read yet, stays taken";
  TTarvoUser fresh = MakeUser(u"newbie");
  l.AddAccount(&fresh, &res);
  EXPECT_EQ(res, 0);
  l.GetAccountsCount(&count, &res);
  EXPECT_EQ(count, std::size(kAccounts) + 1);
  // Eight rows plus newbie give 9; deleting decoy brings the count back to 8.
  l.DelAccount(u"decoy", &res);  // not read before either
  EXPECT_EQ(res, 0);
  l.GetAccountsCount(&count, &res);
  EXPECT_EQ(count, std::size(kAccounts));

  TSearchRequest by_account;
  // Mixed case with an underscore must still find exactly the one account.
  by_account.Account = W(u"Under_Score");
  EXPECT_EQ(Search(l, by_account).hits, std::vector<std::u16string>{u"under_score"});
}

TEST_F(WorkingSetTest, EnumerationIsTheSameInEveryStore) {
  // Walks EnumAccounts with the index i and the user pointer p it fills, stopping at 100 names.
  // Comparing whole vectors checks the order in both directions, not only which names appear.
  auto names = [](test::TBaseLib& l, bool reverse) {
    std::vector<std::u16string> out;
    uint32_t i = 0;
    TTarvoUser* p = nullptr;
    while (i < 100 && l.EnumAccounts(&i, &p, reverse)) out.emplace_back(p->AccountName.view());
    return out;
  };
  ReloadPg(true);
  for (const bool reverse : {false, true}) {
    EXPECT_EQ(names(pg_.lib(), reverse), names(embedded_.lib(), reverse)) << reverse;
  }
}

TEST_F(WorkingSetTest, SearchesFindTheSameInEveryStore) {
  struct TQuery {
    const char* what;
    TSearchRequest req;
  };
  // Builds a labelled query from a lambda that sets only the fields it names; the rest of
  // TSearchRequest keeps its defaults.
  auto q = [](const char* what, auto&& fill) {
    TQuery t{what, {}};
    fill(t.req);
    return t;
  };
  // Each query runs on both stores and the answers are compared; the table states no expected hits
  // of its own.
  const std::vector<TQuery> queries = {
      q("nothing asked", [](TSearchRequest&) {}),
      q("account, other case", [](TSearchRequest& r) { r.Account = W(u"ANNA"); }),
      q("account with a quote", [](TSearchRequest& r) { r.Account = W(u"O'Hara"); }),
      q("account, a pattern", [](TSearchRequest& r) { r.Account = W(u"%"); }),
      q("e-mail", [](TSearchRequest& r) { r.Email = W(u"ANNA@X.ORG"); }),
      q("e-mail, upper stored", [](TSearchRequest& r) { r.Email = W(u"percent@x"); }),
      q("city, any case", [](TSearchRequest& r) { r.City = W(u"oSLo"); }),
      q("city, not ASCII", [](TSearchRequest& r) { r.City = W(u"ZÜRICH"); }),
      q("city with quote", [](TSearchRequest& r) { r.City = W(u"'); --"); }),
      q("first and last", [](TSearchRequest& r) {
        r.FirstName = W(u"anna");
        r.LastName = W(u"BERG");
      }),
      q("nick, underscore", [](TSearchRequest& r) { r.Nick = W(u"A_B"); }),
      q("nick, percent", [](TSearchRequest& r) { r.Nick = W(u"a%"); }),
      q("nick, backslash", [](TSearchRequest& r) { r.Nick = W(u"a\\b"); }),
      q("nick, not ASCII", [](TSearchRequest& r) { r.Nick = W(u"GRÜSSE"); }),
      q("interests, percent", [](TSearchRequest& r) { r.Interests = W(u"%"); }),
      q("interests, underscore", [](TSearchRequest& r) { r.Interests = W(u"_"); }),
      q("interests, backslash", [](TSearchRequest& r) { r.Interests = W(u"\\"); }),
      q("interests, quote", [](TSearchRequest& r) { r.Interests = W(u"');"); }),
      q("interests, part, other case", [](TSearchRequest& r) { r.Interests = W(u"CHESS"); }),
      q("interests, not ASCII", [](TSearchRequest& r) { r.Interests = W(u"KÄSE"); }),
      q("country", [](TSearchRequest& r) { r.Country = 47; }),
      q("language, either one", [](TSearchRequest& r) { r.Language = 7; }),
      q("gender", [](TSearchRequest& r) { r.Gender = 2; }),
      q("ages", [](TSearchRequest& r) {
        r.MinAge = 20;
        r.MaxAge = 40;
      }),
      q("one end of an age only", [](TSearchRequest& r) { r.MinAge = 20; }),
      q("zodiac", [](TSearchRequest& r) { r.Zodiac = 1; }),
      q("zodiac and gender", [](TSearchRequest& r) {
        r.Zodiac = 1;
        r.Gender = 2;
      }),
      q("online", [](TSearchRequest& r) { r.OnlineOnly = 1; }),
      q("online in a city", [](TSearchRequest& r) {
        r.OnlineOnly = 1;
        r.City = W(u"oslo");
      }),
      q("city and country", [](TSearchRequest& r) {
        r.City = W(u"OSLO");
        r.Country = 47;
      }),
  };
  // The embedded store is told once; the PostgreSQL store is told again after each reload, since
  // presence is not stored.
  SetOnline(embedded_.lib());
  const struct {
    const char* store;
    bool first_use;
  } stores[] = {{"first use", true}, {"all", false}};
  for (const auto& store : stores) {
    ReloadPg(store.first_use);
    SetOnline(pg_.lib());
    for (const TQuery& query : queries) {
      const TResult want = Search(embedded_.lib(), query.req);
      const TResult got = Search(pg_.lib(), query.req);
      EXPECT_EQ(got, want) << store.store << ", " << query.what << ": " << Show(got) << " vs "
                           << Show(want);
    }
  }
  // The table is not vacuous: the embedded store finds something for most.
  TSearchRequest oslo;
  oslo.City = W(u"oslo");
  // A case-sensitive comparison would find only back\slash here.
  EXPECT_EQ(Search(embedded_.lib(), oslo).total, 4u);
}

// A search through more than one page finds the same in every store.
TEST_F(WorkingSetTest, SearchesPageAlike) {
  for (test::TBaseUnderTest* b : {&embedded_, &pg_}) {
    // Seventy extra accounts with gender 3, which no fixture row has, so the search below finds
    // exactly these.
    for (int i = 0; i < 70; ++i) {
      TTarvoUser u = MakeUser(u"many" + Utf8ToUtf16(std::to_string(i)));
      u.Gender = 3;
      uint16_t res = 77;
      b->lib().AddAccount(&u, &res);
      ASSERT_EQ(res, 0);
    }
  }
  ReloadPg(true);
  TSearchRequest req;
  req.Gender = 3;
  // The server asks again with the cursor it was given to page on.
  uint32_t ce = 0, cp = 0;
  for (int page = 0; page < 4; ++page) {
    TResult we, wp;
    uint32_t re = 0, rp = 0;
    TSearchReply reply;
    while (embedded_.lib().SearchUsers(&ce, &we.total, &reply, &req, &re)) {
      we.hits.emplace_back(reply.Account.view());
    }
    while (pg_.lib().SearchUsers(&cp, &wp.total, &reply, &req, &rp)) {
      wp.hits.emplace_back(reply.Account.view());
    }
    EXPECT_EQ(wp.hits, we.hits) << "page " << page;
    // The total is the full 70 on every page, not the size of that page.
    EXPECT_EQ(wp.total, 70u);
    EXPECT_EQ(we.total, 70u);
  }
}

}  // namespace
}  // namespace korvel
