// The server on the PostgreSQL user base while PostgreSQL goes away and
// comes back: logins of known accounts go on, changes are refused, the
// outage is said once, and changes are kept again without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/u_tarvo_const.h"
#include "tests/support/pg_user_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr char kAdminKey[] = "pg-admin-key";

bool Register(uint16_t port, const std::string& name) {
  TTestClient c;
  TConnectOptions options;
  options.timeout = 2000ms;
  if (!c.Connect(port, TTransport::kPlain, options)) return false;
  return c.Register(name, "pw", name + "@example.org", kAdminKey, 2000ms).Ok();
}

bool Login(uint16_t port, const std::string& name) {
  TTestClient c;
  return c.Connect(port) && c.HelloAndLogin(name, "pw").Ok();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PgUserBase, ServerRidesOutAPostgresOutage) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("CurAdminKey", kAdminKey);
  std::string why;
  ASSERT_TRUE(UsePostgresBase(server, why)) << why;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_TRUE(Register(server.Port(), "anna"));
  ASSERT_TRUE(Login(server.Port(), "anna"));

  test::TPgTestServer& pg = test::SharedPgTestServer();
  ASSERT_TRUE(pg.Stop());
  EXPECT_TRUE(Login(server.Port(), "anna")) << "a known account logs in from memory";
  EXPECT_FALSE(Register(server.Port(), "bert")) << "not kept, so not confirmed";
  // The server's tick reports the outage (bounded wait).
  const std::string said = "the user base cannot keep changes: PostgreSQL unreachable";
  for (int i = 0; i < 50 && server.Output().find(said) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(Register(server.Port(), "bert"));

  ASSERT_TRUE(pg.Resume());
  bool kept = false;
  for (int i = 0; i < 40 && !kept; ++i) {
    std::this_thread::sleep_for(250ms);
    kept = Register(server.Port(), "bert");
  }
  EXPECT_TRUE(kept);
  for (int i = 0; i < 50 && server.Output().find("keeps its changes again") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string out = server.Output();
  EXPECT_EQ(Occurrences(out, said), 1u) << out;
  EXPECT_EQ(Occurrences(out, "the user base keeps its changes again"), 1u) << out;

  // Kept for real: a restart reads bert back from the database.
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_TRUE(Login(server.Port(), "bert"));
}

// Accounts the server has not read since its start are there all the same,
// whichever working set it holds: they log in, keep their names and are
// found by search.
TEST(PgUserBase, AccountsNotReadSinceTheStartAreServedInEveryWorkingSet) {
  for (const char* working_set : {"first-use", "all"}) {
    SCOPED_TRACE(working_set);
    TestServer server;
    ASSERT_TRUE(server.Ready());
    server.Set("CurAdminKey", kAdminKey);
    std::string why;
    ASSERT_TRUE(UsePostgresBase(server, why)) << why;
    server.SetIn("PostgreSQL", "WorkingSet", working_set);
    ASSERT_TRUE(server.Start()) << server.Output();
    for (const char* name : {"anna", "bert", "carl"}) ASSERT_TRUE(Register(server.Port(), name));
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start()) << server.Output();

    EXPECT_TRUE(Login(server.Port(), "bert"));
    EXPECT_FALSE(Login(server.Port(), "nobody"));
    EXPECT_FALSE(Register(server.Port(), "anna")) << "the name is taken, read or not";
    TTestClient c;
    ASSERT_TRUE(c.Connect(server.Port()) && c.HelloAndLogin("bert", "pw").Ok());
    const struct {
      const char* account;
      const char* found;  // empty: no hit
    } searches[] = {{"ANNA", "anna"}, {"Carl", "carl"}, {"c%", ""}, {"_arl", ""}, {"nobody", ""}};
    for (const auto& s : searches) {
      TReply r = c.Request(kBexDetails, kDetSearch, TWtldBuilder().Text(0x0001, s.account),
                           kDetSearchReply);
      ASSERT_TRUE(r.expected) << s.account;
      if (*s.found == 0) {
        EXPECT_NE(r.code.value_or(0), 0) << s.account;
      } else {
        EXPECT_EQ(r.code.value_or(0), 0) << s.account;
        EXPECT_EQ(r.fields.Text(0x0002), s.found);
      }
    }
  }
}

}  // namespace
}  // namespace korvel
