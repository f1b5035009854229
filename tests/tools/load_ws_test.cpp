// The load tool's browser-port client: what its upgrade request says, which
// answers it takes, how it cuts BEX into masked messages, and what it makes
// of the server's frames. The frames are read back with core's decoder in
// the server's role, as the browser port reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/u_bex_framer.h"
#include "core/u_ws_frame.h"
#include "tools/load/load_ws.h"

namespace korvel {
namespace {

// The value of a header in a request or answer head; "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string Answer101(const std::string& accept, const std::string& extra = "Sec-WebSocket-Protocol: tarvo\r\n") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
}

// What the server's decoder makes of a client's bytes.
struct TSeen {
  std::vector<std::string> messages;
  std::vector<std::pair<TWsOpcode, std::string>> controls;
  std::string current;
  void OnData(char* p, size_t n) { current.append(p, n); }
  bool OnMessageEnd() {
    messages.push_back(std::move(current));
    current.clear();
    return true;
  }
  bool OnControl(TWsOpcode op, std::string_view payload) {
    controls.emplace_back(op, std::string(payload));
    return true;
  }
};

TSeen ServerReads(std::string bytes) {
  TSeen seen;
  TWsDecoder decoder(/*server_side=*/true, kWsMaxMessage);
  EXPECT_EQ(decoder.Feed(bytes.data(), bytes.size(), seen), 0) << "a masked, well-formed frame";
  return seen;
}

// An unmasked frame as the server writes it.
std::string ServerFrame(TWsOpcode op, bool fin, std::string_view payload) {
  uint8_t h[kWsMaxHeaderLen];
  const size_t n = WsFrameHeader(h, op, fin, payload.size());
  return std::string(reinterpret_cast<char*>(h), n) + std::string(payload);
}

// BEX of the given data sizes, as one write of a framer.
std::string Bex(const std::vector<size_t>& sizes) {
  TBexFramer framer(kClientSideRules);
  for (size_t i = 0; i < sizes.size(); ++i) {
    framer.Queue(kBexMessages, kMsgSend, false, static_cast<uint32_t>(i + 1), std::string(sizes[i], 'a' + i % 26));
  }
  framer.Flush();
  return std::string(framer.TakeWrite());
}

TEST(LoadWsUpgrade, AsksForTarvoWithAFreshKeyAndNoOrigin) {
  TLoadRandom rng;
  TWsUpgrade a, b;
  const std::string request = a.Request("127.0.0.1:7080", rng);
  EXPECT_EQ(request.rfind("GET /tarvo HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(HeaderValue(request, "Host"), "127.0.0.1:7080");
  EXPECT_EQ(HeaderValue(request, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderValue(request, "Connection"), "Upgrade");
  EXPECT_EQ(HeaderValue(request, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(HeaderValue(request, "Sec-WebSocket-Protocol"), "tarvo");
  EXPECT_EQ(request.find("Origin"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
  const std::string key = HeaderValue(request, "Sec-WebSocket-Key");
  std::string nonce;
  ASSERT_TRUE(Base64Decode(key, nonce)) << key;
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_NE(HeaderValue(b.Request("127.0.0.1:7080", rng), "Sec-WebSocket-Key"), key);
}

TEST(LoadWsUpgrade, TakesA101WithOurAcceptByteByByte) {
  TLoadRandom rng;
  TWsUpgrade up;
  const std::string key = HeaderValue(up.Request("127.0.0.1:1", rng), "Sec-WebSocket-Key");
  // A frame behind the head is not part of it.
  const std::string bytes = Answer101(WsAcceptKey(key)) + "\x82\x01";
  const size_t head = bytes.size() - 2;
  for (size_t i = 0; i + 1 < head; ++i) ASSERT_EQ(up.Feed(&bytes[i], 1), TWsUpgrade::TState::kNeedMore) << i;
  ASSERT_EQ(up.Feed(&bytes[head - 1], 3), TWsUpgrade::TState::kDone) << up.Error();
  EXPECT_EQ(up.Consumed(), 1u);
  EXPECT_EQ(up.Status(), 101);
}

TEST(LoadWsUpgrade, RefusesWhatIsNotOurUpgrade) {
  const struct {
    const char* name;
    std::string answer;  // "ACCEPT" stands for the right accept value
    const char* error;
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "ws_status"},
      {"wrong accept", Answer101("dGhlIHNhbXBsZSBub25jZQ=="), "ws_accept"},
      {"no protocol", Answer101("ACCEPT", ""), "ws_protocol"},
      {"other protocol", Answer101("ACCEPT", "Sec-WebSocket-Protocol: chat\r\n"), "ws_protocol"},
      {"no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
       "Sec-WebSocket-Protocol: tarvo\r\n\r\n",
       "ws_upgrade"},
      {"not http", "SSH-2.0-x\r\n\r\n", "ws_head"},
      {"endless head", "HTTP/1.1 101 OK\r\nX: " + std::string(9000, 'x'), "ws_head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadRandom rng;
    TWsUpgrade up;
    const std::string accept = WsAcceptKey(HeaderValue(up.Request("127.0.0.1:1", rng), "Sec-WebSocket-Key"));
    std::string answer = c.answer;
    if (const size_t at = answer.find("ACCEPT"); at != std::string::npos) answer.replace(at, 6, accept);
    EXPECT_EQ(up.Feed(answer.data(), answer.size()), TWsUpgrade::TState::kRefused);
    EXPECT_STREQ(up.Error(), c.error);
  }
  TLoadRandom rng;
  TWsUpgrade up;
  up.Request("127.0.0.1:1", rng);
  const std::string answer = cases[0].answer;
  up.Feed(answer.data(), answer.size());
  EXPECT_EQ(up.Status(), 404);
}

TEST(LoadWsFrames, OneWriteIsOneMaskedMessageOfWholeBex) {
  TLoadRandom rng;
  const std::string write = Bex({5, 0, 300});
  std::string out;
  AppendWsBexFrames(out, write, rng);
  ASSERT_GT(out.size(), 1u);
  EXPECT_TRUE(static_cast<uint8_t>(out[1]) & 0x80) << "client frames are masked";
  const TSeen seen = ServerReads(out);
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0], write);

  // The same bytes again go under another key.
  std::string again;
  AppendWsBexFrames(again, write, rng);
  EXPECT_NE(again, out);
}

TEST(LoadWsFrames, ALargeWriteIsCutBetweenBex) {
  TLoadRandom rng;
  // Three BEX of which no two fit together, and one of the largest size.
  const std::vector<size_t> sizes = {70000, 70000, 100, kMaxBexDataLen, 1};
  const std::string write = Bex(sizes);
  std::string out;
  AppendWsBexFrames(out, write, rng);
  const TSeen seen = ServerReads(out);
  ASSERT_EQ(seen.messages.size(), 4u);  // 70000 | 70000 + 100 | largest | 1
  std::string joined;
  for (const std::string& m : seen.messages) {
    EXPECT_LE(m.size(), kWsMaxMessage);
    // Each message parses into whole BEX, with nothing left over.
    TBexFramer framer(kClientSideRules);
    framer.Feed(m, [](const TBexView&) { return TBexOutcome::Continue(); });
    EXPECT_EQ(framer.PendingInput(), 0u);
    joined += m;
  }
  EXPECT_EQ(joined, write);
  EXPECT_EQ(seen.messages[2].size(), kWsMaxMessage);
}

// The server's side of a session: BEX in messages (here one cut into two
// frames), a ping, and the close.
TEST(LoadWsFeed, HandsOnBexAnswersPingsAndStopsAtClose) {
  TLoadRandom rng;
  TLoadWs ws;
  TBexFramer framer(kClientSideRules);
  std::vector<uint32_t> ids;
  auto sink = [&](const TBexView& b) {
    ids.push_back(b.request_id);
    return TBexOutcome::Continue();
  };
  const std::string two = Bex({3, 40});
  std::string bytes = ServerFrame(TWsOpcode::kBinary, false, std::string_view(two).substr(0, 25)) +
                      ServerFrame(TWsOpcode::kPing, true, "p1") +
                      ServerFrame(TWsOpcode::kContinuation, true, std::string_view(two).substr(25));
  TWsFeedResult r = ws.Feed(bytes.data(), bytes.size(), framer, sink, rng);
  EXPECT_EQ(r.kind, TWsFeedResult::TKind::kGoOn);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));

  // The pong goes out before the BEX queued meanwhile.
  framer.Queue(kBexCommon, kCommonPong, true, 9, {});
  const TSeen seen = ServerReads(std::string(ws.TakeWrite(framer, rng)));
  ws.WriteCompleted();
  ASSERT_EQ(seen.controls.size(), 1u);
  EXPECT_EQ(seen.controls[0].first, TWsOpcode::kPong);
  EXPECT_EQ(seen.controls[0].second, "p1");
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0].size(), kBexHeaderSize);
  EXPECT_TRUE(ws.TakeWrite(framer, rng).empty());

  bytes = ServerFrame(TWsOpcode::kClose, true, std::string("\x03\xE9", 2)) + ServerFrame(TWsOpcode::kBinary, true, two);
  r = ws.Feed(bytes.data(), bytes.size(), framer, sink, rng);
  EXPECT_EQ(r.kind, TWsFeedResult::TKind::kClosed);
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(ids.size(), 2u) << "nothing after the close";
}

TEST(LoadWsFeed, AMessageEndingInsideABexIsTheServersFault) {
  TLoadRandom rng;
  TLoadWs ws;
  TBexFramer framer(kClientSideRules);
  auto sink = [](const TBexView&) { return TBexOutcome::Continue(); };
  const std::string one = Bex({30});
  std::string bytes = ServerFrame(TWsOpcode::kBinary, true, std::string_view(one).substr(0, 20));
  const TWsFeedResult r = ws.Feed(bytes.data(), bytes.size(), framer, sink, rng);
  EXPECT_EQ(r.kind, TWsFeedResult::TKind::kBroken);
  EXPECT_STREQ(r.what, "ws_split_bex");

  TLoadWs masked;
  TBexFramer other(kClientSideRules);
  bytes.clear();
  AppendWsMaskedFrame(bytes, TWsOpcode::kBinary, true, one, 0x01020304);
  const TWsFeedResult m = masked.Feed(bytes.data(), bytes.size(), other, sink, rng);
  EXPECT_EQ(m.kind, TWsFeedResult::TKind::kBroken) << "a server's frames are never masked";
  EXPECT_EQ(m.code, kWsCloseProtocolError);
}

}  // namespace
}  // namespace korvel
