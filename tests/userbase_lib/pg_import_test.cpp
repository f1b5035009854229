// korvel-pg imports a base the embedded library made, refuses a second
// import and a base with unsaved changes, and prints the schema version.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"
#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::TBaseUnderTest;
using test::TLibKind;
using test::W;

// Two bases per test: the embedded one is loaded here and filled by the test, while the PostgreSQL
// one is only prepared and stays unloaded until the test reads back what the tool wrote into its
// database.
class PgImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(embedded_.Prepare(why)) << why;
    ASSERT_TRUE(pg_.Prepare(why)) << why;
    ASSERT_EQ(embedded_.Load(), 1);
  }
  // Runs the korvel-pg tool against pg_'s database and returns its exit code and output; the
  // connection string is wrapped in single quotes so that the shell passes it as one argument.
  std::pair<int, std::string> Tool(const std::string& args) {
    const std::string conninfo = TBaseUnderTest::Postgres().ConnInfo(pg_.database());
    return RunProgram(std::string(KORVEL_PG_TOOL) + " --conninfo '" + conninfo + "' " + args);
  }

  TBaseUnderTest embedded_{TLibKind::kEmbedded};
  TBaseUnderTest pg_{TLibKind::kPostgres};
};

TEST_F(PgImportTest, ImportsEverythingOnceAndSaysHowMuch) {
  auto& e = embedded_.lib();
  uint16_t res = 77;
  std::string digest;
  // Sixteen bytes, 0xA0 to 0xAF; their hex text is the avatar hash set below, so the account and
  // the avatar refer to the same picture.
  for (int i = 0; i < 16; ++i) digest.push_back(static_cast<char>(0xA0 + i));
  // "o'brien" carries a quote that the import must store intact; it is read back below under the
  // upper-case name "O'BRIEN".
  for (const char16_t* n : {u"Alice", u"o'brien", u"bob"}) {
    TTarvoUser u = MakeUser(n);
    u.Nick = W(n);
    u.AvatarHash = TWideStr::FromBytes(digest);
    e.AddAccount(&u, &res);
    ASSERT_EQ(res, 0);
  }
  TTarvoUserCL cl;
  cl.AccountName = W(u"alice");
  // The length of 6 is given explicitly so that the leading NUL and the 0xFF byte both reach the
  // contact list; a plain C string would end at the NUL.
  cl.CLData = TWideStr::FromBytes(std::string("\0list\xff", 6));
  e.UpdAccountCL(u"alice", &cl, &res);
  TTarvoOfflineMsgs m;
  m.AccountName = W(u"bob");
  m.MsgCount = 4;
  m.Data = TWideStr::FromBytes("four");
  e.UpdAccountOffMsgs(u"bob", &m, &res);
  m.MsgCount = 1;
  e.UpdAccountOffAuth(u"bob", &m, &res);
  TUserAvatar av;
  av.Hash = W(u"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  av.Data = TWideStr::FromBytes("picture");
  e.SaveUserAvatar(&av, &res);
  ASSERT_EQ(res, 0);
  embedded_.Free();  // a clean stop: everything in the table files

  const auto [rc, out] = Tool("import " + embedded_.dir());
  ASSERT_EQ(rc, 0) << out;
  // The expected counts follow from what was written above: three accounts, alice's contact list,
  // and bob's messages, authorisations and avatar, one each.
  EXPECT_NE(out.find("imported: 3 accounts, 1 contact lists, 1 offline message sets, "
                     "1 authorisation sets, 1 avatars; 0 refused"),
            std::string::npos)
      << out;

  ASSERT_EQ(pg_.Load(), 1);
  auto& p = pg_.lib();
  uint32_t count = 0;
  p.GetAccountsCount(&count, &res);
  EXPECT_EQ(count, 3u);
  TTarvoUser u;
  p.GetAccountData(u"O'BRIEN", &u, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(u.Nick.view(), u"o'brien");
  TTarvoUserCL cl_back;
  p.GetAccountCL(u"alice", &cl_back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(cl_back.CLData.ToBytes(), std::string("\0list\xff", 6));
  TTarvoOfflineMsgs m_back;
  p.GetAccountOffMsgs(u"bob", &m_back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(m_back.MsgCount, 4u);
  p.GetAccountOffAuth(u"bob", &m_back, &res);
  EXPECT_EQ(m_back.MsgCount, 1u);
  TUserAvatar av_back;
  av_back.Hash = av.Hash;
  p.GetUserAvatar(&av_back, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(av_back.Data.ToBytes(), "picture");
  pg_.Free();

  // A second import into a database that already holds the three accounts exits with 1 and names
  // that count.
  const auto [rc2, out2] = Tool("import " + embedded_.dir());
  EXPECT_EQ(rc2, 1) << out2;
  EXPECT_NE(out2.find("already holds 3 accounts"), std::string::npos) << out2;

  const auto [rc3, out3] = Tool("version");
  EXPECT_EQ(rc3, 0) << out3;
  EXPECT_NE(out3.find("schema version 4"), std::string::npos) << out3;
}

TEST_F(PgImportTest, ABaseWithUnsavedChangesIsRefusedAndNothingArrives) {
  TTarvoUser u = MakeUser(u"alice");
  uint16_t res = 77;
  embedded_.lib().AddAccount(&u, &res);
  ASSERT_EQ(res, 0);
  // Still loaded: the change is in the journal only.
  const auto [rc, out] = Tool("import " + embedded_.dir());
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("stop its server cleanly first"), std::string::npos) << out;
  ASSERT_EQ(pg_.Load(), 1);
  // Starting at 7 means that a call which left count untouched cannot pass as an empty base.
  uint32_t count = 7;
  pg_.lib().GetAccountsCount(&count, &res);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace korvel
