// WebSocket frames (RFC 6455) as the browser port speaks them: a decoder
// that a connection feeds the bytes it read, and the few frame headers the
// server and the client side write.
//
// The decoder keeps only a frame header in progress and the short payload of
// a control frame, a few dozen bytes per connection: an idle browser session
// must cost about what a TCP one does. (libwslay's frame context keeps a
// 4 KiB input buffer per connection, and its event layer wants to own the
// socket, so the codec is our own.) Payload bytes are unmasked in place and
// handed on as they come, never gathered into a message buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

enum class TWsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the suite sends.
inline constexpr uint16_t kWsCloseNormal = 1000;
inline constexpr uint16_t kWsCloseGoingAway = 1001;
inline constexpr uint16_t kWsCloseProtocolError = 1002;
inline constexpr uint16_t kWsCloseUnsupportedData = 1003;
inline constexpr uint16_t kWsClosePolicy = 1008;
inline constexpr uint16_t kWsCloseTooBig = 1009;

// The largest control-frame payload the protocol allows.
inline constexpr size_t kWsMaxControlPayload = 125;
// The longest frame header: 2 bytes, 8 of extended length, 4 of mask key.
inline constexpr size_t kWsMaxHeaderLen = 14;

// What the decoder hands its sink. Methods the sink must have:
//   void OnData(char* data, size_t len)   bytes of a binary message, in
//       order, already unmasked; a message arrives in any number of pieces.
//   bool OnMessageEnd()                    the binary message is complete;
//       false stops the decoder (the connection is closing).
//   bool OnControl(TWsOpcode op, std::string_view payload)  a complete ping,
//       pong or close frame (payload at most 125 bytes, unmasked); false
//       stops the decoder.
// A sink may stop the decoder only through those return values.
class TWsDecoder {
 public:
  // server_side: frames must be masked (a client's); otherwise they must
  // not be (a server's). max_message: the largest binary message in bytes,
  // its fragments together.
  TWsDecoder(bool server_side, size_t max_message) : max_message_(max_message), server_side_(server_side) {}

  // Decodes data[0..len) (unmasking it in place). Returns 0 while all is
  // well, else the close code the peer has earned: 1002 for a protocol error
  // (an unmasked client frame, reserved bits or opcodes, a fragmented or
  // oversize control frame, a continuation without a message or a new
  // message inside one), 1003 for a text message, 1009 for a message over
  // max_message. After an error or a stop the decoder takes nothing more
  // (Feed returns the same code, or 0 after a stop, and ignores the bytes).
  template <typename Sink>
  uint16_t Feed(char* data, size_t len, Sink& sink);

  // True after an error as well as after a sink's stop: nothing more is taken.
  bool Stopped() const { return stopped_; }
  // Inside a binary message (between its first frame and its end).
  bool InMessage() const { return in_message_; }

 private:
  // Header bytes of a frame whose second byte is b1 (2 to 14).
  static size_t HeaderLen(uint8_t b1) {
    const uint8_t len7 = b1 & 0x7F;
    return (len7 == 127 ? 10 : len7 == 126 ? 4 : 2) + ((b1 & 0x80) ? 4 : 0);
  }
  // The checks the first two bytes allow; a close code or 0.
  uint16_t CheckStart(uint8_t b0, uint8_t b1) const;
  // The checks of the payload length (h holds the header up to the length).
  uint16_t CheckLength(const uint8_t* h) const;
  // Takes a whole, checked header as the frame in progress.
  void BeginFrame(const uint8_t* h);
  // Gathers header bytes that came split over reads; true when the header
  // is whole, the checks passed and the frame has begun.
  bool GatherHeader(char*& p, const char* end);
  uint16_t Fail(uint16_t code) {
    stopped_ = true;
    error_ = code;
    return code;
  }
  // Copies (and unmasks) a control payload that came split over reads.
  void KeepControl(const char* p, size_t n);
  // The frame in progress ends; false when the sink stopped the decoder.
  template <typename Sink>
  bool EndFrame(std::string_view control, Sink& sink);

  size_t max_message_;
  uint64_t frame_left_ = 0;   // payload bytes still to come in this frame
  uint64_t message_len_ = 0;  // the binary message's length, frames announced so far
  // Only while a control frame's payload is split over reads: its bytes so
  // far. Most controls arrive whole and are handed on from the read buffer.
  std::unique_ptr<char[]> control_;
  uint8_t header_[kWsMaxHeaderLen];  // a header split over reads, so far
  uint8_t header_len_ = 0;
  uint8_t mask_[4] = {};
  uint8_t mask_pos_ = 0;     // the mask byte for the next payload byte
  uint8_t control_len_ = 0;  // bytes in control_
  TWsOpcode op_ = TWsOpcode::kContinuation;  // of the frame in progress
  bool fin_ = false;
  bool in_payload_ = false;  // a header is done; its payload (maybe none) comes
  bool server_side_;
  bool stopped_ = false;
  bool in_message_ = false;
  uint16_t error_ = 0;
};

// XORs n bytes at p with the 4-byte key, starting at key byte pos; returns
// the key position for the byte after them.
uint8_t WsUnmask(char* p, size_t n, const uint8_t key[4], uint8_t pos);

// Writes the header of an unmasked frame (the server's) for a payload of
// len bytes into out; returns its length (2, 4 or 10).
size_t WsFrameHeader(uint8_t* out, TWsOpcode op, bool fin, uint64_t len);
// The server's close frame with a code (no reason text).
std::string WsCloseFrame(uint16_t code);
// Appends a masked frame (a client's) holding payload, masked with key.
void AppendWsMaskedFrame(std::string& out, TWsOpcode op, bool fin, std::string_view payload, uint32_t key);
// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key (empty
// only if OpenSSL cannot digest).
std::string WsAcceptKey(std::string_view client_key);

}  // namespace korvel

#include "core/u_ws_frame_feed.h"
