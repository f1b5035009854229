// The table container: its hash index must give exactly what a scan of the
// ordered list would, with names compared ignoring case.
#include "userbase/u_base_table.h"

#include <gtest/gtest.h>

#include <random>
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

// The ordered list of the design, searched by scanning.
struct TModel {
  // Each row holds a name and its payload, which the test stores in MsgCount so the row found by
  // the table can be told apart from others with an alike name.
  std::vector<std::pair<std::u16string, uint32_t>> rows;

  // Returns the earliest row whose name equals name, ignoring case after conversion to UTF-8, or
  // -1 if there is none. This is the result the hash index must reproduce.
  int FirstMatch(std::u16string_view name) const {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (SameTextNoCase(Utf16ToUtf8(rows[i].first), Utf16ToUtf8(name))) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST(BaseTable, IndexAgreesWithAScanOfTheList) {
  // Pieces whose names fold alike in many ways: ß = ss = SS, ς = σ = Σ.
  const std::u16string pieces[] = {u"a", u"A", u"ß", u"ss", u"SS", u"Σ",
                                   u"σ", u"ς", u"ä", u"Ä",  u"b"};
  // A fixed seed makes the random run the same on every execution, so any failure can be replayed.
  std::mt19937 rng(7);
  auto name = [&] {
    std::u16string n = pieces[rng() % std::size(pieces)];
    if (rng() % 2) n += pieces[rng() % std::size(pieces)];
    return n;
  };
  TBaseTable<TMsgsRecord> table;
  TModel model;
  uint32_t next_payload = 1;
  // The table's Find must give kNone exactly when the scan finds nothing. Otherwise it must give
  // the first matching row, checked by payload.
  auto check = [&](std::u16string_view q) {
    TNameKey key;
    MakeNameKey(q, key);
    const uint32_t id = table.Find(key);
    const int row = model.FirstMatch(q);
    if (row < 0) {
      ASSERT_EQ(id, TBaseTable<TMsgsRecord>::kNone) << Utf16ToUtf8(q);
    } else {
      ASSERT_NE(id, TBaseTable<TMsgsRecord>::kNone) << Utf16ToUtf8(q);
      ASSERT_EQ(table.Get(id).MsgCount, model.rows[row].second) << Utf16ToUtf8(q);
    }
  };
  auto append = [&] {
    TMsgsRecord r;
    const std::u16string n = name();
    r.AccountName = TWideStr(n);
    r.MsgCount = next_payload;
    table.Append(std::move(r));
    model.rows.emplace_back(n, next_payload++);
  };
  // Picks a random name, so an erase often misses. The table and the model must agree on whether
  // it exists, and both then remove the first match only.
  auto erase = [&] {
    const std::u16string q = name();
    TNameKey key;
    MakeNameKey(q, key);
    const uint32_t id = table.Find(key);
    const int row = model.FirstMatch(q);
    ASSERT_EQ(id == TBaseTable<TMsgsRecord>::kNone, row < 0);
    if (row < 0) return;
    table.Erase(id);
    model.rows.erase(model.rows.begin() + row);
  };
  // Order() must list ids in model order, and PositionOf must be its inverse for each id.
  auto check_order = [&] {
    const auto order = table.Order();
    ASSERT_EQ(order.size(), model.rows.size());
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(table.Get(order[i]).MsgCount, model.rows[i].second);
      ASSERT_EQ(table.PositionOf(order[i]), i);
    }
  };

  // Growth with mixed deletes, then mostly deletes (lazy compaction), then
  // growth again into the reused slots.
  for (int phase = 0; phase < 3; ++phase) {
    // Phase 1 appends only 10% of the time and shrinks the table. Phases 0 and 2 append 60% of the
    // time.
    const int appends = phase == 1 ? 10 : 60;
    for (int op = 0; op < 3000; ++op) {
      if (static_cast<int>(rng() % 100) < appends) {
        append();
      } else {
        erase();
      }
      check(name());
      if (op % 500 == 0) check_order();
      // ASSERT inside a lambda returns only from that lambda, so the loop checks for a fatal
      // failure and stops here.
      if (HasFatalFailure()) return;
    }
    check_order();
    EXPECT_EQ(table.size(), model.rows.size());
  }
}

TEST(BaseTable, RecordsStayInPlaceAcrossAdds) {
  TBaseTable<TTarvoUser> table;
  const uint32_t first = table.Append(MakeUser(u"first"));
  const TTarvoUser* p = &table.Get(first);
  for (int i = 0; i < 20000; ++i) table.Append(MakeUser(u"u" + Utf8ToUtf16(std::to_string(i))));
  // The record's address stays the same through 20000 appends, so references into the table
  // survive growth.
  EXPECT_EQ(&table.Get(first), p);
  EXPECT_EQ(p->AccountName.view(), u"first");
}

TEST(BaseTable, NonAsciiNamesIgnoreCase) {
  TScratchDir dir;
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  struct TCase {
    std::u16string added, stored, looked_up;
  };
  const TCase cases[] = {
      {u"ÄRGER", u"ärger", u"äRgEr"},
      {u"ΟΔΟΣ", u"οδος", u"οδοσ"},  // final sigma folds like sigma
      {u"Straße", u"straße", u"STRASSE"},
      {u"ДЕНИС", u"денис", u"Денис"},
  };
  for (const TCase& c : cases) {
    ASSERT_EQ(base.AddAccount(MakeUser(c.added)), 0) << Utf16ToUtf8(c.added);
    TTarvoUser u;
    ASSERT_EQ(base.GetAccountData(c.looked_up, u), 0) << Utf16ToUtf8(c.looked_up);
    EXPECT_EQ(u.AccountName.view(), c.stored);
    // The table already holds a name that differs only by case, so this add is refused with code
    // 5.
    EXPECT_EQ(base.AddAccount(MakeUser(c.looked_up)), 5) << Utf16ToUtf8(c.looked_up);
  }
  ASSERT_TRUE(base.SaveChanged());
  TUserBase again(dir.path());
  ASSERT_EQ(again.Load(), 1);
  TTarvoAuth auth;
  // After a save and reload, the auth lookup still ignores case and returns the stored lowercase
  // name.
  EXPECT_EQ(again.GetAccountAuth(u"денИС", auth), 0);
  EXPECT_EQ(auth.AccountName.view(), u"денис");
}

TEST(BaseTable, FirstOfTwoAlikeNamesWins) {
  TScratchDir dir;
  {
    TUserBase base(dir.path());
    ASSERT_EQ(base.Load(), 1);
    // An update for an account without an entry adds under the record's own
    // name, even when that name has an entry already.
    TTarvoOfflineMsgs m;
    m.AccountName = W(u"Bob");
    m.MsgCount = 1;
    ASSERT_EQ(base.UpdMsgs(TMsgsTable::kOfflineMsgs, u"bob", m), 0);
    m.MsgCount = 2;
    // someone has no entry, so the record is added under its own name Bob, beside the existing bob
    // entry.
    ASSERT_EQ(base.UpdMsgs(TMsgsTable::kOfflineMsgs, u"someone", m), 0);
    ASSERT_TRUE(base.SaveChanged());
  }
  TUserBase base(dir.path());
  ASSERT_EQ(base.Load(), 1);
  TTarvoOfflineMsgs got;
  // Of two alike names, lookup gives the earlier one (count 1). Deleting it makes the later one
  // (count 2) the match.
  ASSERT_EQ(base.GetMsgs(TMsgsTable::kOfflineMsgs, u"BOB", got), 0);
  EXPECT_EQ(got.MsgCount, 1u);
  ASSERT_EQ(base.DelMsgs(TMsgsTable::kOfflineMsgs, u"bob"), 0);
  ASSERT_EQ(base.GetMsgs(TMsgsTable::kOfflineMsgs, u"BOB", got), 0);
  EXPECT_EQ(got.MsgCount, 2u);
}

}  // namespace
}  // namespace korvel
