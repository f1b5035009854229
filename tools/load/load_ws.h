// The load tool's clients on the server's browser port: the HTTP upgrade to
// a WebSocket, and the framing of BEX into masked binary messages and back.
// A connection with --ws owns one TLoadWs; without it the connection has
// none and its path is the plain one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_tarvo_const.h"
#include "core/u_ws_frame.h"

namespace korvel {

// The largest message either side sends: one BEX of the largest size. A
// message holds whole BEX only, so a write of several is cut between them.
inline constexpr size_t kWsMaxMessage = kBexHeaderSize + kMaxBexDataLen;

// xoshiro256** seeded once from the system: every frame needs a fresh
// masking key, as a browser makes, and the load tool's own cost per message
// must stay small, so not the system's random source per frame. The mask
// only keeps proxies from reading frames as requests; it guards no secret.
class TLoadRandom {
 public:
  TLoadRandom();
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  uint32_t Next32() { return static_cast<uint32_t>(Next() >> 32); }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// The client's side of the upgrade: the request, and the check of the
// server's answer (101, the upgrade headers, the accept value of our key
// and the tarvo subprotocol).
class TWsUpgrade {
 public:
  // The request for GET /tarvo on host (as "address:port"), with a fresh
  // key. Like every client that is not a browser, it sends no Origin.
  std::string Request(std::string_view host, TLoadRandom& rng);

  enum class TState : uint8_t { kNeedMore, kDone, kRefused };
  // Takes bytes of the server's answer. kDone: the head was a good 101, and
  // Consumed() bytes of this call were the head (the rest are frames).
  // kRefused: Error() says what was wrong. Once not kNeedMore, it stays so.
  TState Feed(const char* data, size_t len);
  size_t Consumed() const { return consumed_; }
  // "ws_status" (not 101), "ws_upgrade" (no Upgrade: websocket or
  // Connection: upgrade), "ws_accept", "ws_protocol", "ws_head" (too long
  // or malformed).
  const char* Error() const { return error_; }
  // The status code of the answer, once its first line is read; -1 before.
  int Status() const { return status_; }

 private:
  TState Check(std::string_view head);

  std::string expected_accept_;
  std::string head_;  // the answer's head so far
  size_t consumed_ = 0;
  int status_ = -1;
  const char* error_ = "";
  TState state_ = TState::kNeedMore;
};

// How many leading bytes of bytes (whole BEX, as a framer's write holds)
// go into one message: all of them when they fit in kWsMaxMessage, else as
// many whole BEX as fit (at least one).
size_t WsBexChunk(std::string_view bytes);
// Masked binary frames of whole BEX: one frame per write, unless that would
// pass kWsMaxMessage; then the cuts fall between BEX.
void AppendWsBexFrames(std::string& out, std::string_view bytes, TLoadRandom& rng);

// What the server's frames came to.
struct TWsFeedResult {
  enum class TKind : uint8_t { kGoOn, kClosed, kBroken };
  TKind kind = TKind::kGoOn;
  int64_t code = -1;      // kClosed: the server's close code (-1: none given); kBroken: the decoder's
  const char* what = "";  // kBroken: "ws_frame" (a bad frame) or "ws_split_bex"
};

// The WebSocket state of one connection: the upgrade while it runs, the
// decoder of the server's frames, and the bytes of the current write.
class TLoadWs {
 public:
  TLoadWs() : decoder_(/*server_side=*/false, kWsMaxMessage) {}

  TWsUpgrade upgrade;
  bool upgraded = false;  // the 101 came: what follows are frames

  // Control frames (pongs, our close) to go before the next BEX.
  void QueueControl(TWsOpcode op, std::string_view payload, TLoadRandom& rng);
  // Raw bytes to go first (the upgrade request).
  void QueueRaw(std::string_view bytes) { control_.append(bytes); }
  // The bytes of the next write: what QueueControl left and the framer's
  // write as frames (the framer counts that write as done); empty when
  // nothing waits. Valid until WriteCompleted().
  template <typename Framer>
  std::string_view TakeWrite(Framer& framer, TLoadRandom& rng) {
    writing_.swap(control_);
    control_.clear();
    for (std::string_view bex = framer.TakeWrite(); !bex.empty(); bex = framer.TakeWrite()) {
      AppendWsBexFrames(writing_, bex, rng);
      framer.WriteCompleted();
    }
    return writing_;
  }
  void WriteCompleted();

  // Decodes the server's frames in data (unmasking it in place) and feeds
  // each message's bytes to framer, whose BEX go to bex_sink; every ping
  // queues its pong. Stops at a close frame, at a bad frame, at a message
  // that ends inside a BEX (the server must send whole ones), and once the
  // framer is closing (the BEX sink closed it).
  template <typename Framer, typename BexSink>
  TWsFeedResult Feed(char* data, size_t len, Framer& framer, BexSink& bex_sink, TLoadRandom& rng) {
    struct TSink {
      TLoadWs& ws;
      Framer& framer;
      BexSink& bex_sink;
      TLoadRandom& rng;
      TWsFeedResult result;
      void OnData(char* p, size_t n) { framer.Feed(p, n, bex_sink); }
      bool OnMessageEnd() {
        if (framer.Closing()) return false;
        if (framer.PendingInput() == 0) return true;
        result = {TWsFeedResult::TKind::kBroken, -1, "ws_split_bex"};
        return false;
      }
      bool OnControl(TWsOpcode op, std::string_view payload) {
        if (op == TWsOpcode::kPing) ws.QueueControl(TWsOpcode::kPong, payload, rng);
        if (op != TWsOpcode::kClose) return true;
        result.kind = TWsFeedResult::TKind::kClosed;
        if (payload.size() >= 2) {
          result.code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
        }
        return false;
      }
    } sink{*this, framer, bex_sink, rng, {}};
    const uint16_t error = decoder_.Feed(data, len, sink);
    if (error != 0) sink.result = {TWsFeedResult::TKind::kBroken, error, "ws_frame"};
    return sink.result;
  }

 private:
  TWsDecoder decoder_;
  std::string control_;
  std::string writing_;
};

}  // namespace korvel
