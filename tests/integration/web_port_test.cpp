// The browser port of the real server over loopback, byte for byte as a
// browser (or a broken page) would send them: the upgrade and its
// refusals, a whole session in WebSocket messages beside a TCP client,
// the frames that close the connection and with which code, both ways of a
// clean close, X-Forwarded-For from a trusted proxy and from anybody else,
// the static files and attempts to leave their folder, a page that never
// reads, the TLS port, and heads too large or never finished.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_ws_frame.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"
#include "tests/support/ws_test_client.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kPassword[] = "secret";
constexpr char kIndex[] = "<!doctype html><title>Korvel</title><script src=\"app.js\"></script>\n";
constexpr char kScript[] = "console.log('korvel');\n";
// Beside the program, outside Web/: no request may reach it.
constexpr char kOutside[] = "not for the web\n";
// A file far larger than the output bound (MaxSendQueue).
constexpr size_t kBigFile = 1 << 20;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TConnectOptions From(std::string source) {
  TConnectOptions o;
  o.source = std::move(source);
  return o;
}

class WebPort : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    web_port_ = OtherFreePort();
    server_.Set("PortWeb", web_port_);
  }

  // A free port none of the server's other settings names.
  uint16_t OtherFreePort() const {
    for (int i = 0; i < 20; ++i) {
      const uint16_t p = TestServer::FreePort();
      if (p != 0 && p != server_.Port() && p != server_.TlsPort() && p != server_.AdminPort() && p != web_port_) {
        return p;
      }
    }
    return 0;
  }

  void Start(const std::vector<std::string>& accounts = {"alice", "bob"}) {
    ASSERT_NE(web_port_, 0);
    {
      TPreparedBase prepared(server_);
      ASSERT_TRUE(prepared.Bound());
      for (const std::string& a : accounts) {
        ASSERT_TRUE(prepared.AddAccount(a, kPassword));
        ASSERT_TRUE(prepared.StoreContacts(a, {}));  // so that messages can be kept for it
      }
    }
    const fs::path web = fs::path(server_.Dir()) / "Web";
    fs::create_directories(web / "sub");
    std::ofstream(web / "index.html") << kIndex;
    std::ofstream(web / "app.js") << kScript;
    std::ofstream(web / "big.bin") << std::string(kBigFile, 'b');
    std::ofstream(web / ".hidden") << kOutside;
    std::ofstream(server_.Path("outside.txt")) << kOutside;
    fs::create_symlink("../outside.txt", web / "link.txt");
    ASSERT_TRUE(server_.Start()) << server_.Output();
    ASSERT_TRUE(server_.WaitListening(web_port_)) << server_.Output();
  }

  // An upgraded, logged-in browser session.
  void OpenAndLogIn(TWsTestClient& ws, const std::string& account, TTransport transport = TTransport::kPlain,
                    uint16_t port = 0) {
    ASSERT_TRUE(ws.Open(port != 0 ? port : web_port_, transport)) << ws.ResponseHead();
    const TReply r = ws.HelloAndLogin(account, kPassword);
    ASSERT_TRUE(r.Ok()) << account << " code " << r.code.value_or(0);
  }

  uint16_t web_port_ = 0;
};

// ---- the upgrade -----------------------------------------------------------------

TEST_F(WebPort, UpgradeAndItsRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string own = "GET /tarvo HTTP/1.1";
  struct TCase {
    const char* what;
    std::string head;
    int status;
  };
  const std::string p = std::to_string(web_port_);
  const TCase cases[] = {
      {"from the port's own page", TWsTestClient::UpgradeHead(web_port_), 101},
      {"without Origin (no browser)", TWsTestClient::UpgradeHead(web_port_, {{"Origin", ""}}), 101},
      {"among other subprotocols", TWsTestClient::UpgradeHead(web_port_, {{"Sec-WebSocket-Protocol", "chat, tarvo"}}),
       101},
      {"without the subprotocol", TWsTestClient::UpgradeHead(web_port_, {{"Sec-WebSocket-Protocol", ""}}), 400},
      {"version 8", TWsTestClient::UpgradeHead(web_port_, {{"Sec-WebSocket-Version", "8"}}), 426},
      {"no Upgrade header", TWsTestClient::UpgradeHead(web_port_, {{"Upgrade", ""}}), 426},
      {"a short key", TWsTestClient::UpgradeHead(web_port_, {{"Sec-WebSocket-Key", "c2hvcnQ="}}), 400},
      {"POST", TWsTestClient::UpgradeHead(web_port_, {}, "POST /tarvo HTTP/1.1"), 405},
      {"HTTP/1.0", TWsTestClient::UpgradeHead(web_port_, {}, "GET /tarvo HTTP/1.0"), 400},
      {"another site's page", TWsTestClient::UpgradeHead(web_port_, {{"Origin", "https://evil.example"}}), 403},
      {"the own page on another port", TWsTestClient::UpgradeHead(web_port_, {{"Origin", "http://127.0.0.1:1"}}), 403},
      {"a head over 8 KiB", TWsTestClient::UpgradeHead(web_port_, {{"X-Padding", std::string(8300, 'p')}}), 431},
      {"not HTTP", "HELO korvel\r\n\r\n", 400},
  };
  size_t refused_origins = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TWsTestClient ws;
    ASSERT_TRUE(ws.Connect(web_port_));
    EXPECT_EQ(ws.Upgrade(c.head), c.status) << ws.ResponseHead();
    if (c.status == 403) ++refused_origins;
    if (c.status == 101) {
      // The upgraded connection speaks TARVO at once.
      TReply hello = ws.Hello("alice");
      EXPECT_TRUE(hello.Ok());
    } else {
      // A refusal ends the connection.
      EXPECT_TRUE(ws.ExpectClosed().closed);
    }
  }
  // One line per refused page, naming its origin.
  ASSERT_TRUE(server_.WaitForLog("WEB_ORIGIN_REFUSED http://127.0.0.1:1")) << server_.Log();
  EXPECT_EQ(Occurrences(server_.Log(), "WEB_ORIGIN_REFUSED"), refused_origins) << server_.Log();
  EXPECT_EQ(Occurrences(server_.Log(), "WEB_ORIGIN_REFUSED https://evil.example"), 1u) << server_.Log();
}

// A head that never ends costs the connection like a login that never
// comes.
TEST_F(WebPort, UnfinishedHeadRunsIntoAuthTimeout) {
  server_.Set("AuthTimeout", 3);
  ASSERT_NO_FATAL_FAILURE(Start());
  TWsTestClient ws;
  ASSERT_TRUE(ws.Connect(web_port_));
  ASSERT_TRUE(ws.SendRaw("GET /tarvo HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(ws.ExpectClosed(seconds(20)).closed);
  EXPECT_TRUE(server_.WaitForLog("AUTH_TIMEOUT")) << server_.Log();
}

// ---- a session --------------------------------------------------------------------

// A page logs in, writes to a TCP client and back, with acknowledgements;
// every BEX the server sends is one binary message, and WebPingSecs brings
// WebSocket pings.
TEST_F(WebPort, SessionBesideATcpClient) {
  server_.Set("WebPingSecs", 1);
  ASSERT_NO_FATAL_FAILURE(Start());
  TWsTestClient alice;
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SetWebTestCaps(alice));
  TTestClient bob;
  ASSERT_TRUE(bob.Connect(server_.Port()));
  ASSERT_TRUE(bob.HelloAndLogin("bob", kPassword).Ok());
  ASSERT_NO_FATAL_FAILURE(SetWebTestCaps(bob));

  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, TextMessage("bob", 41, "from the page")));
  TRecvResult got = bob.ReceiveUntil(kBexMessages, kMsgDeliver);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Fields().Text(0x0004), "from the page");
  EXPECT_TRUE(got.Fields().Has(0x0005));
  ASSERT_TRUE(bob.Send(kBexMessages, kMsgAck, TWtldBuilder().Text(0x0001, "alice").U32(0x0002, 41), 77));
  TRecvResult ack = alice.ReceiveUntil(kBexMessages, kMsgAck);
  ASSERT_TRUE(ack.Ok());
  EXPECT_EQ(ack.Fields().Text(0x0001), "bob");
  EXPECT_EQ(ack.Fields().U32(0x0002), 41u);

  ASSERT_TRUE(bob.Send(kBexMessages, kMsgSend, TextMessage("alice", 42, "from the program")));
  got = alice.ReceiveUntil(kBexMessages, kMsgDeliver);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Fields().Text(0x0004), "from the program");
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgAck, TWtldBuilder().Text(0x0001, "bob").U32(0x0002, 42), 78));
  ack = bob.ReceiveUntil(kBexMessages, kMsgAck);
  ASSERT_TRUE(ack.Ok());
  EXPECT_EQ(ack.Fields().U32(0x0002), 42u);

  EXPECT_TRUE(alice.WaitFor(TWsOpcode::kPing, seconds(10)));
  // The session goes on after the pings, and every message was one BEX.
  ASSERT_TRUE(alice.Ping(9));
  EXPECT_TRUE(alice.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  EXPECT_TRUE(alice.MessagesWhole());
}

// One BEX over three frames with a ping between them: the pong comes at
// once and the BEX is taken whole.
TEST_F(WebPort, FragmentedBexWithPingBetween) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TWsTestClient ws;
  ASSERT_TRUE(ws.Open(web_port_));
  const std::string hello = ws.NextBex(kBexCommon, kCommonHello, TWtldBuilder().Text(0x0001, "alice"), 5);
  ASSERT_TRUE(ws.SendRaw(TWsTestClient::Frame(TWsOpcode::kBinary, false, hello.substr(0, 5)) +
                         TWsTestClient::Frame(TWsOpcode::kPing, true, "are you there") +
                         TWsTestClient::Frame(TWsOpcode::kContinuation, false, hello.substr(5, 10)) +
                         TWsTestClient::Frame(TWsOpcode::kContinuation, true, hello.substr(15))));
  const TReply reply = ws.AwaitReply(kBexCommon, kCommonHelloReply);
  EXPECT_TRUE(reply.Ok());
  EXPECT_EQ(reply.bex.request_id, 5u);
  ASSERT_EQ(ws.Count(TWsOpcode::kPong), 1u);
  EXPECT_EQ(ws.Controls()[0].payload, "are you there");
  EXPECT_TRUE(ws.MessagesWhole());
}

// ---- what closes a connection, and with which code ------------------------------------

TEST_F(WebPort, BrokenFramesCloseWithTheirCode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // After hello and login the page's next BEX has sequence number 2.
  std::string ping;
  AppendBex(ping, 2, kBexCommon, kCommonPing, 1, {});
  // A BEX of the largest size, cut after its first n bytes of data.
  auto large = [](size_t n) {
    std::string bex;
    AppendBex(bex, 2, kBexCommon, kCommonPing, 1, std::string(kMaxBexDataLen, 'd'));
    return bex.substr(0, kBexHeaderSize + n);
  };
  // The header of a masked frame announcing len bytes; none of them
  // follows, so the server has read all there is when it closes.
  auto announce = [](uint8_t first_byte, uint64_t len) {
    return std::string(1, static_cast<char>(first_byte)) + static_cast<char>(0x80 | 127) + QWordToBytes(len) +
           std::string(4, '\x11');
  };
  struct TCase {
    const char* what;
    std::string bytes;
    uint16_t code;
  };
  const TCase cases[] = {
      {"an unmasked frame", TWsTestClient::UnmaskedFrame(TWsOpcode::kBinary, true, ping), kWsCloseProtocolError},
      {"a text message", TWsTestClient::Frame(TWsOpcode::kText, true, "hello"), kWsCloseUnsupportedData},
      {"a BEX cut over two messages",
       TWsTestClient::Frame(TWsOpcode::kBinary, true, ping.substr(0, 10)) +
           TWsTestClient::Frame(TWsOpcode::kBinary, true, ping.substr(10)),
       kWsCloseProtocolError},
      {"a message ending inside the header of its second BEX",
       TWsTestClient::Frame(TWsOpcode::kBinary, true, ping + ping.substr(0, 3)), kWsCloseProtocolError},
      {"one frame over the largest BEX", announce(0x82, kBexHeaderSize + kMaxBexDataLen + 1), kWsCloseTooBig},
      {"fragments together over it",
       TWsTestClient::Frame(TWsOpcode::kBinary, false, large(100000)) + announce(0x80, 40000), kWsCloseTooBig},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TWsTestClient ws;
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(ws, "alice"));
    ASSERT_TRUE(ws.SendRaw(c.bytes));
    const TCloseResult closed = ws.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye) << "a broken page gets no BYE";
    EXPECT_EQ(ws.CloseCode(), c.code);
  }
  // Whatever was refused, the server goes on.
  TWsTestClient ws;
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(ws, "alice"));
}

// The page closes: the server answers with its code (or a normal closure
// for codes that may not be sent back) and ends the connection.
TEST_F(WebPort, PageClosesCleanly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct TCase {
    const char* what;
    std::string payload;
    uint16_t answer;
  };
  const TCase cases[] = {
      {"normal closure", WordToBytes(1000), 1000},
      {"going away, with a reason", WordToBytes(1001) + "reload", 1001},
      {"an application's code", WordToBytes(4001), 4001},
      {"no code", "", 1000},
      {"a code no peer may send", WordToBytes(1005), 1000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TWsTestClient ws;
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(ws, "alice"));
    ASSERT_TRUE(ws.SendRaw(TWsTestClient::Frame(TWsOpcode::kClose, true, c.payload)));
    EXPECT_TRUE(ws.ExpectClosed().closed);
    EXPECT_EQ(ws.CloseCode(), c.answer);
  }
}

// The server ends a session (here a login elsewhere): the BYE comes as a
// message of its own, then the close frame, then the end.
TEST_F(WebPort, ServerClosesAfterBye) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TWsTestClient page;
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(page, "alice"));
  TTestClient program;
  ASSERT_TRUE(program.Connect(server_.Port()));
  ASSERT_TRUE(program.HelloAndLogin("alice", kPassword).Ok());
  const TCloseResult closed = page.ExpectClosed();
  EXPECT_TRUE(closed.closed);
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, static_cast<uint16_t>(TDisconnectReason::kNewLogin));
  EXPECT_EQ(page.CloseCode(), kWsCloseNormal);
  EXPECT_GE(page.BexBeforeClose(), 1u) << "the BYE comes before the close frame";
  EXPECT_TRUE(page.MessagesWhole());
}

// ---- X-Forwarded-For ---------------------------------------------------------------------

// 127.0.0.1 is a trusted proxy, 127.0.0.2 is not: the forwarded address
// counts only from the first, for the log and for the ban list alike.
TEST_F(WebPort, ForwardedForFromTrustedProxiesOnly) {
  server_.Set("TrustedProxies", "127.0.0.1");
  std::ofstream(server_.Path("banlist.txt")) << "203.0.113.66\n";
  ASSERT_NO_FATAL_FAILURE(Start({"alice", "bob", "carol"}));
  struct TCase {
    const char* what;
    const char* source;
    const char* forwarded;
    int status;
    const char* account;  // logs in after a 101
    const char* address;  // its login line's address
  };
  const TCase cases[] = {
      {"trusted proxy", "127.0.0.1", "198.51.100.7", 101, "alice", "198.51.100.7"},
      {"trusted proxy behind another", "127.0.0.1", "198.51.100.9, 127.0.0.1", 101, "bob", "198.51.100.9"},
      {"anybody else", "127.0.0.2", "198.51.100.8", 101, "carol", "127.0.0.2"},
      {"trusted proxy for a banned address", "127.0.0.1", "203.0.113.66", 403, nullptr, nullptr},
      {"anybody else claiming a banned address", "127.0.0.2", "203.0.113.66", 101, nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TWsTestClient ws;
    ASSERT_TRUE(ws.Connect(web_port_, TTransport::kPlain, From(c.source)));
    ASSERT_EQ(ws.Upgrade(TWsTestClient::UpgradeHead(web_port_, {{"X-Forwarded-For", c.forwarded}})), c.status)
        << ws.ResponseHead();
    if (c.account == nullptr) continue;
    ASSERT_TRUE(ws.HelloAndLogin(c.account, kPassword).Ok());
    ASSERT_TRUE(server_.WaitForLog(std::string("L LOGGED_IN ") + c.account)) << server_.Log();
    EXPECT_EQ(LoginAddress(server_.Log(), c.account), c.address) << server_.Log();
  }
  EXPECT_TRUE(server_.WaitForLog("203.0.113.66\t")) << server_.Log();
}

// ---- static files -----------------------------------------------------------------------

TEST_F(WebPort, StaticFilesAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct TCase {
    const char* what;
    std::string target;
    int status;
    const char* type;  // Content-Type of a 200
    const char* body;
  };
  const TCase cases[] = {
      {"the index", "/", 200, "text/html; charset=utf-8", kIndex},
      {"the index by name, with a query", "/index.html?v=3", 200, "text/html; charset=utf-8", kIndex},
      {"a script", "/app.js", 200, "text/javascript; charset=utf-8", kScript},
      {"a missing file", "/missing.js", 404, nullptr, nullptr},
      {"a folder", "/sub", 404, nullptr, nullptr},
      {"up one level", "/../outside.txt", 404, nullptr, nullptr},
      {"up, from a folder", "/sub/../../outside.txt", 404, nullptr, nullptr},
      {"up, escaped", "/%2e%2e/outside.txt", 404, nullptr, nullptr},
      {"up, escaped slash", "/..%2foutside.txt", 404, nullptr, nullptr},
      {"up, backslash", "/..\\outside.txt", 404, nullptr, nullptr},
      {"an escaped NUL", "/index.html%00.js", 404, nullptr, nullptr},
      {"a hidden file", "/.hidden", 404, nullptr, nullptr},
      {"a link leading out", "/link.txt", 404, nullptr, nullptr},
      {"an absolute path twice", "//etc/passwd", 404, nullptr, nullptr},
      {"the absolute form", "http://127.0.0.1/outside.txt", 404, nullptr, nullptr},
      {"a raw byte 0x80", "/\x80/../outside.txt", 404, nullptr, nullptr},
      {"a raw NUL", std::string("/index.html\0/../../outside.txt", 30), 400, nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TWsTestClient ws;
    ASSERT_TRUE(ws.Connect(web_port_));
    const THttpReply r = ws.Http("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.body.find("not for the web"), std::string::npos);
    EXPECT_TRUE(r.closed);
    if (c.status != 200) continue;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r.Header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_FALSE(r.Header("ETag").empty());
  }

  // A kept-alive connection: requests sent together are answered in
  // order, a known version with 304, and the upgrade may follow them.
  TWsTestClient ws;
  ASSERT_TRUE(ws.Connect(web_port_));
  const THttpReply first = ws.Http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(ws.SendRaw("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "If-None-Match: " + first.Header("ETag") + "\r\n\r\n"));
  const THttpReply script = ws.NextHttp();
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, kScript);
  const THttpReply again = ws.NextHttp();
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_FALSE(again.closed);
  EXPECT_EQ(ws.Upgrade(TWsTestClient::UpgradeHead(web_port_)), 101);
  EXPECT_TRUE(ws.Hello("alice").Ok());
}

// ---- a page that never reads ----------------------------------------------------------------

// A page asks again and again and reads nothing, in BEX (a 32 KB
// picture) or in WebSocket pings (a pong each): the server stops reading
// it, closes it once its output stays full, and serves another page
// meanwhile. The pings send at most some 20 MB of them.
TEST_F(WebPort, PageThatNeverReadsIsClosed) {
  server_.Set("PingPongSecs", 3);
  ASSERT_NO_FATAL_FAILURE(Start({"alice", "bob", "carol"}));
  std::string picture("\x89PNG\r\n\x1A\n", 8);
  picture.resize(32000, 'p');
  std::string pings;
  for (int i = 0; i < 64; ++i) pings += TWsTestClient::Frame(TWsOpcode::kPing, true, std::string(125, 'p'));
  struct TCase {
    const char* account;
    std::function<bool(TWsTestClient&, int)> ask;  // the n-th request; false once sending fails
  };
  const TCase cases[] = {
      {"alice",
       [&](TWsTestClient& ws, int n) {
         return ws.Send(kBexAvatars, kAvRequest, TWtldBuilder().Bytes(0x0001, Md5(picture)), static_cast<uint32_t>(n));
       }},
      {"bob", [&](TWsTestClient& ws, int) { return ws.SendRaw(pings); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.account);
    TWsTestClient page;
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(page, c.account));
    ASSERT_NO_FATAL_FAILURE(SetWebTestCaps(page));
    const TReply set = page.Request(kBexAvatars, kAvSet,
                                    TWtldBuilder().Bytes(0x0001, Md5(picture)).Bytes(0x0002, picture), kAvSetReply);
    ASSERT_EQ(set.code.value_or(1), 0);
    int sent = 0;
    while (sent < 2500 && c.ask(page, sent + 1)) ++sent;
    EXPECT_GT(sent, 100);

    TWsTestClient other;
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(other, "carol"));
    ASSERT_TRUE(other.Ping(7));
    EXPECT_TRUE(other.ReceiveUntil(kBexCommon, kCommonPong).Ok());

    EXPECT_TRUE(server_.WaitForLog(std::string("C,E OUTPUT_STALLED ") + c.account, seconds(15))) << server_.Log();
    // What it had been sent before is all it gets: it ends.
    EXPECT_TRUE(page.ExpectClosed(seconds(15)).closed);
  }
}

// Before the upgrade: requests for a large file sent together and never
// read. The server answers while its output has room and then closes,
// rather than holding every answer (40 MB here).
TEST_F(WebPort, PipelinedRequestsStopAtTheOutputBound) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kRequests = 40;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  TWsTestClient ws;
  ASSERT_TRUE(ws.Connect(web_port_));
  ASSERT_TRUE(ws.SendRaw(requests));
  int answered = 0;
  for (THttpReply r = ws.NextHttp(); r.status == 200 && answered < kRequests; r = ws.NextHttp()) {
    ASSERT_EQ(r.body.size(), kBigFile);
    ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, kRequests);
  EXPECT_TRUE(ws.PeerClosed());
  // Others are served as before.
  TWsTestClient other;
  ASSERT_TRUE(other.Open(web_port_));
  EXPECT_TRUE(other.Hello("alice").Ok());
}

// ---- the TLS port ---------------------------------------------------------------------------

TEST_F(WebPort, TlsPortServesFilesAndSessions) {
  ASSERT_TRUE(server_.EnableTls());
  const uint16_t tls_port = OtherFreePort();
  ASSERT_NE(tls_port, 0);
  server_.Set("PortWebSSL", tls_port);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(server_.WaitListening(tls_port)) << server_.Output();

  TWsTestClient files;
  ASSERT_TRUE(files.Connect(tls_port, TTransport::kTls));
  const THttpReply index = files.Http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kIndex);

  // The own page is https:// here; the plain port's page is another origin.
  TWsTestClient plain_page;
  ASSERT_TRUE(plain_page.Connect(tls_port, TTransport::kTls));
  EXPECT_EQ(plain_page.Upgrade(TWsTestClient::UpgradeHead(tls_port, {}, "GET /tarvo HTTP/1.1", false)), 403);

  TWsTestClient page;
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(page, "alice", TTransport::kTls, tls_port));
  ASSERT_TRUE(page.SendRaw(TWsTestClient::Frame(TWsOpcode::kClose, true, WordToBytes(1000))));
  EXPECT_TRUE(page.ExpectClosed().closed);
  EXPECT_EQ(page.CloseCode(), kWsCloseNormal);
  EXPECT_TRUE(page.MessagesWhole());
}

}  // namespace
}  // namespace korvel
