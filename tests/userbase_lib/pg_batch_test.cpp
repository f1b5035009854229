// The batch exports of the PostgreSQL library when their one statement
// fails: every record it carried is refused (3), memory and database keep
// none of them, and the same records go through once the database answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;

std::string Entry(const std::string& body) {
  std::string e;
  for (int shift = 24; shift >= 0; shift -= 8) e.push_back(static_cast<char>(body.size() >> shift));
  return e + body;
}

class PgBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(base_.Prepare(why)) << why;
    const std::u16string conninfo = Utf8ToUtf16(Pg().ConnInfo(base_.database()));
    // Short, so that a locked table times the statement out quickly.
    L().SetPgConnection(conninfo.c_str(), u"", 300);
    ASSERT_EQ(base_.Load(), 1);
    add_ = reinterpret_cast<decltype(add_)>(dlsym(L().module, "AddAccounts"));
    store_ = reinterpret_cast<decltype(store_)>(dlsym(L().module, "StoreOfflineMsgs"));
    ASSERT_NE(add_, nullptr);
    ASSERT_NE(store_, nullptr);
    uint16_t res = 77;
    const TTarvoUser alice = MakeUser(u"alice");
    L().AddAccount(&alice, &res);
    ASSERT_EQ(res, 0);
    // alice has a stored row, so that her entries are appended to it.
    ASSERT_EQ(Store({u"alice"}), (std::vector<uint16_t>{0}));
  }

 public:
  // Used by the table of kinds below.
  test::TBaseLib& L() { return base_.lib(); }
  test::TPgTestServer& Pg() { return test::TBaseUnderTest::Postgres(); }

  std::vector<uint16_t> Add(const std::vector<std::u16string>& names) {
    std::vector<TTarvoUser> users;
    for (const auto& n : names) users.push_back(MakeUser(n));
    std::vector<uint16_t> res(names.size(), 77);
    add_(users.data(), static_cast<uint32_t>(users.size()), res.data());
    return res;
  }
  std::vector<uint16_t> Store(const std::vector<std::u16string>& accounts) {
    const std::string entry = Entry("hello");
    std::vector<KrvOfflineEntry> e;
    for (const auto& a : accounts) e.push_back({a.c_str(), entry.data(), static_cast<uint32_t>(entry.size())});
    std::vector<uint16_t> res(e.size(), 77);
    store_(e.data(), static_cast<uint32_t>(e.size()), 50, res.data(), nullptr);
    return res;
  }
  // One kind of record: a call with three records, and how many of its
  // kind memory holds.
  struct TKind {
    const char* what;
    const char* table;  // locked by another session meanwhile
    std::function<std::vector<uint16_t>(PgBatchTest&)> run;
    std::function<uint32_t(PgBatchTest&)> held;
  };

 protected:
  test::TBaseUnderTest base_{test::TLibKind::kPostgres};
  decltype(&::AddAccounts) add_ = nullptr;
  decltype(&::StoreOfflineMsgs) store_ = nullptr;
};

uint32_t AccountsHeld(test::TBaseLib& lib) {
  uint32_t n = 0;
  uint16_t res = 77;
  lib.GetAccountsCount(&n, &res);
  return n;
}

uint32_t EntriesHeld(test::TBaseLib& lib) {
  uint32_t n = 0;
  for (const char16_t* a : {u"alice", u"bob"}) {
    TTarvoOfflineMsgs m;
    uint16_t res = 77;
    lib.GetAccountOffMsgs(a, &m, &res);
    if (res == 0) n += m.MsgCount;
  }
  return n;
}

TEST_F(PgBatchTest, AFailedStatementRefusesEveryRecordAndKeepsNone) {
  const TKind kinds[] = {
      {"accounts", "krv_accounts", [](PgBatchTest& t) { return t.Add({u"bob", u"carol", u"dave"}); },
       [](PgBatchTest& t) { return AccountsHeld(t.L()); }},
      {"messages", "krv_offline_msgs",
       [](PgBatchTest& t) { return t.Store({u"alice", u"bob", u"alice"}); },
       [](PgBatchTest& t) { return EntriesHeld(t.L()); }},
  };
  for (const TKind& k : kinds) {
    SCOPED_TRACE(k.what);
    const uint32_t before = k.held(*this);
    // Another session holds the table longer than the statement timeout.
    std::thread locker([&] {
      Pg().Psql(base_.database(), std::string("BEGIN; LOCK TABLE ") + k.table +
                                      " IN EXCLUSIVE MODE; SELECT pg_sleep(1.5); COMMIT;");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<uint16_t> refused = k.run(*this);
    locker.join();
    EXPECT_EQ(refused, (std::vector<uint16_t>(3, 3)));
    EXPECT_EQ(k.held(*this), before);
    base_.Free();
    ASSERT_EQ(base_.Load(), 1);
    EXPECT_EQ(k.held(*this), before);
    // The database answers again: the same records go through.
    EXPECT_EQ(k.run(*this), (std::vector<uint16_t>(3, 0)));
    EXPECT_EQ(k.held(*this), before + 3);
    base_.Free();
    ASSERT_EQ(base_.Load(), 1);
    EXPECT_EQ(k.held(*this), before + 3);
  }
}

// Accounts registered together are written with their search columns, as
// one by one: a search must not have to index them first.
TEST_F(PgBatchTest, AccountsAddedTogetherCarryTheirSearchColumns) {
  ASSERT_EQ(Add({u"erin", u"frank"}), (std::vector<uint16_t>{0, 0}));
  std::string unindexed;
  ASSERT_EQ(Pg().Psql(base_.database(), "SELECT count(*) FROM krv_accounts WHERE s_nick IS NULL", &unindexed), 0);
  EXPECT_EQ(unindexed, "0\n");
}

}  // namespace
}  // namespace korvel
