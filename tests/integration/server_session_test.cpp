// The messaging server over real sockets: the connection state machine,
// hello, login, registration, the clocks, the kick of an older login, the
// ban check, the log lines, TLS and a clean shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }

class ServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("RegSecEmailRequired", 0);
    // Tests register more accounts from one address than strangers may.
    server_.Set("CurAdminKey", "admin-key-for-tests");
  }

  void Start() { ASSERT_TRUE(server_.Start()); }

  // Registers an account through the protocol.
  void Register(const std::string& name, const std::string& password) {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.RegistrationHello().Ok());
    TReply r = c.Register(name, password, "", "admin-key-for-tests");
    ASSERT_TRUE(r.expected) << name;
    ASSERT_EQ(r.code.value_or(99), 0) << name;
  }

  void LogIn(TTestClient& c, const std::string& name, const std::string& password) {
    ASSERT_TRUE(c.Connect(server_.Port()));
    TReply r = c.HelloAndLogin(name, password);
    ASSERT_TRUE(r.Ok()) << name << " code " << r.code.value_or(0);
  }

  TestServer server_;
};

TEST_F(ServerSession, SuccessfulLoginAnnouncesFamiliesAndLimits) {
  Start();
  Register("alice", "secret");
  TTestClient c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  TReply hello = c.Hello("ALICE");  // any letter case
  ASSERT_TRUE(hello.Ok());
  EXPECT_EQ(hello.fields.Text(0x0002).size(), 32u);
  TReply login = c.Login("Alice", "secret");
  ASSERT_TRUE(login.Ok());
  const std::string expected_families(
      "\x00\x02\x00\x15\x00\x03\x00\x0C\x00\x04\x00\x0C\x00\x05\x00\x0A"
      "\x00\x06\x00\x06\x00\x07\x00\x05\x00\x08\x00\x09", 28);
  const std::string expected_descriptors(
      "\x00\x02\x00\x01\x00\x01\x00\x03" "\x00\x03\x00\x01\x00\x01\x00\x05"
      "\x00\x04\x00\x01\x00\x01\x00\x02" "\x00\x05\x00\x01\x00\x01\x00\x01"
      "\x00\x06\x00\x01\x00\x01\x00\x01" "\x00\x07\x00\x01\x00\x01\x00\x01"
      "\x00\x08\x00\x01\x00\x01\x00\x02", 56);
  EXPECT_EQ(login.fields.Types(), (std::vector<uint32_t>{0x0002, 0x0003, 0x0008}));
  EXPECT_EQ(login.fields.Get(0x0002).value_or(""), expected_families);
  EXPECT_EQ(login.fields.U32(0x0003).value_or(0), 131072u);
  EXPECT_EQ(login.fields.Get(0x0008).value_or(""), expected_descriptors);

  ASSERT_TRUE(c.Ping(77));
  TRecvResult pong = c.ReceiveUntil(kBexCommon, kCommonPong);
  ASSERT_TRUE(pong.Ok());
  EXPECT_EQ(pong->request_id, 77u);
  EXPECT_TRUE(server_.WaitForLog("L LOGGED_IN ALICE")) << "the name as given in hello";
}

// What the server does with a BEX that is not allowed where it arrives.
struct TStepCase {
  const char* name;
  int setup;  // 0 connected, 1 after a normal hello, 2 after a registration hello, 3 logged in
  uint16_t type;
  uint16_t subtype;
  std::string data;
  uint16_t reason;
};

TEST_F(ServerSession, BexOutOfStepClosesWithItsReason) {
  Start();
  Register("bob", "pw1");
  const TStepCase cases[] = {
      {"second hello", 1, kBexCommon, kCommonHello, MakeWtld(1, "bob"), Reason(TDisconnectReason::kBadStep)},
      {"login after registration hello", 2, kBexCommon, kCommonLogin, MakeWtld(1, "bob"), Reason(TDisconnectReason::kBadStep)},
      {"register after normal hello", 1, kBexCommon, kCommonRegister, MakeWtld(1, "x"), Reason(TDisconnectReason::kBadStep)},
      {"contact list before login", 1, kBexContactList, kClParamsRequest, "", Reason(TDisconnectReason::kBadStep)},
      {"ping before login", 0, kBexCommon, kCommonPing, "", Reason(TDisconnectReason::kBadStep)},
      {"pong without a ping", 3, kBexCommon, kCommonPong, "", Reason(TDisconnectReason::kBadStep)},
      {"ping with data", 3, kBexCommon, kCommonPing, "x", Reason(TDisconnectReason::kBadWtld)},
      {"unknown family", 3, 0x0009, 0x0001, "", Reason(TDisconnectReason::kBadType)},
      {"unknown common subtype", 3, kBexCommon, 0x0020, "", Reason(TDisconnectReason::kBadSubtype)},
      {"unknown hello field", 0, kBexCommon, kCommonHello, MakeWtld(9, "x"), Reason(TDisconnectReason::kBadWtld)},
      {"registration flag with a name", 0, kBexCommon, kCommonHello,
       MakeWtld(1, "bob") + MakeWtld(3, ""), Reason(TDisconnectReason::kBadWtld)},
      {"registration flag with data", 0, kBexCommon, kCommonHello, MakeWtld(3, "x"), Reason(TDisconnectReason::kBadWtld)},
  };
  for (const TStepCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    if (tc.setup == 1) {
      ASSERT_TRUE(c.Hello("bob").Ok());
    }
    if (tc.setup == 2) {
      ASSERT_TRUE(c.RegistrationHello().Ok());
    }
    if (tc.setup == 3) {
      ASSERT_TRUE(c.HelloAndLogin("bob", "pw1").Ok());
    }
    ASSERT_TRUE(c.Send(tc.type, tc.subtype, tc.data));
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, tc.reason);
  }
}

TEST_F(ServerSession, BrokenFramingClosesSilentlyOrWithReasonFour) {
  Start();
  {
    TTestClient c;  // the first BEX must carry sequence 0
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.SendWithSequence(1, kBexCommon, kCommonHello, MakeWtld(1, "x")));
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kBadSequence));
  }
  {
    TTestClient c;  // a header announcing more than 131072 bytes
    ASSERT_TRUE(c.Connect(server_.Port()));
    std::string header("#\0\0\0\0\0\x01\0\x01\0\0\0\0\0\x02\0\x01", 17);
    ASSERT_TRUE(c.SendRaw(header));
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye);
  }
  {
    TTestClient c;  // no marker
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.SendRaw(std::string(17, 'x')));
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye);
  }
}

TEST_F(ServerSession, HelloAndLoginErrorsAreRepliedThenClosed) {
  server_.Set("PassReminderURL", "https://example.invalid/reminder");
  Start();
  Register("carol", "right");
  struct TCase {
    const char* name;
    std::string hello_name;
    std::string login_name;
    std::string proof;  // empty: compute from password
    std::string password;
    bool hello_fails;
    uint16_t code;
    const char* log;
  };
  const TCase cases[] = {
      {"no account name", "", "", "", "", true, 1, nullptr},
      {"unknown account", "nobody", "", "", "", true, 1, "H,E ACC_INVALID nobody"},
      {"wrong password", "carol", "carol", "", "wrong", false, 4, "L,E WRONG_PASS carol"},
      {"short proof", "carol", "carol", std::string(15, 'p'), "", false, 4, "L,E WRONG_PASS"},
      {"name differs from hello", "carol", "dave", "", "right", false, 1, "L,E ACC_INVALID dave"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    TReply hello = c.Hello(tc.hello_name);
    TReply* reply = &hello;
    TReply login;
    if (!tc.hello_fails) {
      ASSERT_TRUE(hello.Ok());
      login = tc.proof.empty() ? c.Login(tc.login_name, tc.password)
                               : c.LoginWithProof(tc.login_name, tc.proof);
      reply = &login;
      if (tc.code == 4) {
        EXPECT_EQ(login.fields.Text(0x0007), "https://example.invalid/reminder");
      }
    }
    EXPECT_TRUE(reply->expected);
    EXPECT_EQ(reply->code.value_or(0), tc.code);
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye) << "error replies are the last BEX";
    if (tc.log != nullptr) {
      EXPECT_TRUE(server_.WaitForLog(tc.log));
    }
  }
  {
    TTestClient c;  // a plain password to a server without domain logins
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_TRUE(c.Hello("carol").Ok());
    TReply r = c.LoginWithPassword("carol", "right");
    EXPECT_EQ(r.code.value_or(0), 2);
    EXPECT_TRUE(server_.WaitForLog("L,E SVC_UNAVAILABLE carol"));
  }
}

TEST_F(ServerSession, TooManyClientsCountsOnlyLoggedInConnections) {
  server_.Set("MaxClientsCount", 1);
  Start();
  Register("erin", "pw");
  Register("frank", "pw");
  TTestClient idle;  // connected but not logged in: not counted
  ASSERT_TRUE(idle.Connect(server_.Port()));
  TTestClient a;
  LogIn(a, "erin", "pw");
  TTestClient b;
  ASSERT_TRUE(b.Connect(server_.Port()));
  TReply r = b.Hello("frank");
  EXPECT_EQ(r.code.value_or(0), 5);
  EXPECT_TRUE(server_.WaitForLog("H,E TOO_MANY_CLI"));
  a.Close();
  // Once erin's connection is gone there is room again.
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    admitted = c.HelloAndLogin("frank", "pw").Ok();
    if (!admitted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ServerSession, NewLoginKicksTheOlderOne) {
  Start();
  Register("gina", "pw");
  TTestClient first;
  LogIn(first, "gina", "pw");
  TTestClient second;
  LogIn(second, "gina", "pw");
  TCloseResult closed = first.ExpectClosed();
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kNewLogin));
  ASSERT_TRUE(second.Ping(5));
  EXPECT_TRUE(second.ReceiveUntil(kBexCommon, kCommonPong).Ok());
}

TEST_F(ServerSession, AuthenticationClockClosesSilentClients) {
  server_.Set("AuthTimeout", 1);
  Start();
  Register("hank", "pw");
  TTestClient never_hello;
  ASSERT_TRUE(never_hello.Connect(server_.Port()));
  TTestClient hello_only;
  ASSERT_TRUE(hello_only.Connect(server_.Port()));
  ASSERT_TRUE(hello_only.Hello("hank").Ok());
  for (TTestClient* c : {&never_hello, &hello_only}) {
    TCloseResult closed = c->ExpectClosed(5s);
    EXPECT_TRUE(closed.bye);
    EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kTimeout));
  }
  EXPECT_TRUE(server_.WaitForLog("C,E AUTH_TIMEOUT"));
}

TEST_F(ServerSession, KeepAlivePingsAndClosesWithoutPong) {
  server_.Set("PingPongSecs", 1);
  Start();
  Register("ivan", "pw");
  TTestClient c;
  LogIn(c, "ivan", "pw");
  TRecvResult ping = c.ReceiveUntil(kBexCommon, kCommonPing, 5s);
  ASSERT_TRUE(ping.Ok());
  EXPECT_EQ(ping->request_id, 0u);
  ASSERT_TRUE(c.Pong(ping->request_id));
  ASSERT_TRUE(c.ReceiveUntil(kBexCommon, kCommonPing, 5s).Ok()) << "pinged again after the pong";
  TCloseResult closed = c.ExpectClosed(5s);  // this time no pong
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kTimeout));
  EXPECT_TRUE(server_.WaitForLog("C,E PING_TIMEOUT"));
}

TEST_F(ServerSession, BannedAddressIsLoggedAndDroppedWithoutBex) {
  {
    std::ofstream ban(server_.Path("banlist.txt"));
    ban << "127.0.0.5\n";
  }
  Start();
  TTestClient banned;
  TConnectOptions from_banned;
  from_banned.source = "127.0.0.5";
  ASSERT_TRUE(banned.Connect(server_.Port(), TTransport::kPlain, from_banned));
  TCloseResult closed = banned.ExpectClosed();
  EXPECT_TRUE(closed.closed);
  EXPECT_FALSE(closed.bye);
  EXPECT_TRUE(closed.other.empty());
  EXPECT_TRUE(server_.WaitForLog("127.0.0.5\t"));
  EXPECT_TRUE(server_.WaitForLog("C,E IP_BANNED"));
  const std::string log = server_.Log();
  EXPECT_LT(log.find(" C\r\n"), log.find("C,E IP_BANNED")) << log;

  TTestClient other;  // another address still gets in
  ASSERT_TRUE(other.Connect(server_.Port()));
  EXPECT_TRUE(other.RegistrationHello().Ok());
}

TEST_F(ServerSession, ShutdownSaysByeSavesAndExitsCleanly) {
  Start();
  Register("jill", "pw");
  TTestClient c;
  LogIn(c, "jill", "pw");
  ASSERT_TRUE(server_.Signal(SIGTERM));
  TCloseResult closed = c.ExpectClosed();
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, Reason(TDisconnectReason::kServerShutdown));
  ASSERT_TRUE(server_.WaitExit(10s));
  EXPECT_EQ(server_.ExitCode().value_or(-1), 0);
  EXPECT_TRUE(server_.WaitForLog("D jill"));

  // The login was stored: a restarted server still knows the account, and
  // the previous login's address is kept.
  ASSERT_TRUE(server_.Start());
  TTestClient again;
  LogIn(again, "jill", "pw");
}

TEST_F(ServerSession, TlsPortServesTheSameProtocol) {
  ASSERT_TRUE(server_.EnableTls("phrase"));
  Start();
  ASSERT_TRUE(server_.WaitListening(server_.TlsPort()));
  Register("kate", "pw");
  TTestClient c;
  ASSERT_TRUE(c.Connect(server_.TlsPort(), TTransport::kTls));
  ASSERT_TRUE(c.HelloAndLogin("kate", "pw").Ok());
  ASSERT_TRUE(c.Ping(9));
  EXPECT_TRUE(c.ReceiveUntil(kBexCommon, kCommonPong).Ok());
}

// TlsTickets sets the session tickets a TLS login is given; out of range
// falls back to the default of one.
TEST_F(ServerSession, TlsTicketsPerHandshakeFollowTheSetting) {
  const struct {
    const char* value;
    size_t tickets;
  } cases[] = {{nullptr, 1}, {"0", 0}, {"3", 3}, {"99", 1}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.value == nullptr ? "unset" : t.value);
    ASSERT_TRUE(server_.EnableTls());
    if (t.value != nullptr) server_.Set("TlsTickets", t.value);
    Start();
    ASSERT_TRUE(server_.WaitListening(server_.TlsPort()));
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.TlsPort(), TTransport::kTls));
    // Tickets follow the handshake; a reply read after it comes after them
    // (an unknown account's hello is answered too).
    ASSERT_TRUE(c.Hello("nobody").expected);
    EXPECT_EQ(c.TlsTicketsReceived(), t.tickets);
    server_.Stop();
  }
}

// Answers queued in one turn of the server leave together: a few TLS records,
// not one per BEX, and every answer arrives whole and in order.
TEST_F(ServerSession, TlsAnswersQueuedTogetherShareRecords) {
  ASSERT_TRUE(server_.EnableTls());
  Start();
  ASSERT_TRUE(server_.WaitListening(server_.TlsPort()));
  Register("lena", "pw");
  TTestClient c;
  ASSERT_TRUE(c.Connect(server_.TlsPort(), TTransport::kTls));
  ASSERT_TRUE(c.HelloAndLogin("lena", "pw").Ok());
  // Whatever follows the login (and the session tickets) is read first.
  ASSERT_TRUE(c.Ping(1));
  ASSERT_TRUE(c.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  c.ResetTlsRecords();

  // 500 pings in one client record; their 500 pongs (17 bytes each, 8.5 KB
  // together) fit in one record of 16 KiB.
  constexpr uint32_t kPings = 500;
  std::string pings;
  for (uint32_t i = 0; i < kPings; ++i) {
    AppendBex(pings, c.NextSequence() + i, kBexCommon, kCommonPing, 1000 + i, {});
  }
  c.SetNextSequence(c.NextSequence() + kPings);
  ASSERT_TRUE(c.SendRaw(pings));
  for (uint32_t i = 0; i < kPings; ++i) {
    TRecvResult r = c.Receive();
    ASSERT_TRUE(r.Ok()) << "pong " << i;
    ASSERT_TRUE(r.bex.Is(kBexCommon, kCommonPong)) << "BEX " << i;
    ASSERT_EQ(r.bex.request_id, 1000 + i);
  }
  // The first pong may leave on its own while the rest are being queued;
  // those then share one write, hence one record. One record per BEX would
  // be 500.
  EXPECT_LE(c.TlsRecordsReceived(), 3u);
  EXPECT_GE(c.TlsRecordsReceived(), 1u);
}

}  // namespace
}  // namespace korvel
