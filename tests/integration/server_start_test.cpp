// How the server starts when something is wrong: it says what, where and
// why on stderr, and ends with status 1 instead of running without data or
// without a port; one server per data directory; a copied program
// directory keeps to its own data.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/u_admin_params.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_const.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts a server expected to refuse; its exit status and output.
struct TRefusal {
  // Whether Start reported the server as up. Some refusals may still pass that stage, so the tests
  // check only the exit status.
  bool started = false;
  // Stays empty if the process has not exited by the end of the wait.
  std::optional<int> exit_code;
  std::string output;
};

// Waits for an exit whether or not Start succeeded. The WaitExit result is ignored, and the exit
// code read afterwards decides.
TRefusal StartRefused(TestServer& server) {
  TRefusal r;
  r.started = server.Start(5s);
  server.WaitExit(10s);
  r.exit_code = server.ExitCode();
  r.output = server.Output();
  return r;
}

TEST(ServerStart, FailuresAreNamedAndEndWithStatusOne) {
  struct TCase {
    const char* name;
    std::function<void(TestServer&)> prepare;
    const char* message;
  };
  // Set only by the port case and captured by reference so that the loop can close it. -1 means
  // nothing is held.
  int squatter = -1;
  const TCase cases[] = {
      {"data directory cannot be made",
       [](TestServer& s) { s.Set("BaseDir", "/proc/korvel-no-such-place/db"); },
       "cannot create the data directory /proc/korvel-no-such-place/db: "},
      {"client port in use",
       [&squatter](TestServer& s) {
         // Holds the server's own client port open before start, so the bind fails.
         squatter = TestServer::OccupyPort(s.Port());
         (void)s;
       },
       "Address already in use"},
      {"bind address is no address",
       [](TestServer& s) { s.Set("BindAddress", "not-an-address"); },
       "cannot listen (plain) on not-an-address:"},
      {"settings file of random bytes",
       [](TestServer& s) {
         std::string junk;
         // A fixed pattern of 300 bytes, the same on every run, which the settings reader must
         // refuse.
         for (int i = 0; i < 300; ++i) junk += static_cast<char>((i * 131) & 0xFF);
         s.SetRawSettings(junk);
       },
       "cannot be read as settings"},
  };
  for (const TCase& c : cases) {
    TestServer server;
    ASSERT_TRUE(server.Ready());
    server.Set("BindAddress", "127.0.0.1");
    c.prepare(server);
    TRefusal r = StartRefused(server);
    // (Start may see the squatter's port listening: only the status counts.)
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    // No refusal may print the ready marker.
    EXPECT_EQ(r.output.find("READY"), std::string::npos);
    // Closing the held port here frees it before the next case. The same refusal must also say
    // that no client port listens.
    if (squatter >= 0) {
      close(squatter);
      squatter = -1;
      EXPECT_NE(r.output.find("no client port is listening"), std::string::npos) << r.output;
    }
  }
}

TEST(ServerStart, WarningsNameTheValueUsed) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("BindAddress", "127.0.0.1");
  // A value that is not a number must produce a warning naming the fallback, not a refusal.
  server.Set("AuthTimeout", "soon");
  server.Set("StartAdmin", 1);
  // Taking the admin port beforehand makes that listener fail while the client port still works.
  const int squatter = TestServer::OccupyPort(server.AdminPort());
  ASSERT_GE(squatter, 0);
  ASSERT_TRUE(server.Start());
  // Released once Start has returned, because the failed admin listener has already been tried by
  // then.
  close(squatter);
  // The banner follows once every listener has been tried.
  std::string out;
  // Polls for up to 100 times 50 ms, five seconds in all, because the banner follows the listener
  // attempts.
  for (int i = 0; i < 100 && out.find("started, version") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out = server.Output();
  }
  EXPECT_NE(out.find("[Server] AuthTimeout=soon is not a number; using 60"), std::string::npos) << out;
  EXPECT_NE(out.find("admin port not started: cannot listen on 127.0.0.1:" + std::to_string(server.AdminPort())),
            std::string::npos)
      << out;
  // The banner names the version and every listening address.
  EXPECT_NE(out.find("KorvelSrv32 1.0.48.1"), std::string::npos) << out;
  EXPECT_NE(out.find("listening (plain) on 127.0.0.1:" + std::to_string(server.Port())), std::string::npos) << out;
  // Warnings do not change the exit status of a normal stop.
  EXPECT_TRUE(server.Stop());
  EXPECT_EQ(server.ExitCode(), 0);
}

TEST(ServerStart, OneServerPerDataDirectory) {
  TestServer first;
  ASSERT_TRUE(first.Ready());
  first.Set("BindAddress", "127.0.0.1");
  ASSERT_TRUE(first.Start());

  TestServer second;
  ASSERT_TRUE(second.Ready());
  second.Set("BindAddress", "127.0.0.1");
  // The second server is pointed at the data directory the first is using.
  second.Set("BaseDir", first.Path("TarvoDB"));
  TRefusal r = StartRefused(second);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  // The refusal names the directory and the pid of the holder.
  EXPECT_NE(r.output.find(first.Path("TarvoDB") + " is in use by another process (pid " +
                          std::to_string(first.Pid()) + ")"),
            std::string::npos)
      << r.output;
  // The refused start leaves the first server running.
  EXPECT_TRUE(first.Running());

  // Once the first has stopped, the second may start.
  ASSERT_TRUE(first.Stop());
  // Stopping the first releases the directory, so the same second server now starts.
  ASSERT_TRUE(second.Start());
}

TEST(ServerStart, CopiedProgramDirectoryUsesItsOwnData) {
  TestServer original;
  ASSERT_TRUE(original.Ready());
  original.Set("BindAddress", "127.0.0.1");
  ASSERT_TRUE(original.Start());
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect(original.Port()));
    ASSERT_TRUE(c.Register("firstuser", "pw", "f@example.org").Ok());
  }
  ASSERT_TRUE(original.Stop());
  // The directories the server chose are not pinned in its settings.
  TIniFile ini;
  // Empty entries mean the directories are chosen at start rather than stored. A copied settings
  // file therefore does not lead back to the original's paths.
  ASSERT_EQ(ini.Load(original.Path("KorvelSrv.ini")), TIniLoad::kLoaded);
  EXPECT_EQ(ini.ReadString("Server", "BaseDir", ""), "");
  EXPECT_EQ(ini.ReadString("Server", "LogsDir", ""), "");

  // A copy of the whole directory, settings and data included, started in
  // its own place: it changes its own data, not the original's.
  TestServer copy;
  ASSERT_TRUE(copy.Ready());
  std::error_code ec;
  // Copies the account data recursively, so "firstuser" exists in the copy.
  fs::copy(original.Path("TarvoDB"), copy.Path("TarvoDB"), fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Overwrites whatever settings file the copy's directory already holds.
  fs::copy_file(original.Path("KorvelSrv.ini"), copy.Path("KorvelSrv.ini"), fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  copy.Set("BindAddress", "127.0.0.1");
  ASSERT_TRUE(copy.Start());
  // The startup banner reports the data path, and it must be the copy's own.
  EXPECT_NE(copy.Output().find("data:     " + copy.Path("TarvoDB")), std::string::npos) << copy.Output();
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect(copy.Port()));
    EXPECT_TRUE(c.HelloAndLogin("firstuser", "pw").Ok());
    TTestClient r;
    ASSERT_TRUE(r.Connect(copy.Port()));
    ASSERT_TRUE(r.Register("seconduser", "pw", "s@example.org").Ok());
  }
  ASSERT_TRUE(copy.Stop());
  ASSERT_TRUE(original.Start());
  TTestClient c;
  ASSERT_TRUE(c.Connect(original.Port()));
  // "seconduser" was stored only in the copy, so the original refuses this login.
  EXPECT_FALSE(c.HelloAndLogin("seconduser", "pw").Ok());
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(ServerStart, DamagedTableIsNamedAndShownToTheAdministrator) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  server.Set("BindAddress", "127.0.0.1");
  server.Set("StartAdmin", 1);
  ASSERT_TRUE(server.Start());
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_TRUE(c.Register("someone", "pw", "s@example.org").Ok());
  }
  ASSERT_TRUE(server.Stop());
  {
    // Overwrites one table file with bytes that are not a table, after a clean stop.
    std::ofstream damaged(server.Path("TarvoDB/tarvo_cls.tvb"), std::ios::binary | std::ios::trunc);
    damaged << "NOT A TABLE FILE AT ALL";
  }
  // Unlike the refusals above, a damaged table still lets the server start, which is why the admin
  // port can be reached.
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitListening(server.AdminPort()));
  EXPECT_NE(server.Output().find("is damaged: " + server.Path("TarvoDB/tarvo_cls.tvb") + " failed its checks"),
            std::string::npos)
      << server.Output();
  TTestClient admin;
  ASSERT_TRUE(admin.Connect(server.AdminPort()));
  // The admin key is read from the file the server keeps it in and sent as raw bytes in field 1.
  const std::string key = TestServer::ReadFile(server.Path("adminkey.txt"));
  ASSERT_TRUE(admin.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, key), kAdmLoginReply).Ok());
  ASSERT_TRUE(admin.Send(kBexAdmin, kAdmGetSrvParams));
  TRecvResult params = admin.ReceiveUntil(kBexAdmin, kAdmSrvParams);
  ASSERT_TRUE(params.Ok());
  // Field 69 of the server parameters carries the same damage message for the administrator.
  EXPECT_NE(params.Fields().Text(69).find("tarvo_cls.tvb failed its checks"), std::string::npos);
}

}  // namespace
}  // namespace korvel
