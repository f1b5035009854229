// korvel-load over the server's TLS port: logins with full and resumed
// handshakes, routed messages and a reconnect storm, end to end through the
// handshake threads, so the TLS figures keep coming from a working path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/run_program.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;

std::pair<int, std::string> RunLoadTool(const std::string& args) {
  return RunProgram(std::string(KORVEL_LOAD_TOOL) + " " + args + " --duration 60");
}

class LoadToolTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("CurAdminKey", "load-admin-key");
    server_.Set("DisableAntiFlood", 1);
    ASSERT_TRUE(server_.EnableTls());
    ASSERT_TRUE(server_.Start()) << server_.Output();
    tls_port_ = " --admin-key load-admin-key --port " + std::to_string(server_.TlsPort());
  }

  TestServer server_;
  std::string tls_port_;
};

TEST_F(LoadToolTls, RegistersLogsInAndResumesSessions) {
  auto [code, out] = RunLoadTool("login --tls --register --connections 6 --hold 1" + tls_port_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("register: 6 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("login: 6 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("login tls: 6 handshakes (0 resumed)"));
  EXPECT_THAT(out, HasSubstr("held: 6 logged-in connections after 1.0 s, 0 lost"));
  EXPECT_TRUE(server_.WaitForLog("L LOGGED_IN load000005"));

  // The second login of every connection offers the session of its first.
  std::tie(code, out) = RunLoadTool("login --tls-resume --connections 6" + tls_port_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("login (full handshakes) tls: 6 handshakes (0 resumed)"));
  EXPECT_THAT(out, HasSubstr("login tls: 6 handshakes (6 resumed)"));
  EXPECT_THAT(out, HasSubstr("result: ok"));

  // A plain client on the TLS port gets no login.
  std::tie(code, out) = RunLoadTool("login --connections 2 --timeout 3" + tls_port_);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("login: 0 ok, 2 failed"));
}

TEST_F(LoadToolTls, RoutesMessagesOnceInOrder) {
  auto [code, out] = RunLoadTool("messages --tls --connections 8" + tls_port_ +
                                 " --opt register=1 --opt contacts=3 --opt rates=500,0 --opt seconds=1");
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("rate 500: sent"));
  EXPECT_THAT(out, HasSubstr("rate max: sent"));
  EXPECT_THAT(out, HasSubstr("lost 0, duplicated 0, out of order 0, misrouted 0"));
}

// Clients that write a burst over TLS and read nothing: the prober's pings
// still come back.
TEST_F(LoadToolTls, PipelinesWithoutReading) {
  auto [code, out] = RunLoadTool("register --tls --connections 3" + tls_port_);
  ASSERT_EQ(code, 0) << out;
  std::tie(code, out) = RunLoadTool("pipeline --tls --connections 3 --opt requests=300 --opt picture=4000" +
                                    std::string(" --opt settle=1 --opt pings=5") + tls_port_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("pipeline: 2 connections sent 24600 of 24600 request bytes"));
  EXPECT_THAT(out, HasSubstr("(5 of 5 answered)"));
}

// Everybody at once, over TLS and over the plain port: every account ends
// up logged in, and the counters of the storm are printed.
TEST_F(LoadToolTls, StormLogsEveryoneIn) {
  const struct {
    std::string transport;
    std::string port;
  } kCases[] = {
      {"--tls", tls_port_},
      {"", " --admin-key load-admin-key --port " + std::to_string(server_.Port())},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.transport);
    auto [code, out] = RunLoadTool("storm --register --connections 12 --hold 1 " + c.transport + c.port);
    EXPECT_EQ(code, 0) << out;
    EXPECT_THAT(out, HasSubstr("storm: 12 ok, 0 failed"));
    EXPECT_THAT(out, HasSubstr("storm: 12 logged in after"));
    // Still all there after the hold.
    EXPECT_THAT(out, HasSubstr("held: 12 logged-in connections after 1.0 s, 0 lost"));
  }
}

}  // namespace
}  // namespace korvel
