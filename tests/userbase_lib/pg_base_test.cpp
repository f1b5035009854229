// What only the PostgreSQL library has: its schema, its password file, and
// PostgreSQL going away under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/userbase_lib/base_lib.h"

namespace korvel {
namespace {

using test::MakeUser;
using test::W;

class PgBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(base_.Prepare(why)) << why;
  }
  test::TBaseLib& L() { return base_.lib(); }
  test::TPgTestServer& Pg() { return test::TBaseUnderTest::Postgres(); }
  std::string Sql(const std::string& sql) {
    std::string out;
    EXPECT_EQ(Pg().Psql(base_.database(), sql, &out), 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Status(uint32_t* failures = nullptr, bool* healthy = nullptr) {
    char16_t text[512];
    uint32_t f = 0;
    const bool h = L().GetSaveStatus(&f, text, 512);
    if (failures != nullptr) *failures = f;
    if (healthy != nullptr) *healthy = h;
    return Utf16ToUtf8(text);
  }

  test::TBaseUnderTest base_{test::TLibKind::kPostgres};
};

TEST_F(PgBaseTest, AnEmptyDatabaseIsMigratedOnceAndKeepsItsVersion) {
  ASSERT_EQ(base_.Load(), 1);
  base_.Free();
  ASSERT_EQ(base_.Load(), 1);
  EXPECT_EQ(Sql("SELECT string_agg(version::text, ',') FROM krv_schema_version"), "1,2,3,4");
}

TEST_F(PgBaseTest, ANewerSchemaIsRefused) {
  ASSERT_EQ(base_.Load(), 1);
  base_.Free();
  Sql("INSERT INTO krv_schema_version (version) VALUES (99)");
  EXPECT_EQ(base_.Load(), 3);
  EXPECT_NE(Status().find("newer"), std::string::npos) << Status();
}

// A picture fetched or saved once is served from memory: the row taken
// from under the library (as by hand) does not stop it, while a picture
// never seen is read from the database.
TEST_F(PgBaseTest, AvatarsInUseAreServedFromMemory) {
  ASSERT_EQ(base_.Load(), 1);
  auto avatar = [](const char16_t* hash) {
    TUserAvatar a;
    a.Hash = W(hash);
    a.Data = TWideStr::FromBytes(std::string("\x89PNG\0", 5));
    return a;
  };
  const TUserAvatar saved = avatar(u"00112233445566778899AABBCCDDEEFF");
  uint16_t res = 77;
  L().SaveUserAvatar(&saved, &res);
  ASSERT_EQ(res, 0);
  Sql("INSERT INTO krv_avatars (hash, data) VALUES ('FFEEDDCCBBAA99887766554433221100', '\\x01')");
  Sql("DELETE FROM krv_avatars WHERE hash = '00112233445566778899AABBCCDDEEFF'");
  TUserAvatar got;
  got.Hash = saved.Hash;
  L().GetUserAvatar(&got, &res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(got.Data.ToBytes(), std::string("\x89PNG\0", 5));
  got.Hash = W(u"FFEEDDCCBBAA99887766554433221100");
  L().GetUserAvatar(&got, &res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(got.Data.ToBytes(), "\x01");
}

// Names reach the database as parameters: the stored text is the name
// itself, quotes and all.
TEST_F(PgBaseTest, NamesAreStoredAsTheyAre) {
  ASSERT_EQ(base_.Load(), 1);
  const TTarvoUser u = MakeUser(u"O'Brien\\%_");
  uint16_t res = 77;
  L().AddAccount(&u, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(Sql("SELECT name FROM krv_accounts"), "o'brien\\%_");
}

// A password file others may read is refused, and the password never shows
// in the status text.
TEST_F(PgBaseTest, APasswordFileReadableByOthersIsRefused) {
  test::TScratchDir dir;
  const std::string file = dir / "pgpass";
  test::WriteFile(file, "s3cret-word\n");
  ::chmod(file.c_str(), 0644);
  const std::u16string conninfo = Utf8ToUtf16(Pg().ConnInfo(base_.database()));
  const std::u16string wfile = Utf8ToUtf16(file);
  L().SetPgConnection(conninfo.c_str(), wfile.c_str(), 2000);
  EXPECT_EQ(base_.Load(), 3);
  const std::string status = Status();
  EXPECT_NE(status.find("readable only"), std::string::npos) << status;
  EXPECT_EQ(status.find("s3cret"), std::string::npos);

  // Private: used (the test server trusts loopback, so any password does).
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(base_.Load(), 1);
  EXPECT_EQ(Status().find("s3cret"), std::string::npos);
}

// While PostgreSQL is away, cached accounts are read, changes are refused
// (not kept, never confirmed and lost), the outage shows once in the
// status; when it is back, changes go through again without a restart.
TEST_F(PgBaseTest, SurvivesPostgresGoingAwayAndComingBack) {
  ASSERT_EQ(base_.Load(), 1);
  TTarvoUser alice = MakeUser(u"alice");
  alice.Nick = W(u"before");
  uint16_t res = 77;
  L().AddAccount(&alice, &res);
  ASSERT_EQ(res, 0);

  ASSERT_TRUE(Pg().Stop());
  TTarvoAuth auth;
  L().GetAccountAuth(u"alice", &auth, &res);
  EXPECT_EQ(res, 0);
  TTarvoUser changed = alice;
  changed.Nick = W(u"during");
  for (int i = 0; i < 3; ++i) {
    L().UpdAccountData(u"alice", &changed, &res);
    EXPECT_EQ(res, 3);
    L().TickUserBase();
  }
  const TTarvoUser bob = MakeUser(u"bob");
  L().AddAccount(&bob, &res);
  EXPECT_EQ(res, 3);
  TTarvoUser got;
  L().GetAccountData(u"alice", &got, &res);
  EXPECT_EQ(got.Nick.view(), u"before");  // memory did not take the refused change
  L().GetAccountData(u"bob", &got, &res);
  EXPECT_EQ(res, 4);
  uint32_t failures = 0;
  bool healthy = true;
  const std::string status = Status(&failures, &healthy);
  EXPECT_FALSE(healthy);
  EXPECT_EQ(failures, 0u);  // nothing waits to be saved
  EXPECT_NE(status.find("unreachable (outage 1)"), std::string::npos) << status;

  ASSERT_TRUE(Pg().Resume());
  // Bounded: the backoff tops out at a few seconds.
  res = 77;
  for (int i = 0; i < 200 && res != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    L().TickUserBase();
    L().AddAccount(&bob, &res);
  }
  EXPECT_EQ(res, 0);
  Status(&failures, &healthy);
  EXPECT_TRUE(healthy);

  base_.Free();
  ASSERT_EQ(base_.Load(), 1);
  L().GetAccountData(u"alice", &got, &res);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(got.Nick.view(), u"before");
  L().GetAccountData(u"bob", &got, &res);
  EXPECT_EQ(res, 0);
}

// A statement that fails (here: too slow for the statement timeout) is
// refused and leaves memory and database agreeing.
TEST_F(PgBaseTest, AStatementTimeoutRefusesTheChange) {
  const std::u16string conninfo = Utf8ToUtf16(Pg().ConnInfo(base_.database()));
  L().SetPgConnection(conninfo.c_str(), u"", 200);
  ASSERT_EQ(base_.Load(), 1);
  TTarvoUser alice = MakeUser(u"alice");
  uint16_t res = 77;
  L().AddAccount(&alice, &res);
  ASSERT_EQ(res, 0);
  // Another session holds the row locked longer than the timeout.
  std::thread locker([&] {
    Pg().Psql(base_.database(),
              "BEGIN; SELECT * FROM krv_accounts FOR UPDATE; SELECT pg_sleep(2); COMMIT;");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  alice.Nick = W(u"changed");
  L().UpdAccountData(u"alice", &alice, &res);
  locker.join();
  EXPECT_EQ(res, 3);
  TTarvoUser got;
  L().GetAccountData(u"alice", &got, &res);
  EXPECT_EQ(got.Nick.view(), u"");
  base_.Free();
  ASSERT_EQ(base_.Load(), 1);
  L().GetAccountData(u"alice", &got, &res);
  EXPECT_EQ(got.Nick.view(), u"");
}

}  // namespace
}  // namespace korvel
