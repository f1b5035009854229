// The exports of both user base libraries through one set of tests: every
// export must answer the same result codes and keep the same data, whichever
// store the server loads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TLibKind;
using test::W;

// Runs every test once per library kind; each run gets a fresh store from Prepare and a loaded
// base, so tests never see one another's accounts.
class BothLibsTest : public ::testing::TestWithParam<TLibKind> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(base_.Prepare(why)) << why;
    // 1 is the code a first load of a fresh store must give; a second load without a Free gives 2,
    // as LoadingTwiceKeepsTheFirstBase checks.
    ASSERT_EQ(base_.Load(), 1);
  }

  test::TBaseLib& L() { return base_.lib(); }
  // The whole store read again by a fresh load: what was confirmed is kept.
  void Reload() {
    // Free must come first; without it Load would keep the base already in memory and prove
    // nothing about what was stored.
    base_.Free();
    ASSERT_EQ(base_.Load(), 1);
  }
  uint16_t Add(const TTarvoUser& u) {
    // Preset to 77 so that an export that never writes its result fails the comparison instead of
    // passing on a leftover value.
    uint16_t res = 77;
    L().AddAccount(&u, &res);
    return res;
  }
  uint16_t Add(std::u16string_view name) { return Add(MakeUser(name)); }
  // The result code is ignored here; a failing call leaves n at 0.
  uint32_t Count() {
    uint32_t n = 0;
    uint16_t res = 77;
    L().GetAccountsCount(&n, &res);
    return n;
  }
  // The accounts a search finds, in order, following its cursor as the
  // server does.
  std::vector<std::u16string> Search(const TSearchRequest& req, uint32_t* total = nullptr) {
    std::vector<std::u16string> hits;
    uint32_t cursor = 0, t = 0, returned = 0;
    TSearchReply reply;
    // SearchUsers advances the cursor itself and returns false after the last hit; the cap of 100
    // stops a library that never returns false from looping forever.
    for (int i = 0; i < 100 && L().SearchUsers(&cursor, &t, &reply, &req, &returned); ++i) {
      hits.emplace_back(reply.Account.view());
    }
    if (total != nullptr) *total = t;
    return hits;
  }

  test::TBaseUnderTest base_{GetParam()};
};

// One export call with the result code it must give; the call writes into the pointer it receives.
struct TCase {
  const char* what;
  std::function<void(uint16_t*)> call;
  uint16_t want;
};

TEST_P(BothLibsTest, ResultCodes) {
  ASSERT_EQ(Add(u"Alice"), 0);
  TTarvoUserCL cl;
  cl.AccountName = W(u"alice");
  TTarvoOfflineMsgs msgs;
  msgs.AccountName = W(u"alice");
  uint16_t res;
  // These three calls create alice's contact list, stored messages and authorisation requests, so
  // the later "found" and "delete" cases have records to act on; their results are not checked.
  L().UpdAccountCL(u"alice", &cl, &res);
  L().UpdAccountOffMsgs(u"alice", &msgs, &res);
  L().UpdAccountOffAuth(u"alice", &msgs, &res);

  TTarvoAuth auth;
  // user serves both as the output of GetAccountData and as the input of UpdAccountData; its name
  // "x" differs from alice's, which shows that an update is found by the name argument.
  TTarvoUser user = MakeUser(u"x");
  TTarvoUser no_name = MakeUser(u"");
  TTarvoUser no_hash = MakeUser(u"newbie", u"");
  TTarvoUser alice_upper = MakeUser(u"ALICE");
  TTarvoUser carol = MakeUser(u"carol");
  TTarvoUserCL empty_cl;
  TTarvoOfflineMsgs empty_msgs;
  TBanInfo ban;
  TUserAvatar avatar;
  // A well-formed hash; "../x" below is refused on save with 3 and not found on read with 4.
  avatar.Hash = W(u"00112233445566778899AABBCCDDEEFF");
  avatar.Data = W(u"pic");
  TUserAvatar bad_avatar;
  bad_avatar.Hash = W(u"../x");
  uint32_t count = 0;
  auto& l = L();
  // The cases run in order and depend on one another: carol is added before she is banned or
  // deleted, the avatar is read before and after it is saved, and the deletes come last.
  const TCase cases[] = {
      {"auth found, any case", [&](uint16_t* r) { l.GetAccountAuth(u"ALICE", &auth, r); }, 0},
      {"auth missing", [&](uint16_t* r) { l.GetAccountAuth(u"bob", &auth, r); }, 4},
      {"data found", [&](uint16_t* r) { l.GetAccountData(u"alice", &user, r); }, 0},
      {"data missing", [&](uint16_t* r) { l.GetAccountData(u"bob", &user, r); }, 4},
      {"update found", [&](uint16_t* r) { l.UpdAccountData(u"Alice", &user, r); }, 0},
      {"update missing", [&](uint16_t* r) { l.UpdAccountData(u"bob", &user, r); }, 4},
      {"cl found", [&](uint16_t* r) { l.GetAccountCL(u"alice", &cl, r); }, 0},
      {"cl missing", [&](uint16_t* r) { l.GetAccountCL(u"bob", &cl, r); }, 4},
      {"cl update found", [&](uint16_t* r) { l.UpdAccountCL(u"ALICE", &empty_cl, r); }, 0},
      {"cl add, no name", [&](uint16_t* r) { l.UpdAccountCL(u"bob", &empty_cl, r); }, 6},
      {"msgs found", [&](uint16_t* r) { l.GetAccountOffMsgs(u"alice", &msgs, r); }, 0},
      {"msgs missing", [&](uint16_t* r) { l.GetAccountOffMsgs(u"bob", &msgs, r); }, 4},
      {"msgs add, no name", [&](uint16_t* r) { l.UpdAccountOffMsgs(u"bob", &empty_msgs, r); }, 6},
      {"auths found", [&](uint16_t* r) { l.GetAccountOffAuth(u"alice", &msgs, r); }, 0},
      {"auths missing", [&](uint16_t* r) { l.GetAccountOffAuth(u"bob", &msgs, r); }, 4},
      {"auths add, no name", [&](uint16_t* r) { l.UpdAccountOffAuth(u"bob", &empty_msgs, r); }, 6},
      {"add, empty name", [&](uint16_t* r) { l.AddAccount(&no_name, r); }, 6},
      {"add, empty hash", [&](uint16_t* r) { l.AddAccount(&no_hash, r); }, 6},
      {"add, exists", [&](uint16_t* r) { l.AddAccount(&alice_upper, r); }, 5},
      {"add", [&](uint16_t* r) { l.AddAccount(&carol, r); }, 0},
      {"ban found", [&](uint16_t* r) { l.BanAccount(u"carol", &ban, r); }, 0},
      {"ban missing", [&](uint16_t* r) { l.BanAccount(u"bob", &ban, r); }, 4},
      {"status found", [&](uint16_t* r) { l.UpdAccountStatus(u"carol", 0, r); }, 0},
      {"status missing", [&](uint16_t* r) { l.UpdAccountStatus(u"bob", 0, r); }, 4},
      {"count", [&](uint16_t* r) { l.GetAccountsCount(&count, r); }, 0},
      {"avatar missing", [&](uint16_t* r) { l.GetUserAvatar(&avatar, r); }, 4},
      {"avatar stored", [&](uint16_t* r) { l.SaveUserAvatar(&avatar, r); }, 0},
      {"avatar found", [&](uint16_t* r) { l.GetUserAvatar(&avatar, r); }, 0},
      {"avatar bad hash stored", [&](uint16_t* r) { l.SaveUserAvatar(&bad_avatar, r); }, 3},
      {"avatar bad hash read", [&](uint16_t* r) { l.GetUserAvatar(&bad_avatar, r); }, 4},
      {"cl delete missing", [&](uint16_t* r) { l.DelAccountCL(u"bob", r); }, 4},
      {"msgs delete missing", [&](uint16_t* r) { l.DelAccountOffMsgs(u"bob", r); }, 4},
      {"auths delete missing", [&](uint16_t* r) { l.DelAccountOffAuth(u"bob", r); }, 4},
      {"cl delete", [&](uint16_t* r) { l.DelAccountCL(u"ALICE", r); }, 0},
      {"msgs delete", [&](uint16_t* r) { l.DelAccountOffMsgs(u"alice", r); }, 0},
      {"auths delete", [&](uint16_t* r) { l.DelAccountOffAuth(u"alice", r); }, 0},
      {"delete", [&](uint16_t* r) { l.DelAccount(u"Carol", r); }, 0},
      {"delete missing", [&](uint16_t* r) { l.DelAccount(u"carol", r); }, 4},
  };
  for (const TCase& c : cases) {
    // Reset for every case so that one case's result cannot carry over to the next.
    uint16_t r = 77;
    c.call(&r);
    EXPECT_EQ(r, c.want) << c.what;
  }
  // count was taken while alice and carol both existed; by the end carol has been deleted, so a
  // fresh count is 1.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Count(), 1u);
}

TEST_P(BothLibsTest, LoadingTwiceKeepsTheFirstBase) {
  ASSERT_EQ(Add(u"alice"), 0);
  // The second load reports 2 and leaves the first base in place, as the unchanged count shows.
  EXPECT_EQ(base_.Load(), 2);
  EXPECT_EQ(Count(), 1u);
}

// Every field of an account, a contact list with every byte value, stored
// messages and authorisation requests, and their changes survive a reload.
TEST_P(BothLibsTest, EverythingConfirmedIsThereAfterAReload) {
  // The record is given every field the test can check, so that a reload which drops a field shows
  // up as a mismatch.
  TTarvoUser u = MakeUser(u"Alice", u"h4sh");
  u.RegDate = 45000.25;
  u.City = W(u"Zürich");
  u.Nick = W(u"Al");
  u.Interests = W(u"chess, go");
  u.BirthDate = 30000;
  u.CountryCode = 49;
  ASSERT_EQ(Add(u), 0);
  ASSERT_EQ(Add(u"bob"), 0);
  std::string all_bytes;
  // The contact list holds every byte value from 0 to 255, which checks that binary data passes
  // through the wide-string fields unchanged.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  TTarvoUserCL cl;
  cl.AccountName = W(u"alice");
  cl.CLData = TWideStr::FromBytes(all_bytes);
  cl.GenCLStamp = TWideStr::FromBytes("stamp");
  cl.GenCLChanged = 1;
  uint16_t res = 77;
  L().UpdAccountCL(u"alice", &cl, &res);
  ASSERT_EQ(res, 0);
  TTarvoOfflineMsgs m;
  m.AccountName = W(u"alice");
  m.MsgCount = 2;
  // Embedded NULs at both ends must survive; the length of 5 keeps the std::string from stopping
  // at the first NUL.
  m.Data = TWideStr::FromBytes(std::string("\0two\0", 5));
  L().UpdAccountOffMsgs(u"alice", &m, &res);
  ASSERT_EQ(res, 0);
  m.MsgCount = 1;
  // The record is added under its own AccountName, alice, and not under the argument, as
  // GetAccountOffAuth on "alice" below returns count 1.
  L().UpdAccountOffAuth(u"bob", &m, &res);  // absent: added under "alice"
  ASSERT_EQ(res, 0);
  TBanInfo ban;
  ban.Banned = 1;
  ban.BanDate = 45001.5;
  ban.BanReason = W(u"spam");
  // Names match case-insensitively, so "BOB" bans bob.
  L().BanAccount(u"BOB", &ban, &res);
  ASSERT_EQ(res, 0);
  TTarvoUser changed = MakeUser(u"mallory", u"newhash");
  changed.Nick = W(u"Ally");
  // The whole record is replaced except the name: after the reload alice has the new nick and
  // hash, City is empty, and no "mallory" exists.
  L().UpdAccountData(u"ALICE", &changed, &res);
  ASSERT_EQ(res, 0);

  Reload();
  TTarvoUser back;
  L().GetAccountData(u"alice", &back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(back.AccountName.view(), u"alice");
  EXPECT_EQ(back.Nick.view(), u"Ally");
  EXPECT_EQ(back.PasswordHash.view(), u"newhash");
  EXPECT_EQ(back.City.view(), u"");
  L().GetAccountData(u"mallory", &back, &res);
  EXPECT_EQ(res, 4);
  L().GetAccountData(u"bob", &back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(back.Banned, 1);
  EXPECT_EQ(back.BanDate, 45001.5);
  EXPECT_EQ(back.BanReason.view(), u"spam");
  TTarvoUserCL cl_back;
  L().GetAccountCL(u"ALICE", &cl_back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(cl_back.CLData.ToBytes(), all_bytes);
  EXPECT_EQ(cl_back.GenCLStamp.ToBytes(), "stamp");
  EXPECT_EQ(cl_back.GenCLChanged, 1);
  TTarvoOfflineMsgs m_back;
  L().GetAccountOffMsgs(u"alice", &m_back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(m_back.MsgCount, 2u);
  EXPECT_EQ(m_back.Data.ToBytes(), std::string("\0two\0", 5));
  L().GetAccountOffAuth(u"alice", &m_back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(m_back.MsgCount, 1u);
  // Two accounts: alice and bob, with no account made by the contact-list, message or
  // authorisation writes.
  EXPECT_EQ(Count(), 2u);
}

// The contact-list add rule can make a second entry under a name: the first
// is the one found, deleting it uncovers the second, and the account's
// delete takes the first only; all as it was before a reload.
TEST_P(BothLibsTest, ASecondEntryUnderANameIsKeptBehindTheFirst) {
  ASSERT_EQ(Add(u"alice"), 0);
  TTarvoUserCL first, second;
  first.AccountName = W(u"alice");
  first.CLData = TWideStr::FromBytes("first");
  second.AccountName = W(u"ALICE");
  second.CLData = TWideStr::FromBytes("second");
  uint16_t res = 77;
  L().UpdAccountCL(u"alice", &first, &res);
  ASSERT_EQ(res, 0);
  // No list is stored under "nobody", so the record is added under its own name "ALICE", giving
  // alice a second entry.
  L().UpdAccountCL(u"nobody", &second, &res);
  ASSERT_EQ(res, 0);
  Reload();
  TTarvoUserCL got;
  L().GetAccountCL(u"alice", &got, &res);
  EXPECT_EQ(got.CLData.ToBytes(), "first");
  // The account's delete removes only the first entry; the second is what the next lookup finds.
  L().DelAccount(u"alice", &res);
  ASSERT_EQ(res, 0);
  Reload();
  L().GetAccountCL(u"alice", &got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.CLData.ToBytes(), "second");
}

TEST_P(BothLibsTest, EnumeratesInOrderOfAdditionAcrossReloads) {
  // c, a, b are added, a is deleted and d is added, so the order by addition is c, b, d; updating
  // c must not move it to the end.
  for (const char16_t* n : {u"c", u"a", u"b"}) ASSERT_EQ(Add(n), 0);
  uint16_t res;
  L().DelAccount(u"a", &res);
  ASSERT_EQ(Add(u"d"), 0);
  TTarvoUser upd = MakeUser(u"c", u"h2");
  L().UpdAccountData(u"c", &upd, &res);  // keeps its place
  Reload();
  std::u16string forward, reverse;
  uint32_t i = 0;
  TTarvoUser* p = nullptr;
  while (i < 10 && L().EnumAccounts(&i, &p, false)) forward += p->AccountName.view();
  EXPECT_EQ(forward, u"cbd");
  i = 0;
  while (i < 10 && L().EnumAccounts(&i, &p, true)) reverse += p->AccountName.view();
  EXPECT_EQ(reverse, u"dbc");
}

// Login bookkeeping may be written later than other changes (the
// PostgreSQL library batches it), but a clean stop keeps it, and a later
// change of the whole record is never overtaken by an older login.
TEST_P(BothLibsTest, LoginBookkeepingIsKeptAndNeverOvertakesALaterChange) {
  ASSERT_EQ(Add(u"alice"), 0);
  TTarvoUser u;
  uint16_t res = 77;
  L().GetAccountData(u"alice", &u, &res);
  // Three updates that change only login fields, followed by a nick change and one more login
  // update; both the nick and the last LoginCount of 4 must come back after the reload.
  for (uint64_t n = 1; n <= 3; ++n) {
    u.LoginCount = n;
    u.LastIP = W(u"127.0.0.9");
    L().UpdAccountData(u"alice", &u, &res);
    ASSERT_EQ(res, 0);
  }
  u.Nick = W(u"changed");
  L().UpdAccountData(u"alice", &u, &res);
  ASSERT_EQ(res, 0);
  u.LoginCount = 4;
  L().UpdAccountData(u"alice", &u, &res);
  ASSERT_EQ(res, 0);
  TTarvoUser got;
  L().GetAccountData(u"alice", &got, &res);
  EXPECT_EQ(got.LoginCount, 4u);  // at once in memory
  Reload();
  L().GetAccountData(u"alice", &got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.Nick.view(), u"changed");
  EXPECT_EQ(got.LoginCount, 4u);
  EXPECT_EQ(got.LastIP.view(), u"127.0.0.9");
}

TEST_P(BothLibsTest, StatusIsNotStored) {
  ASSERT_EQ(Add(u"alice"), 0);
  uint16_t res;
  L().UpdAccountStatus(u"alice", 0, &res);
  ASSERT_EQ(res, 0);
  TTarvoUser u;
  L().GetAccountData(u"alice", &u, &res);
  // Status set through UpdAccountStatus is visible in memory at once, but after a reload every
  // account reads kStatusOffline.
  EXPECT_EQ(u.Status, 0u);
  Reload();
  L().GetAccountData(u"alice", &u, &res);
  EXPECT_EQ(u.Status, kStatusOffline);
}

// A picture goes when its last holder lets it go, not before.
TEST_P(BothLibsTest, AvatarsAreSharedAndDeletedWithTheirLastHolder) {
  const std::u16string hash = u"00112233445566778899AABBCCDDEEFF";
  std::string digest;
  // digest holds the 16 bytes whose uppercase hex spelling is hash, so both accounts hold this
  // picture.
  for (int i = 0; i < 16; ++i) digest.push_back(static_cast<char>(i * 0x11));
  for (const char16_t* n : {u"a", u"b"}) {
    TTarvoUser u = MakeUser(n);
    u.AvatarHash = TWideStr::FromBytes(digest);
    ASSERT_EQ(Add(u), 0);
  }
  TUserAvatar av;
  av.Hash = W(hash);
  av.Data = TWideStr::FromBytes(std::string("\x89PNG\0\xff", 6));
  uint16_t res = 77;
  L().SaveUserAvatar(&av, &res);
  ASSERT_EQ(res, 0);
  TUserAvatar del;
  del.Hash = W(hash);
  del.Delete = 1;
  // The first delete request leaves the picture readable even after a reload; once b's account is
  // gone, the same request removes it and the read gives 4.
  L().SaveUserAvatar(&del, &res);  // "b" still holds it
  ASSERT_EQ(res, 0);
  Reload();
  TUserAvatar got;
  got.Hash = W(hash);
  L().GetUserAvatar(&got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.Data.ToBytes(), std::string("\x89PNG\0\xff", 6));
  L().DelAccount(u"b", &res);
  L().SaveUserAvatar(&del, &res);
  ASSERT_EQ(res, 0);
  L().GetUserAvatar(&got, &res);
  EXPECT_EQ(res, 4);
}

TEST_P(BothLibsTest, SearchPagesAtThirtyAndHidesTheHidden) {
  // 35 matching accounts, one of them hidden from online searches, checks both the page size and
  // the hiding.
  for (int i = 0; i < 35; ++i) {
    TTarvoUser u = MakeUser(u"user" + Utf8ToUtf16(std::to_string(i)));
    u.City = W(u"Oslo");
    u.Status = 0;
    u.HideOnlineInSearch = i == 3 ? 1 : 0;
    ASSERT_EQ(Add(u), 0);
  }
  TSearchRequest req;
  req.City = W(u"OSLO");
  uint32_t total = 0;
  // The city matches case-insensitively; one search returns the first page of 30 hits, while total
  // counts all 35.
  EXPECT_EQ(Search(req, &total).size(), 30u);
  EXPECT_EQ(total, 35u);
  req.OnlineOnly = 1;
  const auto online = Search(req, &total);
  EXPECT_EQ(total, 34u);
  EXPECT_EQ(online.front(), u"user0");
  // user3 is hidden, so it is left out of the total (34) and the fourth online hit is user4.
  EXPECT_EQ(online[3], u"user4");
}

// Texts that SQL would treat specially must match exactly what the
// embedded base matches: equality ignoring case for names and details,
// containment for interests; never a pattern, never an escape.
TEST_P(BothLibsTest, BadInputIsMatchedLiterally) {
  // The explicit lengths keep the NULs inside the strings; otherwise they would end at the NUL.
  const std::u16string nul_name(u"nul\0x", 5);
  const std::u16string nul_nick(u"n\0ck", 4);
  const struct {
    std::u16string name, nick, interests;
  } accounts[] = {
      {u"o'hara", u"it's", u"50% off"},
      {u"back\\slash", u"a\\b", u"c:\\dir"},
      {u"percent%", u"100%", u"a_b"},
      {u"under_score", u"a_b", u"axb"},
      {u"decoy", u"axb", u"100"},
      {u"\"; drop table krv_accounts; --", u"'--", u"'); --"},
      {nul_name, nul_nick, u"x"},
  };
  for (const auto& a : accounts) {
    TTarvoUser u = MakeUser(a.name);
    u.Nick = W(a.nick);
    u.Interests = W(a.interests);
    ASSERT_EQ(Add(u), 0) << Utf16ToUtf8(a.name);
  }
  // The reload makes every lookup below go through what the store kept, not only through memory.
  Reload();
  ASSERT_EQ(Count(), 7u);
  TTarvoUser got;
  uint16_t res = 77;
  for (const char16_t* n : {u"O'HARA", u"BACK\\SLASH", u"Percent%", u"UNDER_SCORE",
                            u"\"; DROP TABLE krv_accounts; --"}) {
    L().GetAccountData(n, &got, &res);
    EXPECT_EQ(res, 0) << Utf16ToUtf8(n);
  }
  // None of these names exists: they are escaped, wildcard, prefix or near-miss forms, and "nul"
  // is the part before the NUL, so any pattern matching or truncation would wrongly find an
  // account.
  for (const char16_t* n : {u"o''hara", u"back\\\\slash", u"percent", u"under%", u"under-score",
                            u"nul"}) {
    L().GetAccountData(n, &got, &res);
    EXPECT_EQ(res, 4) << Utf16ToUtf8(n);
  }
  // The name with a NUL cannot be named through the interface, but it is
  // kept whole.
  uint32_t i = 0;
  TTarvoUser* p = nullptr;
  bool found_nul = false;
  while (i < 10 && L().EnumAccounts(&i, &p, false)) found_nul |= p->AccountName.view() == nul_name;
  EXPECT_TRUE(found_nul);

  const struct {
    std::u16string nick, interests;
    std::vector<std::u16string> want;
  } searches[] = {
      {u"A_B", u"", {u"under_score"}},
      {u"a%", u"", {}},
      {u"100%", u"", {u"percent%"}},
      {u"IT'S", u"", {u"o'hara"}},
      {u"a\\b", u"", {u"back\\slash"}},
      {u"'--", u"", {u"\"; drop table krv_accounts; --"}},
      {nul_nick, u"", {nul_name}},
      {u"", u"%", {u"o'hara"}},
      {u"", u"_", {u"percent%"}},
      {u"", u"\\", {u"back\\slash"}},
      {u"", u"');", {u"\"; drop table krv_accounts; --"}},
  };
  for (const auto& s : searches) {
    TSearchRequest req;
    req.Nick = W(s.nick);
    req.Interests = W(s.interests);
    EXPECT_EQ(Search(req), s.want) << Utf16ToUtf8(s.nick) << " / " << Utf16ToUtf8(s.interests);
  }
}

// The PostgreSQL library runs twice, once with each working-set setting, so both loading modes
// must pass every test here.
INSTANTIATE_TEST_SUITE_P(Libs, BothLibsTest,
                         ::testing::Values(TLibKind::kEmbedded, TLibKind::kPostgres,
                                           TLibKind::kPostgresFirstUse),
                         [](const auto& info) { return test::LibName(info.param); });

}  // namespace
}  // namespace korvel
