/*
 * Tests a WebSocket frame codec. TWsDecoder takes client (masked) or server (unmasked) frames
 * through FeedIn, which can cut the bytes into pieces, and the test checks every message, control
 * frame and close code it hands to a TRecorder sink. The helpers C, S and Raw build the frames the
 * decoder reads, and C and S rest on the same writer functions that WrittenFrames pins down byte
 * for byte. Each decoder test repeats over kSplits to show that the result does not depend on
 * where reads end. The error tests also check that a stopped decoder keeps returning its first
 * close code.
 */
#include "core/u_ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Logs what the decoder hands on: "B:<message>", "ping:<payload>", ...; can
// stop the decoder at a chosen message end or control.
struct TRecorder {
  std::vector<std::string> log;
  std::string partial;       // the binary message so far
  size_t stop_at_event = 0;  // 1-based event to answer false to; 0: never
  // Returns false exactly when the log reaches stop_at_event entries. The log holds at least one
  // entry after the push, so 0 never matches.
  bool OnEvent(std::string e) {
    log.push_back(std::move(e));
    return log.size() != stop_at_event;
  }
  // Binary payload arrives here in pieces, possibly across several frames, and is logged only once
  // OnMessageEnd closes the message.
  void OnData(char* data, size_t len) { partial.append(data, len); }
  bool OnMessageEnd() {
    std::string m = "B:" + partial;
    partial.clear();
    return OnEvent(std::move(m));
  }
  bool OnControl(TWsOpcode op, std::string_view payload) {
    // Any opcode other than ping or pong is logged as a close, so the sink tells apart only these
    // three controls.
    const char* name = op == TWsOpcode::kPing ? "ping:" : op == TWsOpcode::kPong ? "pong:" : "close:";
    return OnEvent(name + std::string(payload));
  }
};

// A client's frame (masked).
std::string C(TWsOpcode op, bool fin, std::string_view payload, uint32_t key = 0x37FA213D) {
  std::string out;
  AppendWsMaskedFrame(out, op, fin, payload, key);
  return out;
}

// A server's frame (unmasked).
std::string S(TWsOpcode op, bool fin, std::string_view payload) {
  uint8_t head[kWsMaxHeaderLen];
  // WsFrameHeader writes at most kWsMaxHeaderLen bytes and returns how many it used. The payload
  // follows unchanged because server frames carry no mask.
  const size_t n = WsFrameHeader(head, op, fin, payload.size());
  return std::string(reinterpret_cast<char*>(head), n) + std::string(payload);
}

// Raw header bytes.
std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// One mebibyte (1048576) is above the largest payload used here (70001), so the size limit never
// takes part in tests that pass kMax.
constexpr size_t kMax = 1 << 20;

// Feeds bytes in pieces of the given sizes (cycled; 0: all at once); returns
// the first non-zero code, checking that every later call repeats it.
uint16_t FeedIn(TWsDecoder& d, std::string bytes, TRecorder& r, std::vector<size_t> pieces = {0}) {
  uint16_t code = 0;
  size_t at = 0, i = 0;
  // The loop is a do-while, so even empty input gets one Feed call with length zero.
  do {
    // Piece sizes cycle, and a piece larger than what is left is cut to the rest. Example: 20
    // bytes with {3, 7, 8, 9, 13} go in as 3, 7, 8 and then 2.
    size_t n = pieces[i++ % pieces.size()];
    if (n == 0 || n > bytes.size() - at) n = bytes.size() - at;
    const uint16_t c = d.Feed(bytes.data() + at, n, r);
    // Once a call has returned an error code, every later call must return the same one, because
    // the decoder stays shut.
    if (code != 0) {
      EXPECT_EQ(c, code);
    } else {
      code = c;
    }
    at += n;
  } while (at < bytes.size());
  return code;
}

// Whole, byte by byte and in uneven pieces (which move the mask's phase
// across the 8-byte words) must all decode the same.
const std::vector<std::vector<size_t>> kSplits = {{0}, {1}, {3, 7, 8, 9, 13}, {16, 5}};

TEST(WsFrameTest, MaskedAndUnmaskedRoundTripInEverySplit) {
  // 125/126 and 65535/65536 cross the 16- and 64-bit length forms.
  for (size_t size : {0, 1, 7, 8, 125, 126, 1000, 65535, 65536, 70001}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    // This is the header length without the mask key: 2 bytes for payloads up to 125, 4 with a
    // 16-bit length up to 65535, and 10 with a 64-bit length. For example, 126 gives 4 and 65536
    // gives 10.
    const size_t len_bytes = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
    for (uint32_t key : {0u, 0x01020304u, 0xFFFFFFFFu}) {
      const std::string frame = C(TWsOpcode::kBinary, true, payload, key);
      // Client frames add the 4-byte mask key, so a 126-byte payload makes a frame of 4 + 4 + 126
      // = 134 bytes.
      ASSERT_EQ(frame.size(), len_bytes + 4 + size);
      // Every byte of the keys 0x01020304 and 0xFFFFFFFF is non-zero, so XOR masking changes each
      // payload byte and the wire bytes cannot equal the payload.
      if (key != 0 && size != 0) {
        EXPECT_NE(frame.substr(len_bytes + 4), payload);
      }
      for (const auto& split : kSplits) {
        // Only the {1} split starts with 1. Byte-by-byte feeding is skipped for payloads over 2000
        // bytes, which the other splits still cover.
        if (split[0] == 1 && size > 2000) continue;  // enough of that below
        SCOPED_TRACE(testing::Message() << "size " << size << " key " << key << " split " << split[0]);
        // Passing true makes a server-side decoder, which expects masked frames. The false passed
        // below makes a client-side one, which expects unmasked frames.
        TWsDecoder server(true, kMax);
        TRecorder r;
        EXPECT_EQ(FeedIn(server, frame, r, split), 0);
        EXPECT_EQ(r.log, std::vector<std::string>{"B:" + payload});
      }
    }
    const std::string frame = S(TWsOpcode::kBinary, true, payload);
    ASSERT_EQ(frame.size(), len_bytes + size);
    for (const auto& split : kSplits) {
      TWsDecoder client(false, kMax);
      TRecorder r;
      EXPECT_EQ(FeedIn(client, frame, r, split), 0);
      EXPECT_EQ(r.log, std::vector<std::string>{"B:" + payload}) << "size " << size;
    }
  }
}

TEST(WsFrameTest, FragmentsWithControlsBetween) {
  // Interleaves a ping and a pong inside a fragmented message and adds empty continuation
  // fragments. It then adds an empty two-fragment message and ends with a close.
  const std::string bytes = C(TWsOpcode::kBinary, false, "ab") + C(TWsOpcode::kPing, true, "p1") +
                            C(TWsOpcode::kContinuation, false, "") + C(TWsOpcode::kContinuation, false, "cd") +
                            C(TWsOpcode::kPong, true, "") + C(TWsOpcode::kContinuation, true, "ef") +
                            C(TWsOpcode::kBinary, false, "") + C(TWsOpcode::kContinuation, true, "") +
                            C(TWsOpcode::kClose, true, "\x03\xe8");
  // Controls are logged as they arrive, before the message they interrupt ends, so the log order
  // differs from the frame order. The empty message still ends with "B:".
  const std::vector<std::string> want = {"ping:p1", "pong:", "B:abcdef", "B:", "close:\x03\xe8"};
  for (const auto& split : kSplits) {
    TWsDecoder d(true, kMax);
    TRecorder r;
    EXPECT_EQ(FeedIn(d, bytes, r, split), 0);
    EXPECT_EQ(r.log, want);
    // After the last FIN continuation the decoder must report no open message.
    EXPECT_FALSE(d.InMessage());
  }
  TWsDecoder d(true, kMax);
  TRecorder r;
  std::string first = C(TWsOpcode::kBinary, false, "ab") + C(TWsOpcode::kPing, true, "p");
  // Here only the first fragment and a ping are fed. The message stays open and its two bytes have
  // already reached the sink, so data is handed on as it arrives rather than held until FIN.
  EXPECT_EQ(d.Feed(first.data(), first.size(), r), 0);
  EXPECT_TRUE(d.InMessage());
  EXPECT_EQ(r.partial, "ab");
}

TEST(WsFrameTest, ControlPayloadSplitAtEveryByte) {
  std::string payload(kWsMaxControlPayload, '\0');
  // Byte values fall from 200, so each position differs and a misplaced byte would show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(200 - i);
  for (bool server_side : {true, false}) {
    const std::string frame = server_side ? C(TWsOpcode::kPing, true, payload) : S(TWsOpcode::kPing, true, payload);
    // Cuts at every position from after the first byte to before the last one. The control is
    // handed on only once complete, so the first part alone logs nothing.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
      TWsDecoder d(server_side, kMax);
      TRecorder r;
      std::string a = frame.substr(0, cut), b = frame.substr(cut);
      EXPECT_EQ(d.Feed(a.data(), a.size(), r), 0);
      EXPECT_TRUE(r.log.empty());
      EXPECT_EQ(d.Feed(b.data(), b.size(), r), 0);
      EXPECT_EQ(r.log, std::vector<std::string>{"ping:" + payload}) << "cut " << cut;
    }
  }
}

struct TErrorCase {
  const char* name;
  bool server_side;
  std::string bytes;
  uint16_t code;
  std::vector<std::string> before;  // what the sink saw first
};

TEST(WsFrameTest, ErrorsAndTheDecoderStaysShut) {
  const std::string msg = C(TWsOpcode::kBinary, false, "xy");
  // In Raw headers the first byte holds FIN (0x80), RSV1-3 (0x40, 0x20, 0x10) and the opcode. The
  // second byte holds the mask bit (0x80) and the 7-bit length, where 126 and 127 announce 16- and
  // 64-bit lengths; for example, 0xC2 is FIN, RSV1 and opcode 2. Opcodes 3 and 0xB are unassigned
  // by the standard. Text is refused as unsupported data, but a new data frame inside an open
  // binary message is a protocol error. A control frame over 125 bytes or using the 16-bit length
  // form is refused even when the value is small.
  const std::vector<TErrorCase> cases = {
      {"unmasked client frame", true, S(TWsOpcode::kBinary, true, "a"), kWsCloseProtocolError, {}},
      {"masked server frame", false, C(TWsOpcode::kBinary, true, "a"), kWsCloseProtocolError, {}},
      {"rsv1", true, Raw({0xC2, 0x80, 0, 0, 0, 0}), kWsCloseProtocolError, {}},
      {"rsv2", true, Raw({0xA2, 0x80, 0, 0, 0, 0}), kWsCloseProtocolError, {}},
      {"rsv3", false, Raw({0x92, 0x00}), kWsCloseProtocolError, {}},
      {"opcode 3", true, Raw({0x83, 0x80, 0, 0, 0, 0}), kWsCloseProtocolError, {}},
      {"opcode 0xB", true, Raw({0x8B, 0x80, 0, 0, 0, 0}), kWsCloseProtocolError, {}},
      {"text", true, C(TWsOpcode::kText, true, "hi"), kWsCloseUnsupportedData, {}},
      {"text fragment", true, C(TWsOpcode::kText, false, "hi"), kWsCloseUnsupportedData, {}},
      {"text inside a message", true, msg + C(TWsOpcode::kText, true, "hi"), kWsCloseProtocolError, {}},
      {"binary inside a message", true, msg + C(TWsOpcode::kBinary, true, "z"), kWsCloseProtocolError, {}},
      {"continuation first", true, C(TWsOpcode::kContinuation, true, "a"), kWsCloseProtocolError, {}},
      {"continuation after the end", true, C(TWsOpcode::kBinary, true, "a") + C(TWsOpcode::kContinuation, true, "b"),
       kWsCloseProtocolError, {"B:a"}},
      {"fragmented ping", true, C(TWsOpcode::kPing, false, "a"), kWsCloseProtocolError, {}},
      {"fragmented close", false, S(TWsOpcode::kClose, false, ""), kWsCloseProtocolError, {}},
      {"pong of 126", true, C(TWsOpcode::kPong, true, std::string(126, 'p')), kWsCloseProtocolError, {}},
      {"close, 16-bit length 2", false, Raw({0x88, 126, 0, 2, 3, 0xE8}), kWsCloseProtocolError, {}},
      {"64-bit length, top bit", true, Raw({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}), kWsCloseProtocolError, {}},
      {"64-bit length, top bit, client", false, Raw({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), kWsCloseProtocolError,
       {}},
      // Only the header: the decoder refuses before any payload is there.
      {"too big, 64-bit", true, Raw({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}), kWsCloseTooBig, {}},
      {"too big, 16-bit", false, Raw({0x02, 126, 0x01, 0x00}), kWsCloseTooBig, {}},
      {"control after an error is ignored", true,
       C(TWsOpcode::kText, true, "") + C(TWsOpcode::kPing, true, "p"), kWsCloseUnsupportedData, {}},
  };
  for (const auto& c : cases) {
    for (const auto& split : kSplits) {
      SCOPED_TRACE(testing::Message() << c.name << " split " << split[0]);
      // A 100-byte limit lets the too-big cases fail on their headers alone: 2^32 for the 64-bit
      // case and 0x0100 = 256 for the 16-bit one.
      TWsDecoder d(c.server_side, 100);
      TRecorder r;
      EXPECT_EQ(FeedIn(d, c.bytes, r, split), c.code);
      EXPECT_TRUE(d.Stopped());
      EXPECT_EQ(r.log, c.before);
      // Nothing more is taken, good frames included.
      std::string more = c.server_side ? C(TWsOpcode::kPing, true, "") : S(TWsOpcode::kPing, true, "");
      // Even a well-formed empty ping in the side's own masking form gets the first code back, and
      // nothing new is logged.
      EXPECT_EQ(d.Feed(more.data(), more.size(), r), c.code);
      EXPECT_EQ(r.log, c.before);
    }
  }
}

TEST(WsFrameTest, MaxMessageCountsAllFragments) {
  constexpr size_t kLimit = 10;
  struct TCase {
    std::vector<size_t> fragments;
    uint16_t code;
    size_t delivered;  // payload bytes handed on before the refusal
  };
  // The limit of 10 applies to the sum of a message's fragments. Example {6, 5}: the first 6 bytes
  // are handed on, then the second header brings the total to 11 and is refused before its data,
  // so 6 are delivered and no message ends.
  const TCase cases[] = {
      {{10}, 0, 10}, {{11}, kWsCloseTooBig, 0}, {{6, 4}, 0, 10}, {{6, 5}, kWsCloseTooBig, 6},
      {{0, 10, 0}, 0, 10}, {{10, 1}, kWsCloseTooBig, 10}, {{3, 3, 3, 1}, 0, 10},
  };
  for (bool server_side : {true, false}) {
    for (const auto& c : cases) {
      std::string bytes;
      for (size_t i = 0; i < c.fragments.size(); ++i) {
        const TWsOpcode op = i == 0 ? TWsOpcode::kBinary : TWsOpcode::kContinuation;
        const bool fin = i + 1 == c.fragments.size();
        const std::string part(c.fragments[i], 'm');
        bytes += server_side ? C(op, fin, part) : S(op, fin, part);
      }
      for (const auto& split : kSplits) {
        TWsDecoder d(server_side, kLimit);
        TRecorder r;
        EXPECT_EQ(FeedIn(d, bytes, r, split), c.code);
        // Delivered bytes are those still in partial plus, for a finished message, its log entry
        // minus the two-character "B:" prefix.
        EXPECT_EQ(r.partial.size() + (r.log.empty() ? 0 : r.log[0].size() - 2), c.delivered);
        EXPECT_EQ(r.log.size(), c.code == 0 ? 1u : 0u);
      }
    }
  }
  // A message after a full one starts counting afresh.
  TWsDecoder d(true, kLimit);
  TRecorder r;
  // Two full messages of exactly 10 bytes each must pass, which would fail if the count carried
  // over.
  EXPECT_EQ(FeedIn(d, C(TWsOpcode::kBinary, true, std::string(10, 'a')) + C(TWsOpcode::kBinary, true, "bbbbbbbbbb"), r),
            0);
  EXPECT_EQ(r.log.size(), 2u);
}

TEST(WsFrameTest, SinkStopsTheDecoder) {
  // Events come in the order "B:one", "close:", "B:two", then a ping. stop_at values 1 to 3 stop
  // after each of the first three.
  const std::string bytes = C(TWsOpcode::kBinary, true, "one") + C(TWsOpcode::kClose, true, "") +
                            C(TWsOpcode::kBinary, true, "two") + C(TWsOpcode::kPing, true, "");
  for (size_t stop_at = 1; stop_at <= 3; ++stop_at) {
    for (const auto& split : kSplits) {
      TWsDecoder d(true, kMax);
      TRecorder r;
      r.stop_at_event = stop_at;
      // A stop asked for by the sink is not an error. Feed returns 0 while Stopped() becomes true,
      // and nothing further reaches the sink.
      EXPECT_EQ(FeedIn(d, bytes, r, split), 0);
      EXPECT_TRUE(d.Stopped());
      EXPECT_EQ(r.log.size(), stop_at);
      EXPECT_TRUE(r.partial.empty());  // no data after the stop
    }
  }
}

TEST(WsFrameTest, WrittenFrames) {
  // 0x88 is FIN plus the close opcode, 0x02 is the payload length, and the two bytes after it are
  // the close code in big-endian order.
  EXPECT_EQ(WsCloseFrame(kWsCloseNormal), std::string("\x88\x02\x03\xE8", 4));
  EXPECT_EQ(WsCloseFrame(kWsCloseTooBig), std::string("\x88\x02\x03\xF1", 4));
  uint8_t h[kWsMaxHeaderLen];
  // 0x10000 is over 65535, so the header takes the 64-bit form: 0x02 (no FIN, binary), 127, then
  // eight big-endian length bytes.
  ASSERT_EQ(WsFrameHeader(h, TWsOpcode::kBinary, false, 0x10000), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 10), std::string("\x02\x7F\0\0\0\0\0\x01\0\0", 10));
  // 300 fits in 16 bits. 0x8A is FIN plus pong, 126 announces the 16-bit length, and 0x012C is
  // 300.
  ASSERT_EQ(WsFrameHeader(h, TWsOpcode::kPong, true, 300), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), std::string("\x8A\x7E\x01\x2C", 4));
  std::string masked;
  AppendWsMaskedFrame(masked, TWsOpcode::kBinary, true, "ab", 0x01020304);
  // The mask bit plus length 2 gives the second 0x82, and the key follows big-endian. 'a' (0x61)
  // XOR 0x01 and 'b' (0x62) XOR 0x02 both give 0x60.
  EXPECT_EQ(masked, std::string("\x82\x82\x01\x02\x03\x04\x60\x60", 8));
  // The close frame reads back whole on the client side.
  TWsDecoder client(false, kMax);
  TRecorder r;
  EXPECT_EQ(FeedIn(client, WsCloseFrame(kWsClosePolicy), r), 0);
  EXPECT_EQ(r.log, std::vector<std::string>{std::string("close:\x03\xF0", 8)});
}

TEST(WsFrameTest, AcceptKey) {
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A one-character change in the key must change the accept value.
  EXPECT_NE(WsAcceptKey("dGhlIHNhbXBsZSBub25jZR=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrameTest, StateStaysSmall) {
  // An idle browser session must cost about what a TCP one does.
  EXPECT_LE(sizeof(TWsDecoder), 64u);
}

}  // namespace
}  // namespace korvel
