// The proxy handshakes of the client's socket against a proxy played from a
// script on a loopback port: what the client sends, and how it takes the
// replies of a good proxy, a refusing one, a broken one and a silent one.
// The encoders and decoders are checked on their own first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/u_proxy_http.h"
#include "client/u_proxy_socks.h"
#include "client/u_sock_tarvo.h"

namespace korvel::client {
namespace {

using namespace std::chrono_literals;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// ---- Encoders and decoders -------------------------------------------------------

TEST(ProxyEncoding, Socks4RequestsCarryTheAddressOrTheName) {
  EXPECT_EQ(EncodeSocks4Connect({127, 0, 0, 1}, 7023, "bob"), B({4, 1, 0x1B, 0x6F, 127, 0, 0, 1}) + "bob" + B({0}));
  EXPECT_EQ(EncodeSocks4Connect({9, 9, 9, 9}, 80, "", "chat.example"),
            B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "chat.example" + B({0}));
}

TEST(ProxyEncoding, Socks5ConnectChoosesTheAddressType) {
  struct TCase {
    std::string host;
    std::optional<std::string> bytes;
  };
  const TCase cases[] = {
      {"10.1.2.3", B({5, 1, 0, 1, 10, 1, 2, 3, 0x1B, 0x6F})},
      {"::1", B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1B, 0x6F})},
      {"host.example", B({5, 1, 0, 3, 12}) + "host.example" + B({0x1B, 0x6F})},
      {std::string(255, 'a'), B({5, 1, 0, 3, 255}) + std::string(255, 'a') + B({0x1B, 0x6F})},
      {std::string(256, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const TCase& c : cases) EXPECT_EQ(EncodeSocks5Connect(c.host, 7023), c.bytes) << c.host.substr(0, 20);
}

TEST(ProxyEncoding, Socks5PasswordRequestFollowsRfc1929) {
  EXPECT_EQ(EncodeSocks5Password("al", "pw1"), B({1, 2}) + "al" + B({3}) + "pw1");
  EXPECT_EQ(EncodeSocks5Password("al", ""), B({1, 2}) + "al" + B({0}));
  EXPECT_FALSE(EncodeSocks5Password("", "pw"));
  EXPECT_FALSE(EncodeSocks5Password("al", std::string(256, 'p')));
  EXPECT_EQ(EncodeSocks5Greeting(false), B({5, 1, 0}));
  EXPECT_EQ(EncodeSocks5Greeting(true), B({5, 2, 0, 2}));
}

TEST(ProxyEncoding, HttpConnectAsksBasicOnlyWhenTold) {
  EXPECT_EQ(EncodeHttpConnect("chat.example", 7023, false, "bob", "pw"),
            "CONNECT chat.example:7023 HTTP/1.1\r\nHost: chat.example:7023\r\n\r\n");
  EXPECT_EQ(EncodeHttpConnect("::1", 7023, true, "Aladdin", "open sesame"),
            "CONNECT [::1]:7023 HTTP/1.1\r\nHost: [::1]:7023\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ProxyEncoding, HttpReplyHeadsAreJudged) {
  struct TCase {
    std::string head;
    bool sent_basic;
    bool credentials;
    bool ok;
    bool retry;
    int code;  // when not ok
    std::string text;
  };
  const std::string k407 = "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
  const TCase cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", false, false, true, false, 0, ""},
      {"HTTP/1.0 200\r\nVia: x\r\n\r\n", false, false, true, false, 0, ""},
      {k407, false, true, false, true, kProxyErrAuth, ""},
      {k407, true, true, false, false, kProxyErrAuth, "refused the user name and password"},
      {k407, false, false, false, false, kProxyErrAuth, "wants authentication"},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", true, true, false, false, kProxyErrAuth, "refused the user name"},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", false, false, false, false, kProxyErrRefused, "(401 Unauthorized)"},
      {"HTTP/1.1 407 No\r\nProxy-Authenticate: NTLM\r\nproxy-authenticate: Digest realm=\"r\"\r\n\r\n", false, true,
       false, false, kProxyErrAuth, "by NTLM, Digest; only Basic"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, false, false, false, kProxyErrRefused, "403 Forbidden"},
  };
  for (const TCase& c : cases) {
    const auto head = ParseHttpReplyHead(c.head);
    ASSERT_TRUE(head) << c.head;
    const TProxyResult r = JudgeHttpReply(*head, c.sent_basic, c.credentials);
    EXPECT_EQ(r.ok, c.ok) << c.head;
    EXPECT_EQ(r.retry_with_basic, c.retry) << c.head;
    if (!c.ok) {
      EXPECT_EQ(r.code, c.code) << c.head;
    }
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
  }
  for (const char* bad : {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/2 200\r\n\r\n", ""}) {
    EXPECT_FALSE(ParseHttpReplyHead(bad)) << bad;
  }
}

// ---- A scripted proxy -----------------------------------------------------------

// One step of a scripted connection: read exactly n bytes, read an HTTP
// head, write bytes, or close.
struct TStep {
  enum TKind { kRead, kReadHead, kWrite, kClose } kind;
  size_t n = 0;
  std::string bytes;
};
TStep Read(size_t n) { return {TStep::kRead, n, {}}; }
TStep ReadHead() { return {TStep::kReadHead, 0, {}}; }
TStep Write(std::string b) { return {TStep::kWrite, 0, std::move(b)}; }
TStep Close() { return {TStep::kClose, 0, {}}; }

// Plays one script per connection, connections one after another, then
// keeps the last connection open until the client closes it. Every wait is
// bounded by 5 seconds.
class TScriptedProxy {
 public:
  explicit TScriptedProxy(std::vector<std::vector<TStep>> connections) : connections_(std::move(connections)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(listen_fd_, 4) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TScriptedProxy() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  uint16_t Port() const { return port_; }
  // What the client sent on each connection; waits for the script's end.
  std::vector<std::string> Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  static bool WaitIn(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) > 0;
  }

  void Run() {
    for (const auto& script : connections_) {
      if (!WaitIn(listen_fd_)) return;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string got;
      bool open = Play(fd, script, got);
      received_.push_back(got);
      // Hold the connection until the client is done with it.
      char c;
      while (open && WaitIn(fd) && recv(fd, &c, 1, 0) == 1) got += c;
      close(fd);
    }
  }

  static bool Play(int fd, const std::vector<TStep>& script, std::string& got) {
    for (const TStep& s : script) {
      switch (s.kind) {
        case TStep::kRead:
          for (size_t i = 0; i < s.n; ++i) {
            char c;
            if (!WaitIn(fd) || recv(fd, &c, 1, 0) != 1) return true;
            got += c;
          }
          break;
        case TStep::kReadHead:
          for (int i = 0; i < 4096 && (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0); ++i) {
            char c;
            if (!WaitIn(fd) || recv(fd, &c, 1, 0) != 1) return true;
            got += c;
          }
          break;
        case TStep::kWrite:
          if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.bytes.size())) return true;
          break;
        case TStep::kClose:
          return false;
      }
    }
    return true;
  }

  std::vector<std::vector<TStep>> connections_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The server behind the proxy is never reached: the script answers for it.
TSocketOptions Through(uint8_t type, uint16_t proxy_port, std::string user = "", std::string pass = "") {
  TSocketOptions o;
  o.host = "127.0.0.1";
  o.port = 7023;
  o.timeout = 5000ms;
  o.proxy_type = type;
  o.proxy_host = "127.0.0.1";
  o.SetProxyPort(proxy_port);
  o.proxy_user = std::move(user);
  o.proxy_pass = std::move(pass);
  return o;
}

const std::string kServerPort = B({0x1B, 0x6F});
const std::string kSocks5Ok = B({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});

struct TScriptCase {
  const char* name;
  uint8_t type;
  std::string host;  // the server's, as the client names it
  std::string user, pass;
  std::vector<std::vector<TStep>> script;
  int code;                            // kSockErrNone: the tunnel opens
  std::string text;                    // part of the error
  std::vector<std::string> expected;  // what the proxy must have received, per connection
};

std::vector<TScriptCase> Cases() {
  const std::string s5_connect = B({5, 1, 0, 1, 127, 0, 0, 1}) + kServerPort;
  const std::string s5_login = B({1, 3}) + "bob" + B({6}) + "pw-bob";
  const std::string s4_connect = B({4, 1}) + kServerPort + B({127, 0, 0, 1}) + "bob" + B({0});
  const std::string head = "CONNECT 127.0.0.1:7023 HTTP/1.1\r\nHost: 127.0.0.1:7023\r\n\r\n";
  const std::string head_basic =
      "CONNECT 127.0.0.1:7023 HTTP/1.1\r\nHost: 127.0.0.1:7023\r\nProxy-Authorization: Basic Ym9iOnB3LWJvYg==\r\n\r\n";
  const std::string ask_basic = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"korvel\"\r\nConnection: close\r\n\r\n";
  return {
      // SOCKS 5
      {"socks5 without authentication", kProxySocks5, "127.0.0.1", "", "",
       {{Read(3), Write(B({5, 0})), Read(10), Write(kSocks5Ok)}}, kSockErrNone, "", {B({5, 1, 0}) + s5_connect}},
      {"socks5 with a name and an IPv6 reply", kProxySocks5, "chat.example", "", "",
       {{Read(3), Write(B({5, 0})), Read(19), Write(B({5, 0, 0, 4}) + std::string(16, '\1') + B({0, 1}))}},
       kSockErrNone, "", {B({5, 1, 0}) + B({5, 1, 0, 3, 12}) + "chat.example" + kServerPort}},
      {"socks5 with user and password", kProxySocks5, "127.0.0.1", "bob", "pw-bob",
       {{Read(4), Write(B({5, 2})), Read(12), Write(B({1, 0})), Read(10), Write(B({5, 0, 0, 3, 2}) + "px" + B({0, 1}))}},
       kSockErrNone, "", {B({5, 2, 0, 2}) + s5_login + s5_connect}},
      {"socks5 refuses the password", kProxySocks5, "127.0.0.1", "bob", "pw-bob",
       {{Read(4), Write(B({5, 2})), Read(12), Write(B({1, 1}))}}, kProxyErrAuth,
       "refused the user name and password (status 1)", {B({5, 2, 0, 2}) + s5_login}},
      {"socks5 wants a password none was given", kProxySocks5, "127.0.0.1", "", "", {{Read(3), Write(B({5, 0xFF}))}},
       kProxyErrAuth, "wants authentication", {B({5, 1, 0})}},
      {"socks5 chooses a method not offered", kProxySocks5, "127.0.0.1", "", "", {{Read(3), Write(B({5, 2}))}},
       kProxyErrProtocol, "method 0x02, which was not offered", {B({5, 1, 0})}},
      {"socks5 answers as version 4", kProxySocks5, "127.0.0.1", "", "", {{Read(3), Write(B({4, 0}))}},
       kProxyErrProtocol, "version 4, not 5", {B({5, 1, 0})}},
      {"socks5 reply code", kProxySocks5, "127.0.0.1", "", "",
       {{Read(3), Write(B({5, 0})), Read(10), Write(B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))}}, kProxyErrRefused,
       "reply code 5: connection refused", {B({5, 1, 0}) + s5_connect}},
      {"socks5 unknown address type", kProxySocks5, "127.0.0.1", "", "",
       {{Read(3), Write(B({5, 0})), Read(10), Write(B({5, 0, 0, 9, 0}))}}, kProxyErrProtocol, "address type 9",
       {B({5, 1, 0}) + s5_connect}},
      {"socks5 short reply", kProxySocks5, "127.0.0.1", "", "",
       {{Read(3), Write(B({5, 0})), Read(10), Write(B({5, 0, 0, 1, 127})), Close()}}, kProxyErrClosed,
       "closed the connection before its reply was complete", {B({5, 1, 0}) + s5_connect}},
      // SOCKS 4 and 4A
      {"socks4", kProxySocks4, "127.0.0.1", "bob", "", {{Read(12), Write(B({0, 90, 0, 0, 0, 0, 0, 0}))}},
       kSockErrNone, "", {s4_connect}},
      {"socks4a sends the name", kProxySocks4A, "chat.example", "", "",
       {{Read(22), Write(B({0, 90, 0, 0, 0, 0, 0, 0}))}}, kSockErrNone, "",
       {B({4, 1}) + kServerPort + B({0, 0, 0, 1, 0}) + "chat.example" + B({0})}},
      {"socks4 rejected", kProxySocks4, "127.0.0.1", "bob", "", {{Read(12), Write(B({0, 91, 0, 0, 0, 0, 0, 0}))}},
       kProxyErrRefused, "reply code 91", {s4_connect}},
      {"socks4 bad reply version", kProxySocks4, "127.0.0.1", "bob", "", {{Read(12), Write(B({5, 90, 0, 0, 0, 0, 0, 0}))}},
       kProxyErrProtocol, "reply version 5", {s4_connect}},
      {"socks4 short reply", kProxySocks4, "127.0.0.1", "bob", "", {{Read(12), Write(B({0, 90, 0})), Close()}},
       kProxyErrClosed, "closed the connection", {s4_connect}},
      {"socks4 cannot carry IPv6", kProxySocks4, "::1", "", "", {{}}, kProxyErrAddress, "needs an IPv4 address", {""}},
      // HTTP
      {"http tunnel", kProxyHttp, "127.0.0.1", "", "", {{ReadHead(), Write("HTTP/1.1 200 Connection established\r\n\r\n")}},
       kSockErrNone, "", {head}},
      {"http basic after 407", kProxyHttpAlt, "127.0.0.1", "bob", "pw-bob",
       {{ReadHead(), Write(ask_basic), Close()}, {ReadHead(), Write("HTTP/1.0 200 OK\r\n\r\n")}}, kSockErrNone, "",
       {head, head_basic}},
      {"http refuses the password", kProxyHttp, "127.0.0.1", "bob", "pw-bob",
       {{ReadHead(), Write(ask_basic), Close()}, {ReadHead(), Write(ask_basic), Close()}}, kProxyErrAuth,
       "refused the user name and password", {head, head_basic}},
      {"http wants a password none was given", kProxyHttp, "127.0.0.1", "", "", {{ReadHead(), Write(ask_basic)}},
       kProxyErrAuth, "wants authentication", {head}},
      {"http other scheme", kProxyHttp, "127.0.0.1", "bob", "pw-bob",
       {{ReadHead(), Write("HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\n\r\n")}}, kProxyErrAuth,
       "by Negotiate; only Basic is supported", {head}},
      {"http forbidden", kProxyHttp, "127.0.0.1", "", "", {{ReadHead(), Write("HTTP/1.1 403 Forbidden\r\n\r\n")}},
       kProxyErrRefused, "refused the tunnel (403 Forbidden)", {head}},
      {"http not a proxy", kProxyHttp, "127.0.0.1", "", "", {{ReadHead(), Write("SSH-2.0-x\r\n\r\n")}},
       kProxyErrProtocol, "not HTTP: SSH-2.0-x", {head}},
  };
}

TEST(ProxyHandshake, ScriptedProxiesAreTakenAsTheyAnswer) {
  for (const TScriptCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TScriptedProxy proxy(c.script);
    ASSERT_NE(proxy.Port(), 0);
    TSocketOptions o = Through(c.type, proxy.Port(), c.user, c.pass);
    o.host = c.host;
    TTarvoSocket s;
    const bool ok = s.Connect(o);
    EXPECT_EQ(ok, c.code == kSockErrNone) << s.LastError();
    EXPECT_EQ(s.LastErrorCode(), c.code) << s.LastError();
    EXPECT_NE(s.LastError().find(c.text), std::string::npos) << s.LastError();
    if (!c.pass.empty()) {
      EXPECT_EQ(s.LastError().find(c.pass), std::string::npos);
    }
    s.Disconnect();
    EXPECT_EQ(proxy.Received(), c.expected);
  }
}

TEST(ProxyHandshake, BytesRightAfterTheReplyBelongToTheServer) {
  struct TCase {
    uint8_t type;
    std::vector<TStep> script;
  };
  const TCase cases[] = {
      {kProxySocks5, {Read(3), Write(B({5, 0})), Read(10), Write(kSocks5Ok + "#hello")}},
      {kProxySocks4, {Read(9), Write(B({0, 90, 0, 0, 0, 0, 0, 0}) + "#hello")}},
      {kProxyHttp, {ReadHead(), Write("HTTP/1.1 200 OK\r\n\r\n#hello")}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ProxyKindText(c.type));
    TScriptedProxy proxy({c.script});
    TTarvoSocket s;
    ASSERT_TRUE(s.Connect(Through(c.type, proxy.Port()))) << s.LastError();
    std::string got;
    for (int i = 0; i < 10 && got.size() < 6; ++i) {
      if (s.ReadSome(got, DeadlineIn(2000ms)) != TIoStatus::kOk) break;
    }
    EXPECT_EQ(got, "#hello");
  }
}

TEST(ProxyHandshake, ASilentProxyEndsAtTheConnectTime) {
  TScriptedProxy proxy({{Read(3)}});
  TSocketOptions o = Through(kProxySocks5, proxy.Port());
  o.timeout = 300ms;
  TTarvoSocket s;
  EXPECT_FALSE(s.Connect(o));
  EXPECT_EQ(s.LastErrorCode(), kProxyErrTimeout) << s.LastError();
  EXPECT_NE(s.LastError().find("timed out waiting for the SOCKS 5 proxy"), std::string::npos) << s.LastError();
}

TEST(ProxyHandshake, AnUnreachableProxyIsNamed) {
  // A bound socket that does not listen: connecting to its port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  TTarvoSocket s;
  EXPECT_FALSE(s.Connect(Through(kProxyHttp, port)));
  close(fd);
  EXPECT_EQ(s.LastErrorCode(), kSockErrSystem + ECONNREFUSED) << s.LastError();
  EXPECT_NE(s.LastError().find("the HTTP proxy 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << s.LastError();
}

}  // namespace
}  // namespace korvel::client
