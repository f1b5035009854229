// Where the plain admin port listens: loopback unless the administrator
// says otherwise, apart from the client ports' BindAddress; moved through
// the admin service like a port; and the settings warnings a start prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/u_ini_file.h"
#include "tests/support/admin_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// The local IPv4 address of the socket listening on port, as /proc/net/tcp
// gives it ("0100007F" is 127.0.0.1); "" when none listens.
std::string ListeningAddress(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (state == "0A" && local.size() == 13 && local.substr(8) == want) return local.substr(0, 8);
  }
  return "";
}

bool WaitListeningOn(uint16_t port, const std::string& address) {
  for (int i = 0; i < 200; ++i) {
    if (ListeningAddress(port) == address) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A socket listening on address:port, so that nobody else can take it
// there; -1 when it cannot be had.
int Squat(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class AdminBind : public AdminService {
 protected:
  // The admin login over host.
  bool LoginVia(TTestClient& c, const std::string& host) {
    TConnectOptions o;
    o.host = host;
    if (!c.Connect(server_.AdminPort(), TTransport::kPlain, o)) return false;
    return c.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, Key()), kAdmLoginReply).Ok();
  }
};

constexpr char kLoopback1[] = "0100007F";  // 127.0.0.1
constexpr char kLoopback2[] = "0200007F";  // 127.0.0.2
constexpr char kLoopback5[] = "0500007F";  // 127.0.0.5

// Without AdminBindAddress the admin port is on 127.0.0.1 even when the
// client ports are elsewhere, and nothing warns about it.
TEST_F(AdminBind, DefaultIsLoopbackApartFromTheClientPorts) {
  server_.Set("BindAddress", "127.0.0.5");
  ASSERT_TRUE(StartServer()) << server_.Output();
  EXPECT_EQ(ListeningAddress(server_.AdminPort()), kLoopback1);
  EXPECT_EQ(ListeningAddress(server_.Port()), kLoopback5);
  TTestClient c;
  EXPECT_TRUE(LoginVia(c, "127.0.0.1"));
  std::string out;
  for (int i = 0; i < 100 && out.find("started, version") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out = server_.Output();
  }
  EXPECT_NE(out.find("listening (admin) on 127.0.0.1:" + std::to_string(server_.AdminPort())), std::string::npos)
      << out;
  EXPECT_NE(out.find("listening (plain) on 127.0.0.5:" + std::to_string(server_.Port())), std::string::npos) << out;
  EXPECT_EQ(out.find("other machines can reach it"), std::string::npos) << out;
  EXPECT_EQ(server_.Log().find("ADMIN_PORT_EXPOSED"), std::string::npos);
}

// Set through the admin service: checked, the listener rebinds at once (the
// console that asked stays connected), an address it cannot have is
// refused with the old one kept, and the value is stored.
TEST_F(AdminBind, SetThroughTheAdminServiceRebindsTheListener) {
  ASSERT_TRUE(StartServer()) << server_.Output();
  TTestClient c;
  Admin(c);
  using R = std::vector<std::pair<uint32_t, uint16_t>>;
  EXPECT_EQ(Params(c).Text(70), "127.0.0.1");
  EXPECT_EQ(Set(c, TWtldBuilder().Text(70, "not-an-ip")), (R{{70, 1}}));
  EXPECT_EQ(Set(c, TWtldBuilder().Text(70, "127.0.0.2")), (R{{70, 0}}));
  EXPECT_TRUE(WaitListeningOn(server_.AdminPort(), kLoopback2));
  EXPECT_EQ(Params(c).Text(70), "127.0.0.2");
  TTestClient other;
  EXPECT_TRUE(LoginVia(other, "127.0.0.2"));
  other.Close();

  const int squatter = Squat("127.0.0.3", server_.AdminPort());
  ASSERT_GE(squatter, 0);
  EXPECT_EQ(Set(c, TWtldBuilder().Text(70, "127.0.0.3")), (R{{70, 1}}));
  close(squatter);
  EXPECT_TRUE(WaitListeningOn(server_.AdminPort(), kLoopback2));
  EXPECT_EQ(Params(c).Text(70), "127.0.0.2");

  TIniFile ini;
  ASSERT_EQ(ini.Load(server_.Path("KorvelSrv.ini")), TIniLoad::kLoaded);
  EXPECT_EQ(ini.ReadString("Server", "AdminBindAddress", "?"), "127.0.0.2");
}

// The settings warnings of --check-config also reach stderr at start.
TEST_F(AdminBind, SettingsWarningsAtStart) {
  server_.Set("BindAdress", "127.0.0.9");
  server_.Set("MaxClientsCount", "-3");
  ASSERT_TRUE(StartServer()) << server_.Output();
  std::string out;
  for (int i = 0; i < 100 && out.find("started, version") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out = server_.Output();
  }
  EXPECT_NE(out.find("[Server] BindAdress is not a setting (did you mean BindAddress?); it is ignored"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Server] MaxClientsCount=-3 is negative, but the setting is unsigned; using 4294967293"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace korvel
