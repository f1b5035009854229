// How the relay starts when something is wrong: one relay per program
// directory, a relay that should listen but cannot ends with status 1, and
// one told to relay on port 0 says that it does not listen and waits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ftserver/u_korvel_svc_ft.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/test_ftserver.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(FtServerStart, SecondRelayInTheSameDirectoryIsRefused) {
  TestFtServer ft;
  ASSERT_TRUE(ft.Ready());
  ft.Set("FTProxiedEnabled", 1);
  ASSERT_TRUE(ft.Start());
  TTarvoRun second = TTarvoProcess::Run(ft.Path("KrvFtSrv32"), {}, {std::string(kFtMarkerEnv) + "=" + ft.Marker()},
                                        {}, 20s);
  EXPECT_EQ(second.exit, 1) << second.All();
  EXPECT_NE(second.All().find("is in use by another process (pid "), std::string::npos) << second.All();
  // The first one's day counter was left alone and it still relays.
  EXPECT_TRUE(ft.Stop());
}

TEST(FtServerStart, PortThatCannotListenEndsWithAnError) {
  TestFtServer ft;
  ASSERT_TRUE(ft.Ready());
  ft.Set("FTProxiedEnabled", 1);
  ASSERT_TRUE(ft.WriteSettings());
  const int fd = TestServer::OccupyPort(ft.Port());
  ASSERT_GE(fd, 0);
  TTarvoRun run = TTarvoProcess::Run(ft.Path("KrvFtSrv32"), {}, {std::string(kFtMarkerEnv) + "=" + ft.Marker()},
                                     {}, 20s);
  close(fd);
  EXPECT_EQ(run.exit, 1) << run.All();
  EXPECT_NE(run.All().find("cannot listen on 127.0.0.1:" + std::to_string(ft.Port()) + ": Address already in use"),
            std::string::npos)
      << run.All();
  EXPECT_NE(run.All().find("the relay port is not listening"), std::string::npos) << run.All();
}

// Port 0 is "no relay" (the messaging server then announces none): the
// relay says so on standard error, keeps running without a listener, and
// takes a real port from the next re-read.
TEST(FtServerStart, PortZeroSaysItDoesNotListenAndTakesAPortLater) {
  TestFtServer ft;
  ASSERT_TRUE(ft.Ready());
  const uint16_t later = ft.Port();
  ft.Set("FTProxyPort", 0);
  ASSERT_TRUE(ft.Start());
  EXPECT_TRUE(ft.WaitForOutput("KrvFtSrv32: FTProxyPort is 0: the relay does not listen"));

  ft.Set("FTProxyPort", later);
  ASSERT_TRUE(ft.WriteSettings());
  ASSERT_TRUE(ft.RaiseMarker());
  EXPECT_TRUE(ft.WaitForOutput("listening on 127.0.0.1:" + std::to_string(later) + "\n"));
  EXPECT_TRUE(ft.Stop()) << "a clean stop, exit status 0";
}

}  // namespace
}  // namespace korvel
