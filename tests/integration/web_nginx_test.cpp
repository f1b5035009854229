// The browser port behind Debian's nginx, configured with the server block
// of docs/nginx-korvel.conf (what the README shows) and only its addresses,
// ports and certificate changed: TLS ends at nginx on loopback, the page's
// files and its WebSocket pass through to the server's plain browser port,
// and the server takes the person's address from X-Forwarded-For because
// nginx is a trusted proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/prepared_base.h"
#include "tests/support/test_server.h"
#include "tests/support/ws_test_client.h"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kPassword[] = "secret";
constexpr char kIndex[] = "<!doctype html><title>Korvel</title>\n";

// Replaces every occurrence of from; false when there was none (the file
// changed under the test).
bool ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = text.find(from);
  if (pos == std::string::npos) return false;
  for (; pos != std::string::npos; pos = text.find(from, pos + to.size())) text.replace(pos, from.size(), to);
  return true;
}

// nginx as a child in one process (no master, no workers to chase), with
// every file it writes in its own directory; stopped by its pid when this
// goes out of scope, whatever the test did.
class TNginx {
 public:
  ~TNginx() { Stop(); }

  bool Start(const std::string& dir) {
    const std::string conf = dir + "/nginx.conf";
    const std::string globals = "daemon off; master_process off; pid " + dir + "/nginx.pid; error_log " + dir +
                                "/error.log;";
    const std::string out = dir + "/nginx.out";
    std::vector<std::string> args = {kNginx, "-p", dir + "/", "-c", conf, "-g", globals};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, kNginx, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void Stop() {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && Running(); ++i) std::this_thread::sleep_for(milliseconds(20));
    if (!Running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class WebNginx : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    if (!fs::exists(kNginx)) GTEST_SKIP() << kNginx << " is not installed (tools/setup-deps.sh installs it)";
  }
  // A free port none of the server's settings names yet.
  uint16_t OtherFreePort(uint16_t besides) const {
    for (int i = 0; i < 20; ++i) {
      const uint16_t p = TestServer::FreePort();
      if (p != 0 && p != server_.Port() && p != server_.TlsPort() && p != server_.AdminPort() && p != besides) {
        return p;
      }
    }
    return 0;
  }
};

TEST_F(WebNginx, PageAndSessionThroughTheReadmeServerBlock) {
  const uint16_t web_port = OtherFreePort(0);
  const uint16_t nginx_port = OtherFreePort(web_port);
  ASSERT_NE(web_port, 0);
  ASSERT_NE(nginx_port, 0);
  const std::string page_origin = "https://127.0.0.1:" + std::to_string(nginx_port);
  server_.Set("PortWeb", web_port);
  server_.Set("TrustedProxies", "127.0.0.1");
  server_.Set("WebOrigins", page_origin);
  {
    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    for (const char* a : {"alice", "bob"}) {
      ASSERT_TRUE(prepared.AddAccount(a, kPassword));
      ASSERT_TRUE(prepared.StoreContacts(a, {}));
    }
  }
  fs::create_directories(server_.Path("Web"));
  std::ofstream(server_.Path("Web/index.html")) << kIndex;
  ASSERT_TRUE(server_.Start()) << server_.Output();
  ASSERT_TRUE(server_.WaitListening(web_port)) << server_.Output();

  // nginx's directory: inside the server's, so a failed test keeps both.
  const std::string dir = server_.Path("nginx");
  fs::create_directories(dir);
  ASSERT_TRUE(MakeSelfSignedCertificate(dir + "/cert.pem", dir + "/key.pem"));
  std::string block = TestServer::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/docs/nginx-korvel.conf");
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(ReplaceAll(block, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nginx_port) + " ssl;"));
  ASSERT_TRUE(ReplaceAll(block, "/etc/ssl/certs/chat.example.org.pem", dir + "/cert.pem"));
  ASSERT_TRUE(ReplaceAll(block, "/etc/ssl/private/chat.example.org.key", dir + "/key.pem"));
  ASSERT_TRUE(ReplaceAll(block, "http://127.0.0.1:7080", "http://127.0.0.1:" + std::to_string(web_port)));
  std::string conf = "events { worker_connections 64; }\nhttp {\n";
  conf += "  access_log " + dir + "/access.log;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
  }
  conf += block + "}\n";
  std::ofstream(dir + "/nginx.conf") << conf;

  TNginx nginx;
  ASSERT_TRUE(nginx.Start(dir));
  for (int i = 0; i < 500 && nginx.Running() && !server_.IsListening(nginx_port); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(nginx.Running() && server_.IsListening(nginx_port))
      << TestServer::ReadFile(dir + "/nginx.out") << TestServer::ReadFile(dir + "/error.log");

  // The page's files over TLS.
  TWsTestClient files;
  ASSERT_TRUE(files.Connect(nginx_port, TTransport::kTls));
  const THttpReply index = files.Http("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx_port) +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(index.status, 200) << index.head;
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(index.Header("X-Content-Type-Options"), "nosniff");

  // Another site's page is refused through the proxy as well.
  TWsTestClient stranger;
  ASSERT_TRUE(stranger.Connect(nginx_port, TTransport::kTls));
  EXPECT_EQ(stranger.Upgrade(TWsTestClient::UpgradeHead(nginx_port, {{"Origin", "https://evil.example"}})), 403);

  // The page's session, from 127.0.0.5 as far as nginx sees it.
  TWsTestClient page;
  TConnectOptions from;
  from.source = "127.0.0.5";
  ASSERT_TRUE(page.Connect(nginx_port, TTransport::kTls, from));
  ASSERT_EQ(page.Upgrade(TWsTestClient::UpgradeHead(nginx_port, {}, "GET /tarvo HTTP/1.1", true)), 101)
      << page.ResponseHead() << TestServer::ReadFile(dir + "/error.log");
  ASSERT_TRUE(page.HelloAndLogin("alice", kPassword).Ok());
  ASSERT_NO_FATAL_FAILURE(SetWebTestCaps(page));
  TTestClient bob;
  ASSERT_TRUE(bob.Connect(server_.Port()));
  ASSERT_TRUE(bob.HelloAndLogin("bob", kPassword).Ok());
  ASSERT_NO_FATAL_FAILURE(SetWebTestCaps(bob));

  ASSERT_TRUE(page.Send(kBexMessages, kMsgSend, TextMessage("bob", 7, "through nginx")));
  TRecvResult got = bob.ReceiveUntil(kBexMessages, kMsgDeliver);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Fields().Text(0x0004), "through nginx");
  ASSERT_TRUE(bob.Send(kBexMessages, kMsgSend, TextMessage("alice", 8, "and back")));
  got = page.ReceiveUntil(kBexMessages, kMsgDeliver);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Fields().Text(0x0004), "and back");
  ASSERT_TRUE(page.Send(kBexMessages, kMsgAck, TWtldBuilder().Text(0x0001, "bob").U32(0x0002, 8), 9));
  EXPECT_TRUE(bob.ReceiveUntil(kBexMessages, kMsgAck).Ok());

  ASSERT_TRUE(server_.WaitForLog("L LOGGED_IN alice")) << server_.Log();
  EXPECT_EQ(LoginAddress(server_.Log(), "alice"), "127.0.0.5") << server_.Log();

  // A clean close passes through both ways.
  ASSERT_TRUE(page.SendRaw(TWsTestClient::Frame(TWsOpcode::kClose, true, WordToBytes(1000))));
  EXPECT_TRUE(page.ExpectClosed().closed);
  EXPECT_EQ(page.CloseCode(), kWsCloseNormal);
  EXPECT_TRUE(page.MessagesWhole());
}

// The README shows the block this test runs, indented as code, word for word.
TEST(WebNginxReadme, ShowsTheTestedBlock) {
  const std::string block = TestServer::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/docs/nginx-korvel.conf");
  ASSERT_FALSE(block.empty());
  std::string indented;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    indented += (line.empty() ? "" : "    " + line) + "\n";
    start = end + 1;
  }
  const std::string readme = TestServer::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find(indented), std::string::npos) << "README.md should show docs/nginx-korvel.conf as it is";
}

}  // namespace
}  // namespace korvel
