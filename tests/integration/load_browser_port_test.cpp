// korvel-load --ws against the server's browser port, plain and TLS: every
// scenario upgrades to a WebSocket and carries its BEX in masked binary
// messages, so the browser figures come from a working path and any BEX the
// server cuts across messages, or any frame it gets wrong, fails a run.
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

// A server with both browser ports open (a port of 0 keeps one closed).
class LoadToolWs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("CurAdminKey", "load-admin-key");
    server_.Set("DisableAntiFlood", 1);
    ASSERT_TRUE(server_.EnableTls());
    const uint16_t web = TestServer::FreePort();
    uint16_t web_tls = TestServer::FreePort();
    while (web_tls == web) web_tls = TestServer::FreePort();
    server_.Set("PortWeb", web);
    server_.Set("PortWebSSL", web_tls);
    ASSERT_TRUE(server_.Start()) << server_.Output();
    ASSERT_TRUE(server_.WaitListening(web) && server_.WaitListening(web_tls)) << server_.Output();
    const bool tls = GetParam();
    // Each transport its own accounts, so a run shows its own registrations.
    args_ = std::string(tls ? " --tls --prefix wss" : " --prefix ws") + " --ws --admin-key load-admin-key --port " +
            std::to_string(tls ? web_tls : web);
  }

  TestServer server_;
  std::string args_;
};

TEST_P(LoadToolWs, RegistersLogsInAndHolds) {
  auto [code, out] = RunLoadTool("login --register --connections 6 --hold 1" + args_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("register: 6 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("login: 6 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("held: 6 logged-in connections after 1.0 s, 0 lost"));
  EXPECT_TRUE(server_.WaitForLog("L LOGGED_IN ws")) << server_.Log();

  // A wrong password is refused through the WebSocket as over TCP.
  std::tie(code, out) = RunLoadTool("login --connections 2 --password Wrong" + args_);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("login_error_4=2"));
}

TEST_P(LoadToolWs, RoutesMessagesOnceInOrder) {
  auto [code, out] =
      RunLoadTool("messages --connections 8 --opt register=1 --opt contacts=3 --opt rates=500,0 --opt seconds=1" +
                  args_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("rate 500: sent"));
  EXPECT_THAT(out, HasSubstr("rate max: sent"));
  EXPECT_THAT(out, HasSubstr("lost 0, duplicated 0, out of order 0, misrouted 0"));
}

TEST_P(LoadToolWs, StoresAndFetchesOfflineMessages) {
  auto [code, out] = RunLoadTool("offline --connections 10 --opt register=1 --opt senders=2 --opt settle=1" + args_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("fetch: 8 of 8 recipients got all 50 messages once and in order"));
}

// The avatar of 4000 bytes comes back in messages of its own; the pipelined
// burst goes out as masked messages and the prober's pings still return.
TEST_P(LoadToolWs, PipelinesWithoutReading) {
  auto [code, out] = RunLoadTool("register --connections 3" + args_);
  ASSERT_EQ(code, 0) << out;
  std::tie(code, out) = RunLoadTool("pipeline --connections 3 --opt requests=300 --opt picture=4000" +
                                    std::string(" --opt settle=1 --opt pings=5") + args_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("pipeline: 2 connections sent 24600 of 24600 request bytes"));
  EXPECT_THAT(out, HasSubstr("(5 of 5 answered)"));
}

TEST_P(LoadToolWs, StormLogsEveryoneIn) {
  auto [code, out] = RunLoadTool("storm --register --connections 12 --hold 1" + args_);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("storm: 12 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("held: 12 logged-in connections after 1.0 s, 0 lost"));
}

INSTANTIATE_TEST_SUITE_P(Transports, LoadToolWs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

// The client port refuses the upgrade: a run against it fails in the
// upgrade, counted by cause, instead of hanging.
TEST(LoadToolWsRefused, AClientPortIsNoBrowserPort) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(server.Start()) << server.Output();
  auto [code, out] =
      RunLoadTool("login --ws --connections 2 --timeout 3 --port " + std::to_string(server.Port()));
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("login: 0 ok, 2 failed"));
  EXPECT_THAT(out, HasSubstr("_in_ws_upgrade=2")) << "closed or timed out while waiting for the 101";
}

// Presence fan-out over the browser port: the lists are prepared with the
// server stopped, as for the TCP figures.
TEST(LoadToolWsPresence, MeasuresFanOut) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  const std::string shape = " --connections 20 --opt min=3 --opt max=6 --opt watchers=10";
  auto [code, out] = RunLoadTool("presence-prepare" + shape + " --opt dir=" + server.Dir());
  ASSERT_EQ(code, 0) << out;
  const uint16_t web = TestServer::FreePort();
  server.Set("PortWeb", web);
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_TRUE(server.WaitListening(web)) << server.Output();
  std::tie(code, out) = RunLoadTool("presence --ws" + shape + " --port " + std::to_string(web) +
                                    " --opt repeat=2 --opt rates=10 --opt seconds=1");
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("login: 20 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("probe 1: status 7 of load000000 told to 10 of 10 watchers"));
  EXPECT_THAT(out, HasSubstr("probe 2: status 0 of load000000 told to 10 of 10 watchers"));
  EXPECT_THAT(out, HasSubstr("result: ok"));
}

}  // namespace
}  // namespace korvel
