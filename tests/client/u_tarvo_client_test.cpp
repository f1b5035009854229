// The client side's connection: replies found by request id among events,
// pings answered, BYE and closes reported once, bursts collected, and the
// hello, login and registration exchanges, against a scripted stand-in and
// against the real server (plain and TLS).
#include "client/u_tarvo_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/u_client_proto.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/client/scripted_server.h"
#include "tests/support/test_server.h"

namespace korvel::client {
namespace {

using client_test::TScriptedServer;
using client_test::TSeenBex;
using namespace std::chrono_literals;

// Bound for every wait that is expected to succeed, and the connection timeout set by Local; tests
// that expect a wait to run out use a much shorter bound (200ms) so they finish quickly.
constexpr TMillis kWait = 5000ms;

// Options for a plain connection to the loopback address at the given port; tls and the other
// fields keep their defaults, and the socket timeout is kWait.
TSocketOptions Local(uint16_t port) {
  TSocketOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.timeout = kWait;
  return o;
}

// Connects and logs in to a scripted server that serves login.
void LogIn(TTarvoClient& c, const TScriptedServer& server) {
  // An ASSERT in a void helper returns only from the helper, so a failed connect or login here
  // does not stop the calling test by itself.
  ASSERT_TRUE(c.Connect(Local(server.Port()))) << c.End().text;
  const TLoginOutcome r = c.Login("alice", "pw", kWait);
  ASSERT_TRUE(r.Ok()) << r.message;
}

// The server answers the list request with four frames: a presence event with request id 0, a list
// under a foreign id, a hash under the right id, and the list under the right id. AwaitReply must
// match both the id and the subtype, so only the fourth frame is the reply.
TEST(ClientConnection, FindsRepliesByRequestIdAndQueuesTheRest) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexContactList, kClListRequest)) {
      // Two tagged fields: tag 1 carries a name and tag 2 a four-byte value of 0.
      s.Send(kBexPresence, kPresContactOnline, 0, MakeWtld(1, "bob") + MakeWtld(2, DWordToBytes(0)));
      s.Send(kBexContactList, kClList, b.request_id + 100, MakeWtld(1, "stale"));  // someone else's id
      s.Send(kBexContactList, kClHash, b.request_id, {});                          // right id, other subtype
      s.Send(kBexContactList, kClList, b.request_id, MakeWtld(1, "mine"));
    }
  });
  TTarvoClient c;
  LogIn(c, server);
  // Send returns the request id it put on the frame; AwaitReply picks the reply out by that id.
  const uint32_t id = c.Send(kBexContactList, kClListRequest, {});
  TBex reply;
  ASSERT_EQ(c.AwaitReply(id, kBexContactList, kClList, kWait, &reply), TWait::kOk);
  EXPECT_EQ(reply.data, MakeWtld(1, "mine"));
  // The others wait as events, in the order they came.
  std::vector<uint16_t> subtypes;
  while (auto e = c.PopEvent()) subtypes.push_back(e->subtype);
  // The three frames passed over by AwaitReply are queued as events, not dropped: the presence
  // event, the stale list, and the hash whose subtype did not match.
  EXPECT_EQ(subtypes, (std::vector<uint16_t>{kPresContactOnline, kClList, kClHash}));
  // The scripted server counts frames whose sequence number is out of order, so this also checks
  // the client's numbering across login and the list request.
  EXPECT_EQ(server.FramingFaults(), 0) << "sequence numbers must count from 0";
}

// The server pings right after login and sends BYE when a message is sent. The client must answer
// the ping with a pong, end on the BYE, and keep its first end cause through later calls.
TEST(ClientConnection, AnswersPingsAndReportsByeOnce) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (b.Is(kBexCommon, kCommonLogin)) {
      s.ServeLogin(b);
      // Sent right after the login reply, so the client reads the ping while it is still inside
      // Login or the Sync that follows.
      s.Send(kBexCommon, kCommonPing, 0);  // the server's keep-alive
      return;
    }
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexMessages, kMsgSend)) s.Bye(static_cast<uint16_t>(TDisconnectReason::kNotAllowed));
  });
  TTarvoClient c;
  LogIn(c, server);
  // Sync returns only after the client has read what the server already sent, so the ping has been
  // answered before the message triggers the BYE.
  ASSERT_EQ(c.Sync(kWait), TWait::kOk);
  const uint32_t id = c.Send(kBexMessages, kMsgSend, MessageRequest("bob", 1, 1, "x", false));
  // A wait cut short by the connection ending returns kEnded, not kTimeout, and nullptr means the
  // reply is not wanted.
  EXPECT_EQ(c.AwaitReply(id, kBexMessages, kMsgAck, kWait, nullptr), TWait::kEnded);
  EXPECT_TRUE(c.End().ended);
  // The BYE carried kNotAllowed as a 16-bit code, and the client reports it as 10.
  EXPECT_EQ(c.End().bye_reason, 10);
  EXPECT_NE(c.End().text.find("Not allowed"), std::string::npos) << c.End().text;
  EXPECT_FALSE(c.Connected());
  // A send after the end puts nothing on the wire and returns 0 in place of a request id.
  EXPECT_EQ(c.Send(kBexCommon, kCommonPing, {}), 0u) << "nothing is sent after the end";
  // Pumping after the end returns kEnded at once and does not overwrite the recorded cause.
  EXPECT_EQ(c.Pump(100ms), TWait::kEnded);
  EXPECT_EQ(c.End().bye_reason, 10) << "the first cause stays";

  bool pong = false;
  // Searches everything the server received for a pong carrying request id 0, the id of the
  // server's ping.
  for (const TSeenBex& b : server.Received()) pong = pong || (b.Is(kBexCommon, kCommonPong) && b.request_id == 0);
  EXPECT_TRUE(pong) << "the server's ping is answered with its request id";
}

// Collect takes one predicate for the items and one for the end of the burst. It gathers matching
// frames into items until the end frame arrives, and leaves any other frame, such as the ack here,
// queued as an event.
TEST(ClientConnection, CollectsABurstUpToItsEnd) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexMessages, kMsgOfflineRequest)) {
      for (uint32_t i = 1; i <= 3; ++i) {
        s.Send(kBexMessages, kMsgDeliver, b.request_id, MessageRequest("bob", i, 1, "m" + std::to_string(i), false));
      }
      // Request id 0 and a different subtype, so neither predicate matches this frame and it must
      // reach the event queue.
      s.Send(kBexMessages, kMsgAck, 0, AckRequest("carol", 9));  // live traffic in between
      s.Send(kBexMessages, kMsgOfflineEnd, b.request_id);
    }
  });
  TTarvoClient c;
  LogIn(c, server);
  const uint32_t id = c.Send(kBexMessages, kMsgOfflineRequest, {});
  std::vector<TBex> items;
  ASSERT_EQ(c.Collect([id](const TBex& b) { return b.request_id == id && b.Is(kBexMessages, kMsgDeliver); },
                      [id](const TBex& b) { return b.request_id == id && b.Is(kBexMessages, kMsgOfflineEnd); }, kWait,
                      &items),
            TWait::kOk);
  ASSERT_EQ(items.size(), 3u);
  // The third collected item is the third message sent, so Collect keeps the order of arrival.
  EXPECT_EQ(ParseMessage(items[2].data)->data, "m3");
  TBex event;
  // NextEvent returns the ack that Collect stepped over; it was kept, not lost.
  ASSERT_EQ(c.NextEvent(kWait, &event), TWait::kOk);
  EXPECT_TRUE(event.Is(kBexMessages, kMsgAck));
}

// A wait has two ways to end short of a reply. Its own bound runs out and the connection stays
// open, or the peer closes without a BYE and the end is reported with reason 0 and a fixed text.
TEST(ClientConnection, WaitsEndAtTheirTimeOrAtAClose) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexContactList, kClHashRequest)) s.Drop();  // closes without a word
  });
  TTarvoClient c;
  LogIn(c, server);
  const uint32_t id = c.Send(kBexContactList, kClListRequest, {});  // never answered
  // No handler answers the list request, so the 200ms bound runs out and the wait returns
  // kTimeout.
  EXPECT_EQ(c.AwaitReply(id, kBexContactList, kClList, 200ms, nullptr), TWait::kTimeout);
  EXPECT_TRUE(c.Connected());
  c.Send(kBexContactList, kClHashRequest, {});
  // With null arguments the wait can only finish here with the close, because the server sends
  // nothing else before dropping.
  EXPECT_EQ(c.Await(nullptr, kWait, nullptr), TWait::kEnded);
  EXPECT_EQ(c.End().bye_reason, 0);
  EXPECT_EQ(c.End().text, "the server closed the connection");
}

// Each case scripts the hello and login replies. A key in tag 2 of the hello reply makes the
// client send a proof; tag 7 makes it send the password itself. A code in tag 1 of either reply is
// a refusal at that stage, and the message carries its text and any reminder.
TEST(ClientLogin, SendsTheProofOrThePasswordAndReportsRefusals) {
  const std::string key(32, 'K');
  struct TCase {
    const char* name;
    std::string hello_reply;
    std::string login_reply;
    TLoginOutcome::TStage stage;
    uint16_t code;
    const char* message_part;
  };
  const TCase cases[] = {
      {"logged in with the proof", MakeWtld(2, key), MakeWtld(3, DWordToBytes(4096)), TLoginOutcome::TStage::kDone, 0,
       ""},
      {"domain login sends the password", MakeWtld(7, ""), "", TLoginOutcome::TStage::kDone, 0, ""},
      {"banned at hello", MakeWtld(1, WordToBytes(3)), "", TLoginOutcome::TStage::kHello, 3, "banned"},
      {"wrong password with reminder", MakeWtld(2, key), MakeWtld(1, WordToBytes(4)) + MakeWtld(7, "https://r.example"),
       TLoginOutcome::TStage::kLogin, 4, "wrong password; password reminder: https://r.example"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedServer server([&](TScriptedServer& s, const TSeenBex& b) {
      // Both handlers answer whatever hello or login arrives, under its own request id, with the
      // case's payload.
      if (b.Is(kBexCommon, kCommonHello)) s.Send(kBexCommon, kCommonHelloReply, b.request_id, tc.hello_reply);
      if (b.Is(kBexCommon, kCommonLogin)) s.Send(kBexCommon, kCommonLoginReply, b.request_id, tc.login_reply);
    });
    TTarvoClient c;
    ASSERT_TRUE(c.Connect(Local(server.Port())));
    const TLoginOutcome r = c.Login("Alice", "pw", kWait);
    EXPECT_EQ(r.stage, tc.stage);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_NE(r.message.find(tc.message_part), std::string::npos) << r.message;
    // LoggedIn must agree with the outcome in every case, refused ones included.
    EXPECT_EQ(c.LoggedIn(), r.Ok());
    if (r.Ok()) {
      const std::vector<TSeenBex> seen = server.Received();
      // On success the server saw exactly the hello and the login, so index 1 is the login.
      ASSERT_EQ(seen.size(), 2u);
      TWtldFields f;
      ASSERT_TRUE(f.Parse(seen[1].data));
      // The account name goes out as typed, with its capital A.
      EXPECT_EQ(f.Text(1), "Alice");
      if (f.Has(2)) {
        // The proof is Md5 over PasswordHash of the lower-cased name "alice" and the password,
        // followed by the 32-byte key from the hello reply. A proof built from the typed "Alice"
        // would not match.
        EXPECT_EQ(f.Bytes(2), Md5(PasswordHash("alice", "pw") + key));
        // 4096 comes from tag 3 of the login reply in the first case.
        EXPECT_EQ(c.MaxDataLen(), 4096u);
      } else {
        // Without a key, the password goes in tag 3 as Base64 of its bytes, and tag 2 is absent.
        EXPECT_EQ(f.Bytes(3), Base64Encode("pw"));
      }
    }
  }
}

// A node that is not the account's home sends the client on; the home
// serves login, or takes the cookie of a login redirect instead of a
// password.
TEST(ClientLogin, FollowsRedirectsUpToTheLimit) {
  // The length is given explicitly, so the string keeps its embedded NUL and 0xff bytes instead of
  // stopping at the NUL.
  const std::string cookie("ck\0\x01\xff", 5);  // a byte block, not text
  enum class TFirst : uint8_t { kHelloToHome, kLoginToHome, kWrongCookie, kToItself, kDeadPort, kNoHost, kPortZero,
                                kPortTooLarge };
  using TStage = TLoginOutcome::TStage;
  struct TCase {
    const char* name;
    TFirst first;
    TStage stage;
    uint16_t code;
    const char* message_part;
    size_t redirects;  // in the outcome
    size_t home_hellos;
  };
  // The expected redirects count what the outcome records. Invalid targets (no host, port 0, port
  // 70000) are refused before being recorded, so they count 0. The dead port is recorded and then
  // fails to connect. The loop records one redirect past the limit, 4 here.
  const TCase cases[] = {
      {"hello redirect", TFirst::kHelloToHome, TStage::kDone, 0, "", 1, 1},
      {"login redirect with a cookie", TFirst::kLoginToHome, TStage::kDone, 0, "", 1, 1},
      {"login redirect with a cookie the home refuses", TFirst::kWrongCookie, TStage::kHello, 4, "wrong cookie", 1, 1},
      {"redirected round and round", TFirst::kToItself, TStage::kHello, 0, "too many redirects (more than 3)", 4, 0},
      {"redirect to a port nobody listens on", TFirst::kDeadPort, TStage::kConnection, 0,
       "redirected to 127.0.0.1:1, which cannot be reached", 1, 0},
      {"redirect without a host", TFirst::kNoHost, TStage::kHello, 0, "redirect without a host", 0, 0},
      {"redirect to port 0", TFirst::kPortZero, TStage::kHello, 0, "without a usable port (0)", 0, 0},
      {"redirect beyond the port range", TFirst::kPortTooLarge, TStage::kHello, 0, "without a usable port (70000)", 0,
       0},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The home answers a hello that carries the expected cookie; otherwise it serves the ordinary
    // hello and login exchange.
    TScriptedServer home([&](TScriptedServer& s, const TSeenBex& b) {
      if (!s.AcceptCookie(b, cookie)) s.ServeLogin(b);
    });
    const uint16_t home_port = home.Port();
    TScriptedServer first([&](TScriptedServer& s, const TSeenBex& b) {
      switch (tc.first) {
        case TFirst::kHelloToHome: s.RedirectHello(b, "127.0.0.1", home_port); break;
        case TFirst::kLoginToHome: s.RedirectLogin(b, "127.0.0.1", home_port, cookie); break;
        case TFirst::kWrongCookie: s.RedirectLogin(b, "127.0.0.1", home_port, "stale"); break;
        // Every connection to the first server is redirected back to itself, so the client keeps
        // reconnecting until it passes the limit.
        case TFirst::kToItself: s.RedirectHello(b, "127.0.0.1", s.Port()); break;
        case TFirst::kDeadPort: s.RedirectHello(b, "127.0.0.1", 1); break;
        // A host of one blank counts as no host at all.
        case TFirst::kNoHost: s.RedirectHello(b, " ", home_port); break;
        case TFirst::kPortZero: s.RedirectHello(b, "127.0.0.1", 0); break;
        // The expected message quotes 70000 itself, not 4464, the value it would wrap to in 16
        // bits.
        case TFirst::kPortTooLarge: s.RedirectHello(b, "127.0.0.1", 70000); break;
      }
    });
    TTarvoClient c;
    ASSERT_TRUE(c.Connect(Local(first.Port())));
    const TLoginOutcome r = c.Login("alice", "pw", kWait);
    EXPECT_EQ(r.stage, tc.stage);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_NE(r.message.find(tc.message_part), std::string::npos) << r.message;
    EXPECT_EQ(r.redirects.size(), tc.redirects);
    EXPECT_EQ(c.LoggedIn(), r.Ok());
    EXPECT_EQ(home.FramingFaults(), 0);

    std::vector<TSeenBex> at_home = home.Received();
    // Only the home's hellos are counted, which shows whether and how often the client got there.
    std::erase_if(at_home, [](const TSeenBex& b) { return !b.Is(kBexCommon, kCommonHello); });
    ASSERT_EQ(at_home.size(), tc.home_hellos);
    if (tc.first == TFirst::kLoginToHome || tc.first == TFirst::kWrongCookie) {
      // The cookie goes with the account in the hello; no login follows it.
      const TWtldFields f(at_home[0].data, TWtldWidth::kExact);
      EXPECT_EQ(f.Text(1), "alice");
      EXPECT_EQ(f.Raw(2), tc.first == TFirst::kLoginToHome ? cookie : "stale");
      // After a login redirect the home receives only the hello with the cookie, and no separate
      // login.
      EXPECT_EQ(home.Received().size(), 1u);
      ASSERT_EQ(r.redirects.size(), 1u);
      EXPECT_EQ(r.redirects[0].kind, TRedirect::TKind::kLogin);
    } else if (tc.home_hellos == 1) {
      // A hello redirect carries no cookie: the home asks for the password.
      EXPECT_FALSE(TWtldFields(at_home[0].data, TWtldWidth::kExact).Has(2));
      // After a hello redirect the home receives a hello and then a password login, two frames in
      // all.
      EXPECT_EQ(home.Received().size(), 2u);
      EXPECT_EQ(r.redirects[0].Where(), "127.0.0.1:" + std::to_string(home_port));
    }
    if (tc.first == TFirst::kToItself) {
      // The first server receives one hello per connection: kMaxRedirects followed redirects plus
      // the first connection.
      EXPECT_EQ(first.Received().size(), kMaxRedirects + 1);
    }
  }
}

// ---- Against the real server ---------------------------------------------------------

class ClientAgainstServer : public ::testing::Test {
 protected:
  // These settings are written before any test starts the server: registration does not ask for an
  // e-mail, and the admin key is one Register can pass.
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("RegSecEmailRequired", 0);
    server_.Set("CurAdminKey", "key-for-client-tests");
  }

  // Each registration uses its own fresh connection, an empty third argument, and the admin key
  // set in SetUp.
  TRegisterOutcome Register(const std::string& name, const std::string& password) {
    TTarvoClient c;
    EXPECT_TRUE(c.Connect(Local(server_.Port()))) << c.End().text;
    return c.Register(name, password, "", "key-for-client-tests", kWait);
  }

  TestServer server_;
};

TEST_F(ClientAgainstServer, RegistersLogsInAndIsToldOfANewerLogin) {
  ASSERT_TRUE(server_.Start());
  TRegisterOutcome reg = Register("Alice", "secret");
  ASSERT_TRUE(reg.Ok()) << reg.message;
  // "alice" collides with the existing "Alice": the server answers with refusal code 2, so account
  // names are compared without regard to case.
  reg = Register("alice", "other");
  EXPECT_TRUE(reg.answered);
  EXPECT_EQ(reg.code, 2) << reg.message;
  reg = Register("1alice", "secret");
  EXPECT_EQ(reg.code, 3);
  EXPECT_NE(reg.message.find("at least 3 characters"), std::string::npos) << reg.message;

  TTarvoClient wrong;
  ASSERT_TRUE(wrong.Connect(Local(server_.Port())));
  TLoginOutcome r = wrong.Login("alice", "nope", kWait);
  EXPECT_EQ(r.stage, TLoginOutcome::TStage::kLogin);
  EXPECT_EQ(r.code, 4);
  TTarvoClient unknown;
  ASSERT_TRUE(unknown.Connect(Local(server_.Port())));
  // An unknown account is refused at the hello with code 1, while a wrong password passes the
  // hello and is refused at login with code 4.
  r = unknown.Login("zed", "secret", kWait);
  EXPECT_EQ(r.stage, TLoginOutcome::TStage::kHello);
  EXPECT_EQ(r.code, 1);

  TTarvoClient first;
  ASSERT_TRUE(first.Connect(Local(server_.Port())));
  // "ALICE" logs into the account registered as "Alice".
  ASSERT_TRUE(first.Login("ALICE", "secret", kWait).Ok());
  EXPECT_EQ(first.Sync(kWait), TWait::kOk);
  TTarvoClient second;
  ASSERT_TRUE(second.Connect(Local(server_.Port())));
  ASSERT_TRUE(second.Login("alice", "secret", kWait).Ok());
  // The second login of the same account ends the first connection with a BYE carrying kNewLogin;
  // the second connection stays usable.
  EXPECT_EQ(first.Await(nullptr, kWait, nullptr), TWait::kEnded);
  EXPECT_EQ(first.End().bye_reason, static_cast<uint16_t>(TDisconnectReason::kNewLogin)) << first.End().text;
  EXPECT_EQ(second.Sync(kWait), TWait::kOk);
}

TEST_F(ClientAgainstServer, KeepsALoginThroughTheServersPings) {
  // Set before Start so the server pings every second.
  server_.Set("PingPongSecs", 1);
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(Register("alice", "secret").Ok());
  TTarvoClient c;
  ASSERT_TRUE(c.Connect(Local(server_.Port())));
  ASSERT_TRUE(c.Login("alice", "secret", kWait).Ok());
  // Silent for several ping periods: each ping is answered, so no BYE 8.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(c.Pump(500ms), TWait::kOk) << c.End().text;
  EXPECT_EQ(c.Sync(kWait), TWait::kOk);
}

TEST_F(ClientAgainstServer, TlsChecksTheCertificateUnlessToldNotTo) {
  ASSERT_TRUE(server_.EnableTls());
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(Register("alice", "secret").Ok());
  TSocketOptions o = Local(server_.TlsPort());
  o.host = "localhost";  // the name in the test certificate
  o.tls = true;

  TTarvoClient untrusted;
  // Without ca_file the server's test certificate cannot be verified, so the connect fails and the
  // end text says "not trusted".
  EXPECT_FALSE(untrusted.Connect(o));
  EXPECT_NE(untrusted.End().text.find("not trusted"), std::string::npos) << untrusted.End().text;

  // Naming the test certificate as the CA lets verification pass for the host "localhost".
  o.ca_file = server_.Path("TarvoSsl/Certif/korvel-test.crt");
  TTarvoClient trusted;
  ASSERT_TRUE(trusted.Connect(o)) << trusted.End().text;
  ASSERT_TRUE(trusted.Login("alice", "secret", kWait).Ok());
  EXPECT_EQ(trusted.Sync(kWait), TWait::kOk);

  o.ca_file.clear();
  o.host = "127.0.0.1";
  o.tls_verify = false;
  TTarvoClient insecure;
  ASSERT_TRUE(insecure.Connect(o)) << insecure.End().text;
  EXPECT_TRUE(insecure.Login("alice", "secret", kWait).Ok());
}

}  // namespace
}  // namespace korvel::client
