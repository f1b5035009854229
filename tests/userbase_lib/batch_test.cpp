// Several registrations or stored messages handed over at once (AddAccounts,
// StoreOfflineMsgs): each record gets what the single export would have
// answered at its place in the order. A library without the batch exports
// is driven one record at a time, as the server drives it, so both
// libraries must give the same outcomes through these helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TLibKind;
using test::W;

constexpr uint16_t kFull = 7;

// One counted block of a stored message record: a 32-bit big-endian byte
// count, then the bytes.
std::string Entry(const std::string& body) {
  std::string e;
  for (int shift = 24; shift >= 0; shift -= 8) e.push_back(static_cast<char>(body.size() >> shift));
  return e + body;
}

struct TStore {
  std::u16string account;
  std::string entry;
};

class BatchTest : public ::testing::TestWithParam<TLibKind> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(base_.Prepare(why)) << why;
    ASSERT_EQ(base_.Load(), 1);
    add_accounts_ = reinterpret_cast<decltype(add_accounts_)>(dlsym(L().module, "AddAccounts"));
    store_msgs_ = reinterpret_cast<decltype(store_msgs_)>(dlsym(L().module, "StoreOfflineMsgs"));
    // The PostgreSQL library is the one that needs them.
    if (GetParam() == TLibKind::kPostgres) {
      ASSERT_NE(add_accounts_, nullptr);
      ASSERT_NE(store_msgs_, nullptr);
    }
  }
  test::TBaseLib& L() { return base_.lib(); }
  void Reload() {
    base_.Free();
    ASSERT_EQ(base_.Load(), 1);
  }

  std::vector<uint16_t> AddMany(const std::vector<TTarvoUser>& users) {
    std::vector<uint16_t> res(users.size(), 77);
    if (add_accounts_ != nullptr) {
      add_accounts_(users.data(), static_cast<uint32_t>(users.size()), res.data());
      return res;
    }
    for (size_t i = 0; i < users.size(); ++i) L().AddAccount(&users[i], &res[i]);
    return res;
  }

  // Results and counts; without the export, read, append and write back
  // the whole record, as the server does.
  std::vector<uint16_t> StoreMany(const std::vector<TStore>& in, uint32_t max,
                                  std::vector<uint32_t>* counts = nullptr) {
    std::vector<uint16_t> res(in.size(), 77);
    std::vector<uint32_t> n(in.size(), 99);
    if (store_msgs_ != nullptr) {
      std::vector<KrvOfflineEntry> e;
      for (const TStore& s : in) {
        e.push_back({s.account.c_str(), s.entry.data(), static_cast<uint32_t>(s.entry.size())});
      }
      store_msgs_(e.data(), static_cast<uint32_t>(e.size()), max, res.data(), n.data());
    } else {
      for (size_t i = 0; i < in.size(); ++i) {
        if (in[i].account.empty() || in[i].entry.empty()) {
          res[i] = 6;
          continue;
        }
        TTarvoOfflineMsgs m;
        uint16_t got = 77;
        L().GetAccountOffMsgs(in[i].account.c_str(), &m, &got);
        if (got == 4) {
          m = TTarvoOfflineMsgs{};
          m.AccountName = TWideStr(in[i].account);
        }
        n[i] = m.MsgCount;
        if (m.MsgCount >= max) {
          res[i] = kFull;
          continue;
        }
        m.Data = TWideStr::FromBytes(m.Data.ToBytes() + in[i].entry);
        ++m.MsgCount;
        L().UpdAccountOffMsgs(in[i].account.c_str(), &m, &res[i]);
        if (res[i] == 0) n[i] = m.MsgCount;
      }
    }
    if (counts != nullptr) *counts = n;
    return res;
  }

  TTarvoOfflineMsgs Stored(const char16_t* account, uint16_t want = 0) {
    TTarvoOfflineMsgs m;
    uint16_t res = 77;
    L().GetAccountOffMsgs(account, &m, &res);
    EXPECT_EQ(res, want) << Utf16ToUtf8(account);
    return m;
  }

  std::vector<std::u16string> Names() {
    std::vector<std::u16string> out;
    uint32_t index = 0;
    TTarvoUser* u = nullptr;
    while (L().EnumAccounts(&index, &u, false) && u != nullptr) out.emplace_back(u->AccountName.view());
    return out;
  }

  test::TBaseUnderTest base_{GetParam()};
  decltype(&::AddAccounts) add_accounts_ = nullptr;
  decltype(&::StoreOfflineMsgs) store_msgs_ = nullptr;
};

// A duplicate of an earlier record, a name taken before, invalid records:
// each its own code, the others added in order, and all of it kept.
TEST_P(BatchTest, AccountsGetEachTheirOwnOutcomeInOrder) {
  uint16_t res = 77;
  const TTarvoUser carol = MakeUser(u"carol");
  L().AddAccount(&carol, &res);
  ASSERT_EQ(res, 0);

  struct TRow {
    const char16_t* name;
    const char16_t* hash;
    uint16_t want;
  };
  const TRow rows[] = {
      {u"Alice", u"h1", 0},   {u"bob", u"h2", 0},
      {u"ALICE", u"h3", 5},   // the first record of the call took it
      {u"Carol", u"h4", 5},   // registered before
      {u"", u"h5", 6},        // no name
      {u"dave", u"", 6},      // no password hash
      {u"eve", u"h6", 0},     {u"dave", u"h7", 0},  // the refused one did not take it
  };
  std::vector<TTarvoUser> users;
  for (const TRow& r : rows) users.push_back(MakeUser(r.name, r.hash));
  const std::vector<uint16_t> got = AddMany(users);
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(got[i], rows[i].want) << "record " << i;
  }
  const std::vector<std::u16string> order{u"carol", u"alice", u"bob", u"eve", u"dave"};
  EXPECT_EQ(Names(), order);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "in memory" : "after a reload");
    TTarvoAuth auth;
    L().GetAccountAuth(u"ALICE", &auth, &res);
    ASSERT_EQ(res, 0);
    EXPECT_EQ(auth.PasswordHash.view(), u"h1");  // the first record's, not the duplicate's
    EXPECT_EQ(Names(), order);
    Reload();
  }
  // A second call finds them all taken.
  const std::vector<uint16_t> again = AddMany({MakeUser(u"bob"), MakeUser(u"EVE")});
  EXPECT_EQ(again, (std::vector<uint16_t>{5, 5}));
}

// Entries are appended in the order given, each account's cap counted
// across the call; a full record takes nothing more; an invalid record is
// refused alone.
TEST_P(BatchTest, MessagesAreAppendedInOrderUpToTheCap) {
  const std::string old = Entry("old-1") + Entry("old-2");
  TTarvoOfflineMsgs m;
  m.AccountName = W(u"alice");
  m.MsgCount = 2;
  m.Data = TWideStr::FromBytes(old);
  uint16_t res = 77;
  L().UpdAccountOffMsgs(u"alice", &m, &res);
  ASSERT_EQ(res, 0);

  const std::vector<TStore> in{
      {u"ALICE", Entry("a1")}, {u"bob", Entry("b1")},    {u"alice", Entry("a2")},
      {u"", Entry("x")},       {u"bob", std::string()},  {u"alice", Entry("a3")},
      {u"bob", Entry("b2")},
  };
  std::vector<uint32_t> counts;
  const std::vector<uint16_t> got = StoreMany(in, 4, &counts);
  EXPECT_EQ(got, (std::vector<uint16_t>{0, 0, 0, 6, 6, kFull, 0}));
  EXPECT_EQ(counts[0], 3u);
  EXPECT_EQ(counts[2], 4u);
  EXPECT_EQ(counts[5], 4u);  // full: the count it holds
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(counts[6], 2u);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "in memory" : "after a reload");
    const TTarvoOfflineMsgs a = Stored(u"alice");
    EXPECT_EQ(a.MsgCount, 4u);
    EXPECT_EQ(a.Data.ToBytes(), old + Entry("a1") + Entry("a2"));
    const TTarvoOfflineMsgs b = Stored(u"bob");
    EXPECT_EQ(b.MsgCount, 2u);
    EXPECT_EQ(b.AccountName.view(), u"bob");
    EXPECT_EQ(b.Data.ToBytes(), Entry("b1") + Entry("b2"));
    Reload();
  }
  EXPECT_EQ(StoreMany({{u"alice", Entry("a4")}}, 4), (std::vector<uint16_t>{kFull}));

  // The whole record written over the appended one replaces all of it.
  m.MsgCount = 1;
  m.Data = TWideStr::FromBytes(Entry("fresh"));
  L().UpdAccountOffMsgs(u"alice", &m, &res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(StoreMany({{u"alice", Entry("after")}}, 4), (std::vector<uint16_t>{0}));
  Reload();
  const TTarvoOfflineMsgs a = Stored(u"alice");
  EXPECT_EQ(a.MsgCount, 2u);
  EXPECT_EQ(a.Data.ToBytes(), Entry("fresh") + Entry("after"));
  // Emptied (a fetch) and stored again: only the new entry.
  L().DelAccountOffMsgs(u"alice", &res);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(StoreMany({{u"alice", Entry("new")}}, 4), (std::vector<uint16_t>{0}));
  Reload();
  EXPECT_EQ(Stored(u"alice").Data.ToBytes(), Entry("new"));
}

// Many calls, each with entries from several senders for one recipient:
// the stored order is the order of the calls and, within one, of the
// records.
TEST_P(BatchTest, OneSendersOrderIsKeptAcrossCalls) {
  std::string want;
  for (int call = 0; call < 10; ++call) {
    std::vector<TStore> in;
    for (int sender = 0; sender < 3; ++sender) {
      const std::string body = "s" + std::to_string(sender) + "-" + std::to_string(call);
      in.push_back({u"rcpt", Entry(body)});
      want += Entry(body);
    }
    ASSERT_EQ(StoreMany(in, 50), (std::vector<uint16_t>(3, 0)));
  }
  Reload();
  const TTarvoOfflineMsgs m = Stored(u"rcpt");
  EXPECT_EQ(m.MsgCount, 30u);
  EXPECT_EQ(m.Data.ToBytes(), want);
}

INSTANTIATE_TEST_SUITE_P(Libs, BatchTest, ::testing::Values(TLibKind::kEmbedded, TLibKind::kPostgres),
                         [](const auto& info) { return test::LibName(info.param); });

}  // namespace
}  // namespace korvel
