// korvel-load against the real server with a handful of accounts, so the
// tool that the load figures come from keeps working: it registers, logs in,
// holds, measures, and tells a failed run by its exit code and its counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <utility>

#include "tests/support/run_program.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;

// Runs the tool to its end (its own --duration bounds it); exit code and output.
std::pair<int, std::string> RunLoadTool(const std::string& args) {
  return RunProgram(std::string(KORVEL_LOAD_TOOL) + " " + args + " --duration 60");
}

TEST(LoadTool, RegistersLogsInHoldsAndMeasures) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(server.Start()) << server.Output();
  const std::string port = " --port " + std::to_string(server.Port());

  // Without an admin key the tool spreads the registrations over source
  // addresses, two each, which the server's per-address limit allows.
  auto [code, out] = RunLoadTool("login --register --connections 20 --hold 1 --server-pid " +
                                 std::to_string(server.Pid()) + port);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("register: 20 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("login: 20 ok, 0 failed"));
  EXPECT_THAT(out, HasSubstr("held: 20 logged-in connections after 1.0 s, 0 lost"));
  EXPECT_THAT(out, HasSubstr("bytes per connection"));
  EXPECT_THAT(out, HasSubstr("result: ok"));
  EXPECT_TRUE(server.WaitForLog("R REGISTERED load000019"));
  EXPECT_TRUE(server.WaitForLog("L LOGGED_IN load000019"));

  // A second run logs the same accounts in again.
  std::tie(code, out) = RunLoadTool("login --connections 20" + port);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("login: 20 ok, 0 failed"));

  // Every refusal is counted by its error code, and the run fails.
  std::tie(code, out) = RunLoadTool("login --connections 5 --password Wrong" + port);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("login: 0 ok, 5 failed"));
  EXPECT_THAT(out, HasSubstr("login_error_4=5"));
  EXPECT_THAT(out, HasSubstr("result: failed"));
}

}  // namespace
}  // namespace korvel
