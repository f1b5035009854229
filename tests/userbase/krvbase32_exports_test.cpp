// The library's exports against their result codes, called as the server
// calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/u_base_api.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "tests/userbase/userbase_test_util.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TScratchDir;
using test::W;

// Loads a base in a scratch directory and frees it at the end.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Load(), 1); }
  void TearDown() override { FreeUserBase(); }

  uint16_t Load() {
    uint16_t res = 77;
    const std::u16string dir = Utf8ToUtf16(dir_.path());
    LoadUserBase(dir.c_str(), &res);
    return res;
  }
  static uint16_t Add(std::u16string_view name) {
    const TTarvoUser u = MakeUser(name);
    uint16_t res = 77;
    AddAccount(&u, &res);
    return res;
  }
  static uint32_t Count() {
    uint32_t n = 0;
    uint16_t res = 77;
    GetAccountsCount(&n, &res);
    return n;
  }

  TScratchDir dir_;
};

struct TCase {
  const char* what;
  std::function<void(uint16_t*)> call;
  uint16_t want;
};

// With a base holding "alice" and her three stored entries.
TEST_F(ExportsTest, ResultCodes) {
  ASSERT_EQ(Add(u"Alice"), 0);
  TTarvoUserCL cl;
  cl.AccountName = W(u"alice");
  TTarvoOfflineMsgs msgs;
  msgs.AccountName = W(u"alice");
  uint16_t res;
  UpdAccountCL(u"alice", &cl, &res);
  UpdAccountOffMsgs(u"alice", &msgs, &res);
  UpdAccountOffAuth(u"alice", &msgs, &res);

  TTarvoAuth auth;
  TTarvoUser user = MakeUser(u"x");
  TTarvoUser no_name = MakeUser(u"");
  TTarvoUser no_hash = MakeUser(u"newbie", u"");
  TTarvoUser alice_upper = MakeUser(u"ALICE");
  TTarvoUser carol = MakeUser(u"carol");
  TTarvoUserCL empty_cl;
  TTarvoOfflineMsgs empty_msgs;
  TBanInfo ban;
  TUserAvatar avatar;
  avatar.Hash = W(u"00112233445566778899AABBCCDDEEFF");
  uint32_t count = 0;

  const TCase cases[] = {
      {"auth found, any case", [&](uint16_t* r) { GetAccountAuth(u"ALICE", &auth, r); }, 0},
      {"auth missing", [&](uint16_t* r) { GetAccountAuth(u"bob", &auth, r); }, 4},
      {"data found", [&](uint16_t* r) { GetAccountData(u"alice", &user, r); }, 0},
      {"data missing", [&](uint16_t* r) { GetAccountData(u"bob", &user, r); }, 4},
      {"update found", [&](uint16_t* r) { UpdAccountData(u"Alice", &user, r); }, 0},
      {"update missing", [&](uint16_t* r) { UpdAccountData(u"bob", &user, r); }, 4},
      {"cl found", [&](uint16_t* r) { GetAccountCL(u"alice", &cl, r); }, 0},
      {"cl missing", [&](uint16_t* r) { GetAccountCL(u"bob", &cl, r); }, 4},
      {"cl update found", [&](uint16_t* r) { UpdAccountCL(u"ALICE", &empty_cl, r); }, 0},
      {"cl add, no name", [&](uint16_t* r) { UpdAccountCL(u"bob", &empty_cl, r); }, 6},
      {"msgs found", [&](uint16_t* r) { GetAccountOffMsgs(u"alice", &msgs, r); }, 0},
      {"msgs missing", [&](uint16_t* r) { GetAccountOffMsgs(u"bob", &msgs, r); }, 4},
      {"msgs add, no name", [&](uint16_t* r) { UpdAccountOffMsgs(u"bob", &empty_msgs, r); }, 6},
      {"auths found", [&](uint16_t* r) { GetAccountOffAuth(u"alice", &msgs, r); }, 0},
      {"auths missing", [&](uint16_t* r) { GetAccountOffAuth(u"bob", &msgs, r); }, 4},
      {"auths add, no name", [&](uint16_t* r) { UpdAccountOffAuth(u"bob", &empty_msgs, r); }, 6},
      {"add, empty name", [&](uint16_t* r) { AddAccount(&no_name, r); }, 6},
      {"add, empty hash", [&](uint16_t* r) { AddAccount(&no_hash, r); }, 6},
      {"add, exists", [&](uint16_t* r) { AddAccount(&alice_upper, r); }, 5},
      {"add", [&](uint16_t* r) { AddAccount(&carol, r); }, 0},
      {"ban found", [&](uint16_t* r) { BanAccount(u"carol", &ban, r); }, 0},
      {"ban missing", [&](uint16_t* r) { BanAccount(u"bob", &ban, r); }, 4},
      {"status found", [&](uint16_t* r) { UpdAccountStatus(u"carol", 0, r); }, 0},
      {"status missing", [&](uint16_t* r) { UpdAccountStatus(u"bob", 0, r); }, 4},
      {"count", [&](uint16_t* r) { GetAccountsCount(&count, r); }, 0},
      {"avatar missing", [&](uint16_t* r) { GetUserAvatar(&avatar, r); }, 4},
      {"avatar stored", [&](uint16_t* r) { SaveUserAvatar(&avatar, r); }, 0},
      {"cl delete missing", [&](uint16_t* r) { DelAccountCL(u"bob", r); }, 4},
      {"msgs delete missing", [&](uint16_t* r) { DelAccountOffMsgs(u"bob", r); }, 4},
      {"auths delete missing", [&](uint16_t* r) { DelAccountOffAuth(u"bob", r); }, 4},
      {"cl delete", [&](uint16_t* r) { DelAccountCL(u"ALICE", r); }, 0},
      {"msgs delete", [&](uint16_t* r) { DelAccountOffMsgs(u"alice", r); }, 0},
      {"auths delete", [&](uint16_t* r) { DelAccountOffAuth(u"alice", r); }, 0},
      {"delete", [&](uint16_t* r) { DelAccount(u"Carol", r); }, 0},
      {"delete missing", [&](uint16_t* r) { DelAccount(u"carol", r); }, 4},
  };
  for (const TCase& c : cases) {
    uint16_t r = 77;
    c.call(&r);
    EXPECT_EQ(r, c.want) << c.what;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ExportsTest, EverythingAnswersThreeWithoutABase) {
  FreeUserBase();
  TTarvoAuth auth;
  TTarvoUser user = MakeUser(u"alice");
  TTarvoUserCL cl;
  TTarvoOfflineMsgs msgs;
  TBanInfo ban;
  TUserAvatar avatar;
  uint32_t n = 0;
  const std::function<void(uint16_t*)> calls[] = {
      [&](uint16_t* r) { GetAccountAuth(u"alice", &auth, r); },
      [&](uint16_t* r) { GetAccountData(u"alice", &user, r); },
      [&](uint16_t* r) { UpdAccountData(u"alice", &user, r); },
      [&](uint16_t* r) { GetAccountCL(u"alice", &cl, r); },
      [&](uint16_t* r) { UpdAccountCL(u"alice", &cl, r); },
      [&](uint16_t* r) { DelAccountCL(u"alice", r); },
      [&](uint16_t* r) { GetAccountOffMsgs(u"alice", &msgs, r); },
      [&](uint16_t* r) { UpdAccountOffMsgs(u"alice", &msgs, r); },
      [&](uint16_t* r) { DelAccountOffMsgs(u"alice", r); },
      [&](uint16_t* r) { GetAccountOffAuth(u"alice", &msgs, r); },
      [&](uint16_t* r) { UpdAccountOffAuth(u"alice", &msgs, r); },
      [&](uint16_t* r) { DelAccountOffAuth(u"alice", r); },
      [&](uint16_t* r) { UpdAccountStatus(u"alice", 0, r); },
      [&](uint16_t* r) { AddAccount(&user, r); },
      [&](uint16_t* r) { DelAccount(u"alice", r); },
      [&](uint16_t* r) { BanAccount(u"alice", &ban, r); },
      [&](uint16_t* r) { GetAccountsCount(&n, r); },
      [&](uint16_t* r) { GetUserAvatar(&avatar, r); },
      [&](uint16_t* r) { SaveUserAvatar(&avatar, r); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    uint16_t r = 77;
    calls[i](&r);
    EXPECT_EQ(r, 3) << "call " << i;
  }
  uint32_t cursor = 0, total = 0, returned = 0, index = 0;
  TSearchReply reply;
  TSearchRequest request;
  EXPECT_FALSE(SearchUsers(&cursor, &total, &reply, &request, &returned));
  TTarvoUser* p = &user;
  EXPECT_FALSE(EnumAccounts(&index, &p, false));
  EXPECT_EQ(p, nullptr);
  TickUserBase();  // harmless without a base
}

TEST_F(ExportsTest, LoadingTwiceKeepsTheFirstBase) {
  ASSERT_EQ(Add(u"alice"), 0);
  TScratchDir other;
  const std::u16string dir = Utf8ToUtf16(other.path());
  uint16_t res = 77;
  LoadUserBase(dir.c_str(), &res);
  EXPECT_EQ(res, 2);
  EXPECT_EQ(Count(), 1u);
  EXPECT_FALSE(test::Exists(other / "tarvo_users.tvb"));
}

TEST_F(ExportsTest, NamesAreStoredLowerCaseAndFoundInAnyCase) {
  ASSERT_EQ(Add(u"MiXeD"), 0);
  TTarvoUser u;
  uint16_t res = 77;
  GetAccountData(u"MIXED", &u, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(u.AccountName.view(), u"mixed");
}

TEST_F(ExportsTest, UpdateKeepsTheKeyOfTheEntry) {
  ASSERT_EQ(Add(u"alice"), 0);
  TTarvoUser changed = MakeUser(u"mallory", u"newhash");
  changed.Nick = W(u"Al");
  uint16_t res = 77;
  UpdAccountData(u"ALICE", &changed, &res);
  ASSERT_EQ(res, 0);
  TTarvoUser u;
  GetAccountData(u"alice", &u, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(u.AccountName.view(), u"alice");
  EXPECT_EQ(u.Nick.view(), u"Al");
  EXPECT_EQ(u.PasswordHash.view(), u"newhash");
  GetAccountData(u"mallory", &u, &res);
  EXPECT_EQ(res, 4);
}

TEST_F(ExportsTest, AuthCopiesTheLoginFieldsAndResetsTheRedirects) {
  TTarvoUser u = MakeUser(u"alice", u"h4sh");
  u.SecureEmail = W(u"a@example.org");
  u.Banned = 1;
  uint16_t res = 77;
  AddAccount(&u, &res);
  TTarvoAuth auth;
  auth.RedirectOnLogin = 1;
  auth.LoginRedirectHost = W(u"elsewhere");
  auth.LoginRedirectPort = 7;
  auth.Cookie = W(u"c");
  GetAccountAuth(u"Alice", &auth, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(auth.AccountName.view(), u"alice");
  EXPECT_EQ(auth.PasswordHash.view(), u"h4sh");
  EXPECT_EQ(auth.SecureEmail.view(), u"a@example.org");
  EXPECT_EQ(auth.Banned, 1);
  EXPECT_EQ(auth.RedirectOnLogin, 0);
  EXPECT_TRUE(auth.LoginRedirectHost.empty());
  EXPECT_EQ(auth.LoginRedirectPort, 0u);
  EXPECT_TRUE(auth.Cookie.empty());

  TTarvoAuth untouched;
  untouched.Cookie = W(u"keep");
  GetAccountAuth(u"nobody", &untouched, &res);
  EXPECT_EQ(res, 4);
  EXPECT_EQ(untouched.Cookie.view(), u"keep");
}

TEST_F(ExportsTest, StoredEntriesAreAddedUnderTheirOwnNameAndReplacedUnderTheKey) {
  TTarvoUserCL cl;
  cl.AccountName = W(u"Bob");
  cl.CLData = TWideStr::FromBytes(std::string("\x00\xff\x80 list", 9));
  cl.ClearCLOnLogin = 1;
  uint16_t res = 77;
  UpdAccountCL(u"someone-else", &cl, &res);
  ASSERT_EQ(res, 0);
  TTarvoUserCL got;
  GetAccountCL(u"BOB", &got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.AccountName.view(), u"bob");
  EXPECT_EQ(got.CLData.ToBytes(), std::string("\x00\xff\x80 list", 9));
  EXPECT_EQ(got.ClearCLOnLogin, 1);

  TTarvoOfflineMsgs m;
  m.AccountName = W(u"whatever");
  m.MsgCount = 3;
  m.Data = TWideStr::FromBytes("abc");
  UpdAccountOffAuth(u"bob", &m, &res);  // absent: added as "whatever"
  ASSERT_EQ(res, 0);
  UpdAccountOffAuth(u"WHATEVER", &m, &res);  // present: replaced, keeps the key
  ASSERT_EQ(res, 0);
  TTarvoOfflineMsgs back;
  GetAccountOffAuth(u"whatever", &back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(back.MsgCount, 3u);
  EXPECT_EQ(back.Data.ToBytes(), "abc");
  GetAccountOffMsgs(u"whatever", &back, &res);
  EXPECT_EQ(res, 4);  // the other table is separate
}

TEST_F(ExportsTest, DeletingAnAccountRemovesItsStoredEntries) {
  ASSERT_EQ(Add(u"alice"), 0);
  ASSERT_EQ(Add(u"bob"), 0);
  uint16_t res;
  for (const char16_t* name : {u"alice", u"bob"}) {
    TTarvoUserCL cl;
    cl.AccountName = W(name);
    TTarvoOfflineMsgs m;
    m.AccountName = W(name);
    UpdAccountCL(name, &cl, &res);
    UpdAccountOffMsgs(name, &m, &res);
    UpdAccountOffAuth(name, &m, &res);
  }
  DelAccount(u"ALICE", &res);
  ASSERT_EQ(res, 0);
  TTarvoUserCL cl;
  TTarvoOfflineMsgs m;
  GetAccountCL(u"alice", &cl, &res);
  EXPECT_EQ(res, 4);
  GetAccountOffMsgs(u"alice", &m, &res);
  EXPECT_EQ(res, 4);
  GetAccountOffAuth(u"alice", &m, &res);
  EXPECT_EQ(res, 4);
  GetAccountCL(u"bob", &cl, &res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ExportsTest, BanSetsTheThreeBanFields) {
  ASSERT_EQ(Add(u"alice"), 0);
  TBanInfo ban;
  ban.Banned = 1;
  ban.BanDate = 45000.5;
  ban.BanReason = W(u"spam");
  uint16_t res = 77;
  BanAccount(u"alice", &ban, &res);
  ASSERT_EQ(res, 0);
  TTarvoUser u;
  GetAccountData(u"alice", &u, &res);
  EXPECT_EQ(u.Banned, 1);
  EXPECT_EQ(u.BanDate, 45000.5);
  EXPECT_EQ(u.BanReason.view(), u"spam");
}

TEST_F(ExportsTest, StatusIsNotStoredAndDoesNotDirtyTheTable) {
  ASSERT_EQ(Add(u"alice"), 0);
  FreeUserBase();  // writes the tables
  const std::string path = dir_ / "tarvo_users.tvb";
  const std::string image = test::ReadFile(path);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_EQ(Load(), 1);
  TTarvoUser u;
  uint16_t res = 77;
  GetAccountData(u"alice", &u, &res);
  EXPECT_EQ(u.Status, kStatusOffline);
  UpdAccountStatus(u"alice", 0, &res);
  ASSERT_EQ(res, 0);
  GetAccountData(u"alice", &u, &res);
  EXPECT_EQ(u.Status, 0u);
  FreeUserBase();

  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(test::ReadFile(path), image);
  ASSERT_EQ(Load(), 1);
  GetAccountData(u"alice", &u, &res);
  EXPECT_EQ(u.Status, kStatusOffline);
}

TEST_F(ExportsTest, EnumeratesForwardAndReverseWithTheBasesOwnRecords) {
  for (const char16_t* n : {u"a", u"b", u"c"}) ASSERT_EQ(Add(n), 0);
  std::u16string forward, reverse;
  uint32_t i = 0;
  TTarvoUser* p = nullptr;
  while (EnumAccounts(&i, &p, false)) forward += p->AccountName.view();
  EXPECT_EQ(forward, u"abc");
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(p, nullptr);
  i = 0;
  while (EnumAccounts(&i, &p, true)) reverse += p->AccountName.view();
  EXPECT_EQ(reverse, u"cba");

  // No copy: a status set through the interface shows in the record.
  i = 1;
  ASSERT_TRUE(EnumAccounts(&i, &p, false));
  uint16_t res;
  UpdAccountStatus(u"B", 5, &res);
  EXPECT_EQ(p->Status, 5u);

  // Positions close up after a delete.
  DelAccount(u"b", &res);
  i = 1;
  ASSERT_TRUE(EnumAccounts(&i, &p, false));
  EXPECT_EQ(p->AccountName.view(), u"c");
  EXPECT_FALSE(EnumAccounts(&i, &p, false));
}

TEST_F(ExportsTest, ReloadsAfterFreeWithEverythingSaved) {
  TTarvoUser u = MakeUser(u"alice");
  u.RegDate = 45000.25;
  u.City = W(u"Zürich");
  uint16_t res;
  AddAccount(&u, &res);
  TTarvoUserCL cl;
  cl.AccountName = W(u"alice");
  cl.CLData = TWideStr::FromBytes("cl-bytes");
  UpdAccountCL(u"alice", &cl, &res);
  FreeUserBase();
  ASSERT_EQ(Load(), 1);
  TTarvoUser back;
  GetAccountData(u"alice", &back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(back.City.view(), u"Zürich");
  EXPECT_EQ(back.RegDate, 45000.25);
  TTarvoUserCL cl_back;
  GetAccountCL(u"alice", &cl_back, &res);
  EXPECT_EQ(cl_back.CLData.ToBytes(), "cl-bytes");
}

// The optional replay report: a clean stop leaves nothing to replay; a
// journal left by a process that died is replayed and named.
TEST_F(ExportsTest, ReplayReport) {
  char16_t text[128];
  uint32_t records = 77;
  bool cut = true;
  EXPECT_TRUE(GetReplayReport(&records, &cut, text, 128));
  EXPECT_EQ(records, 0u);
  EXPECT_FALSE(cut);
  EXPECT_EQ(std::u16string_view(text), u"");
  ASSERT_EQ(Add(u"alice"), 0);
  ASSERT_EQ(Add(u"bob"), 0);
  // As if the process had died: the journal is copied before the clean stop
  // saves the tables and removes it.
  std::string journal;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().extension() == ".tvj") journal = e.path().filename().string();
  }
  ASSERT_FALSE(journal.empty());
  const std::string bytes = test::ReadFile(dir_ / journal);
  FreeUserBase();
  EXPECT_FALSE(GetReplayReport(&records, &cut, text, 128)) << "no base loaded";
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
  test::WriteFile(dir_ / journal, bytes);
  ASSERT_EQ(Load(), 1);
  EXPECT_EQ(Count(), 2u);
  EXPECT_TRUE(GetReplayReport(&records, &cut, text, 128));
  EXPECT_EQ(records, 2u);
  EXPECT_FALSE(cut);
  EXPECT_EQ(Utf16ToUtf8(text), journal + " (2 records)");
  EXPECT_TRUE(GetReplayReport(nullptr, nullptr, text, 6));
  EXPECT_EQ(std::u16string_view(text), u"tarvo") << "cut to the buffer";
}

// The optional exports: the journal sync mode and the save status. A clean
// stop leaves no journal behind.
TEST_F(ExportsTest, JournalSyncAndSaveStatus) {
  char16_t text[64];
  uint32_t failures = 77;
  EXPECT_TRUE(GetSaveStatus(&failures, text, 64));
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(std::u16string_view(text), u"");
  EXPECT_TRUE(GetSaveStatus(nullptr, nullptr, 0));

  for (bool each : {true, false}) {
    SetJournalSync(each);
    ASSERT_EQ(Add(each ? u"synced" : u"later"), 0);
  }
  FreeUserBase();
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("journal"), std::string::npos) << e.path();
  }
  // Without a base: false and a reason, cut to the buffer.
  failures = 77;
  EXPECT_FALSE(GetSaveStatus(&failures, text, 64));
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(std::u16string_view(text), u"no user base loaded");
  EXPECT_FALSE(GetSaveStatus(nullptr, text, 3));
  EXPECT_EQ(std::u16string_view(text), u"no");

  // The mode is kept for the next base.
  SetJournalSync(true);
  ASSERT_EQ(Load(), 1);
  EXPECT_EQ(Count(), 2u);
  ASSERT_EQ(Add(u"third"), 0);
  SetJournalSync(false);
}

TEST(ExportsNoFixture, ANullDirectoryMeansTheProgramDirectory) {
  const std::string dir = ProgramDir();
  uint16_t res = 77;
  LoadUserBase(nullptr, &res);
  EXPECT_EQ(res, 1);
  EXPECT_TRUE(test::Exists(dir + "tarvo_users.tvb"));
  EXPECT_TRUE(test::Exists(dir + "Avatars"));
  FreeUserBase();
  for (const char* f :
       {"tarvo_users.tvb", "tarvo_cls.tvb", "tarvo_offmsgs.tvb", "tarvo_offauth.tvb"}) {
    std::filesystem::remove(dir + f);
    std::filesystem::remove(dir + f + ".old");
  }
  std::filesystem::remove(dir + "Avatars");
}

}  // namespace
}  // namespace korvel
