// The server host in-process: creation on a fresh directory and the port
// moves of the switchboard with their fall-back to the configured port.
#include "server/u_tarvo_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "core/u_ini_file.h"
#include "server/u_switchboard.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Binding to port 0 lets the system pick an unused loopback port; the acceptor closes when the
// function returns, so the port is only likely to be free when a test uses it.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Each test gets its own temporary directory holding a copy of the user database. The tests pass
// io_ to the server they build.
class ServerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-host-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in tmpl's own buffer. The trailing slash lets the tests join
    // file names to dir_ with plain +.
    dir_ = std::string(mkdtemp(tmpl.data())) + "/";
    // A server without its user database does not start listening.
    fs::copy_file(KORVEL_REAL_BASE, dir_ + "KrvBase32.so");
  }
  // Removes the whole tree, including the directories and the ini file the server created.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes KorvelSrv.ini with loopback binding and the browser and admin ports off. The tests call
  // it before constructing TTarvoServer.
  void WriteSettings(const std::map<std::string, std::string>& keys) {
    TIniFile ini;
    ini.WriteString("Server", "BindAddress", "127.0.0.1");
    // The browser ports stay off: parallel tests would fight over 7080.
    ini.WriteString("Server", "PortWeb", "0");
    ini.WriteString("Server", "PortWebSSL", "0");
    ini.WriteString("Server", "StartAdmin", "0");
    // The caller's keys go into the same Server section, written after the defaults.
    for (const auto& [k, v] : keys) ini.WriteString("Server", k, v);
    ASSERT_TRUE(ini.Save(dir_ + "KorvelSrv.ini"));
  }

  // Uses the error_code overload so that a refused connection returns false instead of throwing.
  // Any error at all counts as not listening.
  bool Accepts(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_F(ServerHostTest, FreshDirectoryGetsItsDirectoriesButKeepsThemUnpinned) {
  const uint16_t port = FreePort();
  WriteSettings({{"PortMain", std::to_string(port)}});
  {
    // The inner scope destroys the server before the checks below, so they see the directory as
    // the server left it.
    TTarvoServer server(io_, dir_);
    EXPECT_EQ(server.PlainPort(), port);
    EXPECT_EQ(server.TlsPort(), 0) << "no certificate, no TLS";
    EXPECT_TRUE(Accepts(port));
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "TarvoDB"));
  EXPECT_TRUE(fs::is_directory(dir_ + "TarvoLogs"));
  TIniFile ini;
  ASSERT_EQ(ini.Load(dir_ + "KorvelSrv.ini"), TIniLoad::kLoaded);
  // The server writes its version into the Global section of the settings file.
  EXPECT_EQ(ini.ReadString("Global", "ServerVersion", ""), "1.0.48.1");
  // Not written back: a copy of the directory must use its own.
  EXPECT_FALSE(ini.ValueExists("Server", "BaseDir"));
  EXPECT_FALSE(ini.ValueExists("Server", "LogsDir"));
}

TEST_F(ServerHostTest, WithoutItsUserDatabaseTheServerDoesNotListen) {
  fs::remove(dir_ + "KrvBase32.so");
  const uint16_t port = FreePort();
  WriteSettings({{"PortMain", std::to_string(port)}});
  TTarvoServer server(io_, dir_);
  // StartError names the file that blocked startup, and PlainPort stays 0 because nothing was
  // bound.
  EXPECT_NE(server.StartError().find("KrvBase32.so cannot be used"), std::string::npos) << server.StartError();
  EXPECT_EQ(server.PlainPort(), 0);
  EXPECT_FALSE(Accepts(port));
}

TEST_F(ServerHostTest, ExistingDataDirectoryIsNotWrittenBack) {
  fs::create_directory(dir_ + "TarvoDB");
  WriteSettings({{"PortMain", std::to_string(FreePort())}});
  { TTarvoServer server(io_, dir_); }
  TIniFile ini;
  ASSERT_EQ(ini.Load(dir_ + "KorvelSrv.ini"), TIniLoad::kLoaded);
  EXPECT_FALSE(ini.ValueExists("Server", "BaseDir"));
}

TEST_F(ServerHostTest, PlainPortMovesAndFallsBackToTheConfiguredPort) {
  const uint16_t configured = FreePort();
  WriteSettings({{"PortMain", std::to_string(configured)}});
  TTarvoServer server(io_, dir_);
  TSwitchboard& sb = server.Switchboard();
  ASSERT_EQ(server.PlainPort(), configured);

  // A port in use: back on the configured one, answer 0.
  asio::ip::tcp::acceptor busy(io_, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(sb.SetPlainPort(busy.local_endpoint().port(), false));
  EXPECT_EQ(server.PlainPort(), configured);
  EXPECT_TRUE(Accepts(configured));

  const uint16_t moved = FreePort();
  EXPECT_TRUE(sb.SetPlainPort(moved, false));
  EXPECT_EQ(server.PlainPort(), moved);
  // A successful move also closes the listener on the previous port.
  EXPECT_FALSE(Accepts(configured));

  EXPECT_TRUE(sb.SetPlainPort(0, true));  // stop only
  EXPECT_EQ(server.PlainPort(), 0);
  EXPECT_FALSE(Accepts(moved));
}

TEST_F(ServerHostTest, OptionalPortMovesAndFallsBack) {
  const uint16_t main_port = FreePort();
  const uint16_t opt1 = FreePort();
  WriteSettings({{"PortMain", std::to_string(main_port)}, {"PortMainOpt1", std::to_string(opt1)}});
  TTarvoServer server(io_, dir_);
  TSwitchboard& sb = server.Switchboard();
  EXPECT_TRUE(Accepts(opt1));

  asio::ip::tcp::acceptor busy(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Slot 1 is the one configured through PortMainOpt1.
  EXPECT_FALSE(sb.SetPlainOptPort(1, busy.local_endpoint().port()));
  EXPECT_TRUE(Accepts(opt1)) << "falls back to the configured optional port";

  const uint16_t moved = FreePort();
  EXPECT_TRUE(sb.SetPlainOptPort(1, moved));
  EXPECT_TRUE(Accepts(moved));
  EXPECT_FALSE(Accepts(opt1));
  // Port 0 closes the optional listener and still reports success. The main port keeps listening,
  // as the last check shows.
  EXPECT_TRUE(sb.SetPlainOptPort(1, 0));
  EXPECT_FALSE(Accepts(moved));
  EXPECT_TRUE(Accepts(main_port));
}

TEST_F(ServerHostTest, TlsPortWithoutCertificateStaysClosed) {
  const uint16_t tls_port = FreePort();
  WriteSettings({{"PortMain", std::to_string(FreePort())},
                 {"StartMainSSL", "1"},
                 {"PortMainSSL", std::to_string(tls_port)}});
  TTarvoServer server(io_, dir_);
  // StartMainSSL asks for TLS, but the directory holds no certificate. The plain port opens
  // anyway, and SetTlsPort refuses even the configured TLS port.
  EXPECT_NE(server.PlainPort(), 0);
  EXPECT_EQ(server.TlsPort(), 0);
  EXPECT_FALSE(server.Switchboard().SetTlsPort(tls_port, false));
  EXPECT_FALSE(Accepts(tls_port));
}

}  // namespace
}  // namespace korvel
