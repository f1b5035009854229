// The load tool's login state machine meeting redirects: a hello redirect
// and a login redirect with its cookie send the same login on to the named
// loopback address, the hop limit and unusable redirects fail it with a
// cause, and the hello after a login redirect presents the cookie.
#include "tools/load/load_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/u_redirect.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel {
namespace {

const std::string kKey(32, 'K');

struct TSent {
  uint16_t subtype = 0;
  std::string data;
};

// What the connection queued, read back as the server reads it.
std::vector<TSent> TakeSent(TLoadConnection& c) {
  std::vector<TSent> sent;
  TBexFramer server(kClientPortRules);
  for (std::string_view bytes = c.framer.TakeWrite(); !bytes.empty(); bytes = c.framer.TakeWrite()) {
    server.Feed(bytes, [&](const TBexView& v) {
      sent.push_back({v.subtype, std::string(v.data)});
      return TBexOutcome::Continue();
    });
    c.framer.WriteCompleted();
  }
  return sent;
}

class LoadRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.name = "load000001";
    c_.Begin(1, /*registration=*/false);
    c_.OnConnected(account_);
  }

  TLoadEvent Reply(uint16_t subtype, const std::string& data) {
    return c_.OnBex(TBexView{1, kBexCommon, subtype, 1, data}, account_, settings_);
  }
  // What the worker does between hops: a new socket, the same login.
  void NextHop() {
    c_.Reset();
    c_.step = TLoadStep::kConnecting;
    c_.OnConnected(account_);
  }
  static std::string HelloRedirect(const std::string& host, uint32_t port) {
    return MakeWtld(0x0003, host) + MakeWtld(0x0004, DWordToBytes(port));
  }

  TLoadAccount account_;
  TLoadSettings settings_;
  TLoadConnection c_;
};

TEST_F(LoadRedirect, HelloRedirectGoesOnAtTheNamedAddress) {
  TakeSent(c_);
  ASSERT_EQ(Reply(kCommonHelloReply, HelloRedirect("127.0.0.5", 24301)), TLoadEvent::kRedirect);
  EXPECT_EQ(c_.redirect_ip, 0x7F000005u);
  EXPECT_EQ(c_.redirect_port, 24301);
  EXPECT_EQ(c_.redirects, 1u);
  NextHop();
  const std::vector<TSent> sent = TakeSent(c_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, MakeWtld(0x0001, account_.name));  // no cookie after a hello redirect
  EXPECT_EQ(Reply(kCommonHelloReply, MakeWtld(0x0002, kKey)), TLoadEvent::kNone);
  EXPECT_EQ(Reply(kCommonLoginReply, MakeWtld(0x0003, DWordToBytes(kMaxBexDataLen))), TLoadEvent::kLoggedIn);
}

TEST_F(LoadRedirect, LoginRedirectsCookieIsPresentedAndAnsweredWithTheLoginReply) {
  const std::string cookie("c\0k", 3);
  ASSERT_EQ(Reply(kCommonHelloReply, MakeWtld(0x0002, kKey)), TLoadEvent::kNone);
  ASSERT_EQ(Reply(kCommonLoginReply,
                  MakeWtld(0x0004, "localhost") + MakeWtld(0x0005, DWordToBytes(24302)) + MakeWtld(0x0006, cookie)),
            TLoadEvent::kRedirect);
  EXPECT_EQ(c_.redirect_ip, 0x7F000001u);
  NextHop();
  const std::vector<TSent> sent = TakeSent(c_);
  ASSERT_EQ(sent.size(), 1u);
  const TWtldFields f(sent[0].data, TWtldWidth::kExact);
  EXPECT_EQ(f.Text(0x0001), account_.name);
  EXPECT_EQ(f.Raw(0x0002), cookie);
  EXPECT_EQ(Reply(kCommonLoginReply, MakeWtld(0x0003, DWordToBytes(kMaxBexDataLen))), TLoadEvent::kLoggedIn);
  // A new login starts without the old hops.
  c_.Begin(1, false);
  EXPECT_EQ(c_.redirects, 0u);
  EXPECT_TRUE(c_.cookie.empty());
  EXPECT_EQ(c_.redirect_port, 0);
}

TEST_F(LoadRedirect, TheFourthRedirectFails) {
  for (uint32_t hop = 0; hop < client::kMaxRedirects; ++hop) {
    ASSERT_EQ(Reply(kCommonHelloReply, HelloRedirect("127.0.0.1", 24303)), TLoadEvent::kRedirect) << hop;
    NextHop();
  }
  EXPECT_EQ(Reply(kCommonHelloReply, HelloRedirect("127.0.0.1", 24303)), TLoadEvent::kFailed);
  EXPECT_EQ(c_.cause.Text(), "too_many_redirects");
}

TEST_F(LoadRedirect, UnusableRedirectsFailWithACause) {
  struct TCase {
    const char* name;
    std::string reply;
    const char* cause;
  };
  const TCase cases[] = {
      {"no host", HelloRedirect("", 24304), "redirect_unusable_in_hello"},
      {"port 0", HelloRedirect("127.0.0.1", 0), "redirect_unusable_in_hello"},
      {"port out of range", HelloRedirect("127.0.0.1", 65536), "redirect_unusable_in_hello"},
      {"not loopback", HelloRedirect("192.0.2.1", 24304), "redirect_not_loopback_in_hello"},
      {"a name", HelloRedirect("node2.example", 24304), "redirect_not_loopback_in_hello"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_.Begin(1, false);
    c_.OnConnected(account_);
    EXPECT_EQ(Reply(kCommonHelloReply, tc.reply), TLoadEvent::kFailed);
    EXPECT_EQ(c_.cause.Text(), tc.cause);
  }
}

TEST_F(LoadRedirect, AFailedConnectAfterARedirectSaysSo) {
  ASSERT_EQ(Reply(kCommonHelloReply, HelloRedirect("127.0.0.1", 24305)), TLoadEvent::kRedirect);
  c_.Reset();
  c_.step = TLoadStep::kConnecting;
  EXPECT_EQ(c_.OnClosed(), TLoadEvent::kFailed);
  EXPECT_EQ(c_.cause.Text(), "redirect_connect_failed");
}

// --ports: every node gets its share of first hops, whatever the worker's
// slice; without the list every login starts at --port.
TEST(LoadFirstPort, AccountsStartAtTheNodesInTurn) {
  TLoadSettings s;
  s.port = 25101;
  EXPECT_EQ(s.FirstPort(0), 25101);
  EXPECT_EQ(s.FirstPort(7), 25101);
  s.ports = {25101, 25102, 25103};
  std::vector<int> hits(3, 0);
  for (uint32_t account = 1000; account < 1300; ++account) {
    const uint16_t p = s.FirstPort(account);
    ASSERT_GE(p, 25101);
    ASSERT_LE(p, 25103);
    ++hits[p - 25101];
  }
  EXPECT_EQ(hits, (std::vector<int>{100, 100, 100}));
  EXPECT_NE(s.FirstPort(1000), s.FirstPort(1001));
}

}  // namespace
}  // namespace korvel
