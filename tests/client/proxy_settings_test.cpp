// How proxy settings are read before a connect (trimmed; a proxy without a
// host or a usable port is no proxy), the socket's refusals with their
// codes, and the proxy option of the command-line tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/u_proxy_settings.h"
#include "client/u_proxy_url.h"
#include "client/u_sock_tarvo.h"

namespace korvel::client {
namespace {

using namespace std::chrono_literals;

// PrepareProxy gets the type, host and port as text; a host that trims to empty, a blank port, 0,
// 65536, or a port with a sign or trailing letter, and the type kProxyNone, all give kProxyNone
// with port 0, while " 1080 " with a tab-padded host gives SOCKS 5 on 1080.
TEST(ProxySettings, HalfFilledProxiesMeanNone) {
  struct TCase {
    uint8_t type;
    std::string host, port;
    uint8_t want_type;
    uint16_t want_port;
  };
  const TCase cases[] = {
      {kProxySocks5, "127.0.0.1", "1080", kProxySocks5, 1080},
      {kProxySocks5, " 127.0.0.1\t", " 1080 ", kProxySocks5, 1080},
      {kProxyHttpAlt, "proxy", "65535", kProxyHttpAlt, 65535},
      {kProxySocks5, "127.0.0.1", "", kProxyNone, 0},
      {kProxySocks5, "127.0.0.1", "   ", kProxyNone, 0},
      {kProxySocks4, "", "1080", kProxyNone, 0},
      {kProxySocks4, "  ", "1080", kProxyNone, 0},
      {kProxyHttp, "proxy", "0", kProxyNone, 0},
      {kProxyHttp, "proxy", "65536", kProxyNone, 0},
      {kProxyHttp, "proxy", "80x", kProxyNone, 0},
      {kProxyHttp, "proxy", "+80", kProxyNone, 0},
      {kProxyHttp, "proxy", "-1", kProxyNone, 0},
      {kProxyNone, "proxy", "8080", kProxyNone, 0},
  };
  for (const TCase& c : cases) {
    // The password " p " keeps its spaces so the check below can show that credentials pass
    // through untrimmed while the host is trimmed.
    const TProxyPlan plan = PrepareProxy(c.type, c.host, c.port, "u", " p ");
    EXPECT_EQ(plan.type, c.want_type) << c.host << ":" << c.port;
    EXPECT_EQ(plan.port, c.want_port) << c.host << ":" << c.port;
    // Host and password are compared only for plans that kept a proxy.
    if (plan.Used()) {
      EXPECT_EQ(plan.host, TrimText(c.host));
      EXPECT_EQ(plan.pass, " p ");  // credentials are not trimmed
    }
  }
}

// A loopback listener that never accepts: a connect to it succeeds from
// the backlog, which is all a direct connect needs here.
class TBacklogListener {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, read back with getsockname; if any
  // step fails port_ stays 0, which the test asserts against.
  TBacklogListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TBacklogListener() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ProxySettings, ConnectRefusesMissingHostOrPortAndIgnoresHalfProxies) {
  TBacklogListener server;
  ASSERT_NE(server.Port(), 0);
  struct TCase {
    const char* name;
    std::string host;
    uint16_t port;  // 1: the listener's
    uint8_t proxy_type;
    std::string proxy_host, proxy_port;
    int code;  // kSockErrNone: connected
    std::string text;
  };
  // The half-filled proxy cases connect straight to the listener, matching PrepareProxy's rule;
  // "blank host" shows a full SOCKS 5 proxy does not hide the missing-host refusal, and type 9 is
  // refused as a protocol error naming the number.
  const TCase cases[] = {
      {"no host", "", 1, 0, "", "", kSockErrNoHost, "Set remote host address"},
      {"blank host", "  ", 1, kProxySocks5, "127.0.0.1", "1080", kSockErrNoHost, "Set remote host address"},
      {"port 0", "127.0.0.1", 0, 0, "", "", kSockErrNoPort, "Set remote port"},
      {"socks5 without a port goes direct", "127.0.0.1", 1, kProxySocks5, "127.0.0.1", "", kSockErrNone, ""},
      {"socks4 without a host goes direct", " 127.0.0.1 ", 1, kProxySocks4, "", "1080", kSockErrNone, ""},
      {"http with port 0 goes direct", "127.0.0.1", 1, kProxyHttp, "127.0.0.1", "0", kSockErrNone, ""},
      {"unknown proxy type", "127.0.0.1", 1, 9, "127.0.0.1", "1080", kProxyErrProtocol, "unknown proxy type 9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSocketOptions o;
    o.host = c.host;
    o.port = c.port == 1 ? server.Port() : c.port;
    o.timeout = 2000ms;
    o.proxy_type = c.proxy_type;
    o.proxy_host = c.proxy_host;
    o.proxy_port = c.proxy_port;
    TTarvoSocket s;
    // Connect must return true exactly when kSockErrNone is expected; code and text are checked on
    // success too, where they must be none and empty.
    EXPECT_EQ(s.Connect(o), c.code == kSockErrNone) << s.LastError();
    EXPECT_EQ(s.LastErrorCode(), c.code);
    EXPECT_EQ(s.LastError(), c.text);
  }
}

// A socket that never connected refuses a write as closed and records the generic failure code and
// text.
TEST(ProxySettings, WritingWithoutAConnectionFails) {
  TTarvoSocket s;
  EXPECT_EQ(s.WriteAll("x", DeadlineIn(100ms)), TIoStatus::kClosed);
  EXPECT_EQ(s.LastErrorCode(), kSockErrFailed);
  EXPECT_EQ(s.LastError(), "Connection failed");
}

// Surrounding spaces and a trailing slash are dropped, the user runs to the last '@'
// ("a@b@[::1]:9050" gives user "a@b" and host "::1" without brackets), and a password in the
// address is refused with a pointer to KORVEL_PROXY_PASSWORD.
TEST(ProxyOption, AddressesAreParsed) {
  struct TCase {
    std::string text;
    bool ok;
    uint8_t type;
    std::string host;
    uint16_t port;
    std::string user;
    std::string error;  // part of it
  };
  const TCase cases[] = {
      {"socks5://127.0.0.1:1080", true, kProxySocks5, "127.0.0.1", 1080, "", ""},
      {" http://bob@proxy.example:3128/ ", true, kProxyHttp, "proxy.example", 3128, "bob", ""},
      {"socks4a://a@b@[::1]:9050", true, kProxySocks4A, "::1", 9050, "a@b", ""},
      {"socks4://h:1", true, kProxySocks4, "h", 1, "", ""},
      {"127.0.0.1:1080", false, 0, "", 0, "", "TYPE://[USER@]HOST:PORT"},
      {"ftp://h:21", false, 0, "", 0, "", "unknown proxy type \"ftp\""},
      {"socks5://bob:secret@h:1080", false, 0, "", 0, "", "KORVEL_PROXY_PASSWORD"},
      {"socks5://@h:1080", false, 0, "", 0, "", "empty proxy user"},
      {"socks5://h", false, 0, "", 0, "", "needs a port"},
      {"socks5://h:0", false, 0, "", 0, "", "bad proxy port"},
      {"socks5://h:http", false, 0, "", 0, "", "bad proxy port"},
      {"socks5://:1080", false, 0, "", 0, "", "bad proxy host"},
      {"socks5://[::1]1080", false, 0, "", 0, "", "[ADDRESS]:PORT"},
  };
  for (const TCase& c : cases) {
    std::string error;
    const auto a = ParseProxyAddress(c.text, error);
    // ASSERT stops the test at the first case whose success or failure differs from the table.
    ASSERT_EQ(a.has_value(), c.ok) << c.text << ": " << error;
    if (a) {
      EXPECT_EQ(a->type, c.type) << c.text;
      EXPECT_EQ(a->host, c.host) << c.text;
      EXPECT_EQ(a->port, c.port) << c.text;
      EXPECT_EQ(a->user, c.user) << c.text;
    } else {
      // The error only has to contain the expected fragment, so surrounding wording may change
      // without breaking the case.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
      // A password typed into the address is not repeated in the message.
      EXPECT_EQ(error.find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvel::client
