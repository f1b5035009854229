// The admission gate of the client ports: while more connections than it
// holds are on their way to a login the server stops accepting, and it must
// always start again, whether the crowd logs in or never says a word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/u_admission_gate.h"
#include "tests/support/run_program.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;

// More than the gate holds, so that it fills more than once.
constexpr size_t kCrowd = kAdmissionLimit * 5 / 2;

std::pair<int, std::string> RunLoadTool(const std::string& args) {
  return RunProgram(std::string(KORVEL_LOAD_TOOL) + " " + args + " --duration 60");
}

// Connected sockets that never send a byte; closed with the object.
class SilentClients {
 public:
  ~SilentClients() {
    for (int fd : fds_) close(fd);
  }
  // True when all of them connected (the kernel completes a connection the
  // server has not accepted yet).
  bool Connect(uint16_t port, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

// A server with TLS and the given authentication time-out.
void StartServer(TestServer& server, uint32_t auth_timeout) {
  ASSERT_TRUE(server.Ready());
  server.Set("CurAdminKey", "load-admin-key");
  server.Set("AuthTimeout", auth_timeout);
  server.Set("MaxClientsCount", 5000);
  ASSERT_TRUE(server.EnableTls());
  ASSERT_TRUE(server.Start()) << server.Output();
}

std::string PortArgs(const TestServer& server, bool tls) {
  return std::string(tls ? " --tls" : "") + " --admin-key load-admin-key --port " +
         std::to_string(tls ? server.TlsPort() : server.Port());
}

// Everybody at once, more than the gate holds: it fills, opens as they log
// in, and every one of them ends up logged in.
TEST(StormPacing, ACrowdLargerThanTheGateAllLogsIn) {
  TestServer server;
  ASSERT_NO_FATAL_FAILURE(StartServer(server, 60));
  const std::string count = std::to_string(kCrowd);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto [code, out] = RunLoadTool("storm --register --connections " + count + PortArgs(server, tls));
    EXPECT_EQ(code, 0) << out;
    EXPECT_THAT(out, HasSubstr("storm: " + count + " ok, 0 failed"));
    EXPECT_THAT(out, HasSubstr("held: " + count + " logged-in connections after 0.0 s, 0 lost"));
  }
}

// A crowd that connects and never speaks fills the gate again and again; a
// real client behind it still gets in, whether the silent ones are closed
// by the authentication time-out or only stop counting (a long time-out).
TEST(StormPacing, SilentConnectionsDoNotKeepTheDoorShut) {
  const struct {
    bool tls;
    uint32_t auth_timeout;
  } kCases[] = {{false, 2}, {false, 600}, {true, 600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tls ? "TLS" : "plain") + ", AuthTimeout " + std::to_string(c.auth_timeout));
    TestServer server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server, c.auth_timeout));
    SilentClients silent;
    ASSERT_TRUE(silent.Connect(c.tls ? server.TlsPort() : server.Port(), kCrowd));
    // Well within the long time-out: only the gate letting go lets them in.
    auto [code, out] = RunLoadTool("login --register --connections 5 --timeout 30" + PortArgs(server, c.tls));
    EXPECT_EQ(code, 0) << out;
    EXPECT_THAT(out, HasSubstr("login: 5 ok, 0 failed"));
  }
}

}  // namespace
}  // namespace korvel
