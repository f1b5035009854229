// TWebLink: what a connection of the browser port keeps beside its client
// connection. Until the upgrade: the HTTP head reader (released with the
// upgrade, so an idle session holds no handshake buffers). After it: the
// WebSocket frame decoder, where the BEX being received ends (a message
// must hold whole BEX), and the clock of the optional WebSocket pings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/u_http_head.h"
#include "core/u_tarvo_utils.h"
#include "core/u_ws_frame.h"

namespace korvel {

// The largest message either side sends: one BEX with the most data.
inline constexpr size_t kWebMaxMessage = kBexHeaderSize + kMaxBexDataLen;
// A request head may be at most this long.
inline constexpr size_t kWebMaxHead = 8192;

class TWebLink {
 public:
  TWebLink() : head_(std::make_unique<THttpHeadReader>(kWebMaxHead)) {}

  bool Upgraded() const { return head_ == nullptr; }
  // Null once upgraded.
  THttpHeadReader* Head() { return head_.get(); }
  void Upgrade() { head_.reset(); }
  TWsDecoder& Decoder() { return decoder_; }

  // Follows the BEX in the payload of received messages: p[0..n) are the
  // next payload bytes.
  void CountBex(const char* p, size_t n) {
    while (n > 0) {
      if (header_got_ < kBexHeaderSize) {
        // The data length is the header's last four bytes, big-endian.
        const size_t take = std::min(n, kBexHeaderSize - header_got_);
        for (size_t i = 0; i < take; ++i) {
          if (header_got_ + i >= kBexHeaderSize - 4) data_len_ = (data_len_ << 8) | static_cast<uint8_t>(p[i]);
        }
        header_got_ += take;
        p += take;
        n -= take;
        if (header_got_ == kBexHeaderSize) {
          data_left_ = data_len_;
          data_len_ = 0;
          if (data_left_ == 0) header_got_ = 0;
        }
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
      data_left_ -= take;
      p += take;
      n -= take;
      if (data_left_ == 0) header_got_ = 0;
    }
  }
  // The payload so far ends with a whole BEX.
  bool AtBexBoundary() const { return header_got_ == 0; }

  // Requests served before the upgrade (kept-alive static files).
  uint32_t requests = 0;
  // Seconds since the last WebSocket ping this side sent.
  uint32_t ping_secs = 0;
  // The close code the connection closes with (0: normal closure).
  uint16_t close_code = 0;

 private:
  std::unique_ptr<THttpHeadReader> head_;
  TWsDecoder decoder_{true, kWebMaxMessage};
  size_t header_got_ = 0;  // bytes of the current BEX header received
  uint32_t data_len_ = 0;  // its data length, as it arrives
  uint64_t data_left_ = 0; // data bytes of the current BEX still to come
};

}  // namespace korvel
