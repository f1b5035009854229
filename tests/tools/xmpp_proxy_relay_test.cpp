// The loopback relay of the XMPP transport against a scripted SOCKS 5 proxy
// on 127.0.0.1, all in one thread: the relay is pumped as the plugin's Tick
// would, the test plays both libstrophe's side and the proxy's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "xmpp_proxy_relay.h"

namespace krvxmpp {
namespace {

// A socket closed when the test ends, however it ends.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) close(fd);
  }
};

int ListenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Reads what is there; sets eof when the peer has closed.
void ReadSome(int fd, std::string& into, bool* eof = nullptr) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && eof) *eof = true;
    return;
  }
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

class XmppProxyRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t proxy_port = 0;
    proxy_listener_.fd = ListenLoopback(proxy_port);
    ASSERT_GE(proxy_listener_.fd, 0);
    TProxyTarget t;
    t.kind = TProxyKind::kSocks5;
    t.proxy_host = "127.0.0.1";
    t.proxy_port = proxy_port;
    t.user = "bob";
    t.pass = "secret-pw";
    t.host = "xmpp.example";
    t.port = 5222;
    std::string error;
    ASSERT_TRUE(relay_.Open(t, error)) << error;
    client_.fd = ConnectLoopback(relay_.Port());
    ASSERT_GE(client_.fd, 0);
  }

  // Pumps the relay until done() or about 5 s.
  bool Until(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      relay_.Pump();
      if (proxy_.fd < 0) proxy_.fd = accept(proxy_listener_.fd, nullptr, nullptr);
      if (proxy_.fd >= 0) {
        fcntl(proxy_.fd, F_SETFL, O_NONBLOCK);
        ReadSome(proxy_.fd, at_proxy_, &proxy_eof_);
      }
      ReadSome(client_.fd, at_client_, &client_eof_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Waits for exactly `request` at the proxy, then answers with reply.
  void Expect(const std::string& request, const std::string& reply) {
    ASSERT_TRUE(Until([&] { return at_proxy_.size() >= request.size(); })) << "proxy got " << at_proxy_.size();
    EXPECT_EQ(at_proxy_, request);
    at_proxy_.clear();
    ASSERT_EQ(send(proxy_.fd, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  }

  TXmppProxyRelay relay_;
  TFd proxy_listener_, proxy_, client_;
  std::string at_proxy_, at_client_;
  bool proxy_eof_ = false, client_eof_ = false;
};

TEST_F(XmppProxyRelay, TunnelsBothWaysAndEndsWithTheServer) {
  // libstrophe talks first, before the tunnel exists: held back, not lost.
  ASSERT_EQ(send(client_.fd, "<stream>", 8, 0), 8);
  Expect(B({5, 2, 0, 2}), B({5, 2}));
  Expect(B({1, 3}) + "bob" + B({9}) + "secret-pw", B({1, 0}));
  Expect(B({5, 1, 0, 3, 12}) + "xmpp.example" + B({0x14, 0x66}), B({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}) + "<ok>");
  ASSERT_TRUE(Until([&] { return at_proxy_ == "<stream>" && at_client_ == "<ok>"; }))
      << at_proxy_ << " / " << at_client_;
  EXPECT_TRUE(relay_.Tunnelled());

  const std::string big(200 * 1024, 'x');  // more than the relay buffers at once
  size_t sent = 0;
  ASSERT_TRUE(Until([&] {
    if (sent < big.size()) {
      const ssize_t n = send(client_.fd, big.data() + sent, big.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return at_proxy_.size() == 8 + big.size();
  })) << at_proxy_.size();
  EXPECT_EQ(at_proxy_.substr(8), big);

  close(proxy_.fd);
  proxy_.fd = -1;
  proxy_listener_.fd = (close(proxy_listener_.fd), -1);
  ASSERT_TRUE(Until([&] { return client_eof_; }));
  EXPECT_TRUE(relay_.Closed());
  EXPECT_FALSE(relay_.Failed());
}

TEST_F(XmppProxyRelay, RefusalClosesTheClientAndNamesTheStep) {
  Expect(B({5, 2, 0, 2}), B({5, 2}));
  Expect(B({1, 3}) + "bob" + B({9}) + "secret-pw", B({1, 1}));
  ASSERT_TRUE(Until([&] { return client_eof_; }));
  EXPECT_TRUE(relay_.Failed());
  EXPECT_NE(relay_.Error().find("SOCKS 5 login"), std::string::npos) << relay_.Error();
  EXPECT_EQ(relay_.Error().find("secret-pw"), std::string::npos);
}

TEST_F(XmppProxyRelay, ProxyThatHangsUpMidHandshakeIsAFailure) {
  ASSERT_TRUE(Until([&] { return !at_proxy_.empty(); }));
  close(proxy_.fd);
  proxy_.fd = -1;
  proxy_listener_.fd = (close(proxy_listener_.fd), -1);
  ASSERT_TRUE(Until([&] { return client_eof_; }));
  EXPECT_TRUE(relay_.Failed());
  EXPECT_NE(relay_.Error().find("handshake"), std::string::npos) << relay_.Error();
}

TEST(XmppProxyRelayOpen, NoProxyListeningFailsAtOnce) {
  uint16_t port = 0;
  { TFd closed{ListenLoopback(port)}; }  // a port nothing listens on any more
  TProxyTarget t;
  t.proxy_host = "127.0.0.1";
  t.proxy_port = port;
  t.host = "xmpp.example";
  t.port = 5222;
  TXmppProxyRelay relay;
  std::string error;
  if (relay.Open(t, error)) {
    TFd client{ConnectLoopback(relay.Port())};
    for (int i = 0; i < 200 && !relay.Failed(); ++i) {
      relay.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = relay.Error();
  }
  EXPECT_NE(error.find("proxy: cannot connect"), std::string::npos) << error;
}

}  // namespace
}  // namespace krvxmpp
