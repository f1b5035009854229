#include "core/u_ws_frame.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReserved = 0x70;  // RSV1-3: no extension is negotiated
constexpr uint8_t kMasked = 0x80;
constexpr uint8_t kLen16 = 126;
constexpr uint8_t kLen64 = 127;

// Where the mask key (or the payload) starts: after the 7-bit length and
// the extended length it announces.
size_t LengthEnd(uint8_t b1) {
  const uint8_t len7 = b1 & 0x7F;
  return len7 == kLen64 ? 10 : len7 == kLen16 ? 4 : 2;
}

uint64_t PayloadLen(const uint8_t* h) {
  const uint8_t len7 = h[1] & 0x7F;
  if (len7 == kLen16) return LoadU16BE(h + 2);
  if (len7 == kLen64) return LoadU64BE(h + 2);
  return len7;
}

bool IsData(TWsOpcode op) { return op == TWsOpcode::kBinary || op == TWsOpcode::kContinuation; }

}  // namespace

uint8_t WsUnmask(char* p, size_t n, const uint8_t key[4], uint8_t pos) {
  // The key turned to start at pos, twice over: one 8-byte XOR per word
  // keeps the key's phase, since 8 is a multiple of 4.
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(pos + i) & 3];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i & 3]);
  return static_cast<uint8_t>((pos + n) & 3);
}

uint16_t TWsDecoder::CheckStart(uint8_t b0, uint8_t b1) const {
  if (b0 & kReserved) return kWsCloseProtocolError;
  if (((b1 & kMasked) != 0) != server_side_) return kWsCloseProtocolError;
  switch (static_cast<TWsOpcode>(b0 & 0x0F)) {
    case TWsOpcode::kContinuation:
      return in_message_ ? 0 : kWsCloseProtocolError;
    case TWsOpcode::kText:
      // A text frame inside a binary message breaks the framing first.
      return in_message_ ? kWsCloseProtocolError : kWsCloseUnsupportedData;
    case TWsOpcode::kBinary:
      return in_message_ ? kWsCloseProtocolError : 0;
    case TWsOpcode::kClose:
    case TWsOpcode::kPing:
    case TWsOpcode::kPong:
      // 126 and 127 announce longer lengths, so this covers them too.
      return (b0 & kFin) && (b1 & 0x7F) <= kWsMaxControlPayload ? 0 : kWsCloseProtocolError;
  }
  return kWsCloseProtocolError;
}

uint16_t TWsDecoder::CheckLength(const uint8_t* h) const {
  const uint64_t len = PayloadLen(h);
  if (len >> 63) return kWsCloseProtocolError;
  // Refused from the header, before any of the payload is read or handed on.
  // message_len_ never passes max_message_, so the difference is safe.
  if (IsData(static_cast<TWsOpcode>(h[0] & 0x0F)) && len > max_message_ - message_len_) return kWsCloseTooBig;
  return 0;
}

void TWsDecoder::BeginFrame(const uint8_t* h) {
  op_ = static_cast<TWsOpcode>(h[0] & 0x0F);
  fin_ = (h[0] & kFin) != 0;
  frame_left_ = PayloadLen(h);
  if (server_side_) std::memcpy(mask_, h + LengthEnd(h[1]), 4);
  mask_pos_ = 0;
  if (IsData(op_)) {
    in_message_ = true;
    message_len_ += frame_left_;
  }
  in_payload_ = true;
}

bool TWsDecoder::GatherHeader(char*& p, const char* end) {
  while (p != end) {
    header_[header_len_++] = static_cast<uint8_t>(*p++);
    if (header_len_ < 2) continue;
    // Each check runs once, as soon as its bytes are in, so that an
    // oversize message is refused before its mask key even arrives.
    uint16_t code = header_len_ == 2 ? CheckStart(header_[0], header_[1]) : 0;
    if (code == 0 && header_len_ == LengthEnd(header_[1])) code = CheckLength(header_);
    if (code != 0) {
      Fail(code);
      return false;
    }
    if (header_len_ == HeaderLen(header_[1])) {
      BeginFrame(header_);
      header_len_ = 0;
      return true;
    }
  }
  return false;
}

void TWsDecoder::KeepControl(const char* p, size_t n) {
  if (control_ == nullptr) control_ = std::make_unique<char[]>(kWsMaxControlPayload);
  char* dst = control_.get() + control_len_;
  std::memcpy(dst, p, n);
  if (server_side_) mask_pos_ = WsUnmask(dst, n, mask_, mask_pos_);
  control_len_ = static_cast<uint8_t>(control_len_ + n);
}

size_t WsFrameHeader(uint8_t* out, TWsOpcode op, bool fin, uint64_t len) {
  out[0] = static_cast<uint8_t>((fin ? kFin : 0) | static_cast<uint8_t>(op));
  if (len < kLen16) {
    out[1] = static_cast<uint8_t>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = kLen16;
    StoreU16BE(out + 2, static_cast<uint16_t>(len));
    return 4;
  }
  out[1] = kLen64;
  StoreU32BE(out + 2, static_cast<uint32_t>(len >> 32));
  StoreU32BE(out + 6, static_cast<uint32_t>(len));
  return 10;
}

std::string WsCloseFrame(uint16_t code) {
  uint8_t buf[4];
  WsFrameHeader(buf, TWsOpcode::kClose, true, 2);
  StoreU16BE(buf + 2, code);
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

void AppendWsMaskedFrame(std::string& out, TWsOpcode op, bool fin, std::string_view payload, uint32_t key) {
  uint8_t head[kWsMaxHeaderLen];
  const size_t len = WsFrameHeader(head, op, fin, payload.size());
  head[1] |= kMasked;
  StoreU32BE(head + len, key);
  const size_t start = out.size();
  out.append(reinterpret_cast<const char*>(head), len + 4);
  out.append(payload);
  WsUnmask(out.data() + start + len + 4, payload.size(), head + len, 0);
}

std::string WsAcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(client_key);
  text += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) return {};
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
}

}  // namespace korvel
