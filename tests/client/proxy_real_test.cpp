// Logging in to the real server through real proxies that the test starts
// on loopback: dante (SOCKS 4, 4A and 5, open and with user name and
// password checked by PAM through pam_wrapper, so no system account is
// needed) and tinyproxy (HTTP CONNECT, open and with Basic authentication);
// through the client library and through tarvo.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/u_proxy_io.h"
#include "client/u_tarvo_client.h"
#include "tests/client/scripted_server.h"
#include "tests/support/prepared_base.h"
#include "tests/support/run_program.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/test_server.h"

namespace korvel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDanted = "/usr/sbin/danted";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr TMillis kWait = 10000ms;

// A proxy program started by the test and stopped by its pid at the end,
// whatever happened: SIGTERM, at most 5 seconds, then SIGKILL.
class TProxyProcess {
 public:
  TProxyProcess() = default;
  TProxyProcess(const TProxyProcess&) = delete;
  TProxyProcess& operator=(const TProxyProcess&) = delete;
  ~TProxyProcess() { Stop(); }

  bool Start(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
    log_ = log;
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool Running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string Log() const { return TestServer::ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

class ProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    std::string tmpl = (fs::temp_directory_path() / "korvel-proxy-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    {
      TPreparedBase base(server_);
      ASSERT_TRUE(base.AddAccount("alice", "secret"));
    }
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Starts dante on a free loopback port; with_pam asks every client for a
  // user name and password, which pam_matrix checks against bob/pw-bob.
  void StartDante(TProxyProcess& p, bool with_pam, uint16_t& port) {
    ASSERT_TRUE(fs::exists(kDanted)) << kDanted << " is missing: run tools/setup-deps.sh (package dante-server)";
    port = TestServer::FreePort();
    const std::string conf = dir_ + (with_pam ? "/danted-pam.conf" : "/danted.conf");
    Write(conf, "logoutput: stderr\n"
                "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                "external: 127.0.0.1\n"
                "clientmethod: none\n"
                "socksmethod: " + std::string(with_pam ? "pam.username" : "none") + "\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                // Only loopback destinations, by address or by the name.
                "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                "socks pass { from: 127.0.0.0/8 to: localhost }\n");
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (with_pam) {
      ASSERT_FALSE(std::string(KORVEL_PAM_WRAPPER_LIB).empty()) << "pam_wrapper is missing: run tools/setup-deps.sh";
      ASSERT_TRUE(fs::exists(KORVEL_PAM_MATRIX_MODULE)) << KORVEL_PAM_MATRIX_MODULE << " is missing";
      const std::string passdb = dir_ + "/passdb";
      Write(passdb, "bob:pw-bob:sockd\n");
      const std::string matrix = std::string(KORVEL_PAM_MATRIX_MODULE) + " passdb=" + passdb + "\n";
      // "sockd" is the PAM service dante asks for by default.
      Write(dir_ + "/sockd", "auth required " + matrix + "account required " + matrix);
      Write(dir_ + "/other", "auth required " + std::string(KORVEL_PAM_MATRIX_MODULE) + " passdb=" + dir_ +
                                 "/empty\naccount required " + std::string(KORVEL_PAM_MATRIX_MODULE) + " passdb=" +
                                 dir_ + "/empty\n");
      Write(dir_ + "/empty", "");
      env.push_back(std::string("LD_PRELOAD=") + KORVEL_PAM_WRAPPER_LIB);
      env.push_back("PAM_WRAPPER=1");
      env.push_back("PAM_WRAPPER_SERVICE_DIR=" + dir_);
      env.push_back("PAM_MATRIX_PASSWD=" + passdb);
    }
    ASSERT_TRUE(p.Start({kDanted, "-f", conf, "-p", conf + ".pid", "-N", "1"}, env, conf + ".log"));
    ASSERT_TRUE(server_.WaitListening(port, 10s)) << p.Log();
  }

  // Starts tinyproxy on a free loopback port; with_auth wants Basic bob/pw-bob.
  void StartTinyproxy(TProxyProcess& p, bool with_auth, uint16_t& port) {
    ASSERT_TRUE(fs::exists(kTinyproxy)) << kTinyproxy << " is missing: run tools/setup-deps.sh (package tinyproxy)";
    port = TestServer::FreePort();
    const std::string conf = dir_ + (with_auth ? "/tinyproxy-auth.conf" : "/tinyproxy.conf");
    Write(conf, "Port " + std::to_string(port) + "\n"
                "Listen 127.0.0.1\n"
                "Timeout 30\n"
                "MaxClients 10\n"
                "Allow 127.0.0.1\n"
                "LogLevel Info\n"
                "DisableViaHeader Yes\n" +
                std::string(with_auth ? "BasicAuth bob pw-bob\n" : ""));
    ASSERT_TRUE(p.Start({kTinyproxy, "-d", "-c", conf}, {"PATH=/usr/bin:/bin"}, conf + ".log"));
    ASSERT_TRUE(server_.WaitListening(port, 10s)) << p.Log();
  }

  TSocketOptions Through(uint8_t type, uint16_t proxy_port, std::string user = "", std::string pass = "") const {
    TSocketOptions o;
    o.host = "127.0.0.1";
    o.port = server_.Port();
    o.timeout = kWait;
    o.proxy_type = type;
    o.proxy_host = "127.0.0.1";
    o.SetProxyPort(proxy_port);
    o.proxy_user = std::move(user);
    o.proxy_pass = std::move(pass);
    return o;
  }

  // Connects and logs in as alice; the outcome's message says what failed.
  static TLoginOutcome LogIn(const TSocketOptions& o) {
    TTarvoClient c;
    if (!c.Connect(o)) {
      TLoginOutcome out;
      out.message = c.End().text;
      return out;
    }
    return c.Login("alice", "secret", kWait);
  }

  // The error code and text of a connect that is expected to fail.
  static std::pair<int, std::string> Refusal(const TSocketOptions& o) {
    TTarvoSocket s;
    if (s.Connect(o)) return {kSockErrNone, ""};
    return {s.LastErrorCode(), s.LastError()};
  }

  TestServer server_;
  std::string dir_;
};

TEST_F(ProxyEndToEnd, LogsInThroughDanteWithEverySocksVersion) {
  ASSERT_TRUE(server_.Start());
  TProxyProcess dante;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDante(dante, false, port));
  struct TCase {
    uint8_t type;
    const char* host;
  };
  // 5 passes the name for dante to resolve; 4 resolves it here. Dante 1.4
  // does not serve the 4A extension (a name for the proxy to resolve): 4A
  // is tried with an address, which goes as a SOCKS 4 request, and the
  // name form is checked against the scripted proxy.
  for (const TCase& c : {TCase{kProxySocks4, "localhost"}, TCase{kProxySocks4A, "127.0.0.1"},
                         TCase{kProxySocks5, "localhost"}, TCase{kProxySocks5, "127.0.0.1"}}) {
    TSocketOptions o = Through(c.type, port);
    o.host = c.host;
    const TLoginOutcome r = LogIn(o);
    EXPECT_TRUE(r.Ok()) << ProxyKindText(c.type) << " " << c.host << ": " << r.message << "\n" << dante.Log();
  }
  // Dante refuses a destination its rules do not allow.
  TSocketOptions elsewhere = Through(kProxySocks5, port);
  elsewhere.host = "192.0.2.1";  // TEST-NET: never reached, the rules stop it first
  const auto [code, text] = Refusal(elsewhere);
  EXPECT_EQ(code, kProxyErrRefused) << text;
  EXPECT_NE(text.find("reply code 2"), std::string::npos) << text;
  EXPECT_TRUE(dante.Running());
}

TEST_F(ProxyEndToEnd, Socks5ChecksTheUserAndPasswordWithDante) {
  ASSERT_TRUE(server_.Start());
  TProxyProcess dante;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDante(dante, true, port));
  const TLoginOutcome r = LogIn(Through(kProxySocks5, port, "bob", "pw-bob"));
  EXPECT_TRUE(r.Ok()) << r.message << "\n" << dante.Log();

  struct TCase {
    std::string user, pass, text;
  };
  for (const TCase& c : {TCase{"bob", "wrong-pw", "refused the user name and password"},
                         TCase{"", "", "wants authentication"}}) {
    const auto [code, text] = Refusal(Through(kProxySocks5, port, c.user, c.pass));
    EXPECT_EQ(code, kProxyErrAuth) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
  }
}

TEST_F(ProxyEndToEnd, LogsInThroughTinyproxyWithAndWithoutBasic) {
  ASSERT_TRUE(server_.Start());
  TProxyProcess open_proxy, auth_proxy;
  uint16_t open_port = 0, auth_port = 0;
  ASSERT_NO_FATAL_FAILURE(StartTinyproxy(open_proxy, false, open_port));
  ASSERT_NO_FATAL_FAILURE(StartTinyproxy(auth_proxy, true, auth_port));

  TLoginOutcome r = LogIn(Through(kProxyHttp, open_port));
  EXPECT_TRUE(r.Ok()) << r.message << "\n" << open_proxy.Log();
  r = LogIn(Through(kProxyHttpAlt, auth_port, "bob", "pw-bob"));
  EXPECT_TRUE(r.Ok()) << r.message << "\n" << auth_proxy.Log();

  struct TCase {
    std::string user, pass, text;
  };
  for (const TCase& c : {TCase{"bob", "wrong-pw", "refused the user name and password"},
                         TCase{"", "", "wants authentication"}}) {
    const auto [code, text] = Refusal(Through(kProxyHttp, auth_port, c.user, c.pass));
    EXPECT_EQ(code, kProxyErrAuth) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
  }
}

TEST_F(ProxyEndToEnd, TlsRunsInsideTheTunnel) {
  ASSERT_TRUE(server_.EnableTls());
  ASSERT_TRUE(server_.Start());
  TProxyProcess dante, tiny;
  uint16_t socks_port = 0, http_port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDante(dante, false, socks_port));
  ASSERT_NO_FATAL_FAILURE(StartTinyproxy(tiny, false, http_port));
  for (TSocketOptions o : {Through(kProxySocks5, socks_port), Through(kProxyHttp, http_port)}) {
    o.port = server_.TlsPort();
    o.host = "localhost";  // the name in the test certificate, checked against it
    o.tls = true;
    o.ca_file = server_.Path("TarvoSsl/Certif/korvel-test.crt");
    const TLoginOutcome r = LogIn(o);
    EXPECT_TRUE(r.Ok()) << ProxyKindText(o.proxy_type) << ": " << r.message;
  }
}

// A redirect keeps the proxy: the node it names is reached through the same
// tunnel kind, as the node that sent it was.
TEST_F(ProxyEndToEnd, ARedirectedLoginGoesThroughTheProxyToo) {
  ASSERT_TRUE(server_.Start());
  TProxyProcess tinyproxy;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartTinyproxy(tinyproxy, false, port));
  const uint16_t home = server_.Port();
  client_test::TScriptedServer first(
      [&](client_test::TScriptedServer& s, const client_test::TSeenBex& b) { s.RedirectHello(b, "127.0.0.1", home); });
  TSocketOptions o = Through(kProxyHttp, port);
  o.port = first.Port();
  const TLoginOutcome r = LogIn(o);
  EXPECT_TRUE(r.Ok()) << r.message << "\n" << tinyproxy.Log();
  ASSERT_EQ(r.redirects.size(), 1u);
  // Both tunnels are in the proxy's log, the redirected one last.
  const std::string log = tinyproxy.Log();
  const size_t to_first = log.find("127.0.0.1:" + std::to_string(first.Port()));
  const size_t to_home = log.find("127.0.0.1:" + std::to_string(home));
  EXPECT_NE(to_first, std::string::npos) << log;
  EXPECT_NE(to_home, std::string::npos) << log;
  EXPECT_LT(to_first, to_home) << log;
}

TEST_F(ProxyEndToEnd, TarvoTakesTheProxyOptionAndThePasswordFromTheEnvironment) {
  ASSERT_TRUE(server_.Start());
  TProxyProcess dante;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDante(dante, true, port));
  const std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(server_.Port()), "--account",
                                         "alice", "--timeout", "10", "--proxy",
                                         "socks5://bob@127.0.0.1:" + std::to_string(port), "list"};
  TTarvoRun r = TTarvoProcess::Run(KORVEL_TARVO_TOOL, args, {"TARVO_PASSWORD=secret", "KORVEL_PROXY_PASSWORD=pw-bob"});
  EXPECT_EQ(r.exit, 0) << r.All() << "\n" << dante.Log();

  r = TTarvoProcess::Run(KORVEL_TARVO_TOOL, args, {"TARVO_PASSWORD=secret", "KORVEL_PROXY_PASSWORD=wrong-pw"});
  EXPECT_EQ(r.exit, 3) << r.All();
  EXPECT_NE(r.err.find("refused the user name and password"), std::string::npos) << r.All();
  EXPECT_EQ(r.All().find("wrong-pw"), std::string::npos) << r.All();
}

TEST_F(ProxyEndToEnd, KorvelAdminTakesTheSameProxyOption) {
  server_.Set("StartAdmin", 1);
  ASSERT_TRUE(server_.Start());
  TProxyProcess tiny;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartTinyproxy(tiny, true, port));
  const std::vector<std::string> args = {"--port", std::to_string(server_.AdminPort()), "--server-dir", server_.Dir(),
                                         "--proxy", "http://bob@127.0.0.1:" + std::to_string(port), "status"};
  TTarvoRun r = TTarvoProcess::Run(KORVEL_ADMIN_TOOL, args, {"KORVEL_PROXY_PASSWORD=pw-bob"});
  EXPECT_EQ(r.exit, 0) << r.All() << "\n" << tiny.Log();
  // Without the password and without a terminal to ask on (a session of
  // its own has none) it stops before connecting.
  std::string line = "timeout 20 env -u KORVEL_PROXY_PASSWORD setsid " + std::string(KORVEL_ADMIN_TOOL);
  for (const std::string& a : args) line += " '" + a + "'";
  const auto [exit, output] = RunProgram(line + " </dev/null");
  EXPECT_EQ(exit, 2) << output;
  EXPECT_NE(output.find("no proxy password: set KORVEL_PROXY_PASSWORD"), std::string::npos) << output;
}

}  // namespace
}  // namespace korvel::client
