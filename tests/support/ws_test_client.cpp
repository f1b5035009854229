/*
 * Reads the browser port as a page would: HTTP until a 101 arrives, WebSocket frames after it.
 * TTestClient hands every read to Unwrap. Before the upgrade the bytes gather in raw_, and
 * TakeResponse cuts whole replies from there for Upgrade and NextHttp. Once the 101 head is seen,
 * bytes go to the decoder, whose sink (TWsClientSink) sends data, message ends and control frames
 * back into this client, which records them in controls_, close_code_, messages_whole_ and
 * decode_error_. Connect resets all of this state, so it comes before each Upgrade.
 */
#include "tests/support/ws_test_client.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// The key a client masks its frames with; any value will do, and a fixed
// one keeps the bytes on the wire repeatable.
constexpr uint32_t kMaskKey = 0x5A1F3C07;

// A fresh Sec-WebSocket-Key: 16 bytes in Base64, differing per request so
// that a server answering an old key is caught.
std::string NewKey() {
  // Static and atomic, so keys differ across every client and thread in the test process, not just
  // within one client.
  static std::atomic<uint32_t> counter{0};
  const uint32_t n = ++counter;
  std::string bytes = "korvel-test-";
  // The counter's bytes follow the fixed prefix, so no two requests carry the same key.
  bytes += DWordToBytes(n);
  return Base64Encode(bytes);
}

// The value of a header line in a head, or "" (names in any case).
std::string HeaderIn(std::string_view head, std::string_view name) {
  // The search starts after the first CRLF, so the request or status line is never taken for a
  // header. The first matching line wins.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    // The colon must sit exactly at the name's length: "Host" does not match "Hostname:" or "Host
    // :". Letter case is ignored.
    if (colon == name.size() && strncasecmp(line.data(), std::string(name).c_str(), name.size()) == 0) {
      // Only leading spaces are dropped. Trailing blanks stay in the value.
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

}  // namespace

std::string THttpReply::Header(std::string_view name) const { return HeaderIn(head, name); }

// Adapter for the decoder's Feed. It reaches the client's private handlers through the friend
// declaration.
struct TWsClientSink {
  TWsTestClient& c;
  void OnData(char* p, size_t n) { c.OnData(p, n); }
  bool OnMessageEnd() { return c.OnMessageEnd(); }
  bool OnControl(TWsOpcode op, std::string_view payload) { return c.OnControl(op, payload); }
};

TWsTestClient::TWsTestClient() {
  SetLayer(this);
  // The constructor also builds a decoder, so the client has one even if Connect is never called.
  decoder_.emplace(false, kBexHeaderSize + kMaxBexDataLen);
}

bool TWsTestClient::Connect(uint16_t port, TTransport transport, const TConnectOptions& options) {
  upgraded_ = false;
  key_.clear();
  raw_.clear();
  response_head_.clear();
  // The largest message a server sends is one BEX with the most data.
  decoder_.emplace(false, kBexHeaderSize + kMaxBexDataLen);
  message_.clear();
  controls_.clear();
  close_code_.reset();
  bex_count_ = 0;
  bex_before_close_ = 0;
  messages_whole_ = true;
  decode_error_ = 0;
  return TTestClient::Connect(port, transport, options);
}

std::string TWsTestClient::UpgradeHead(uint16_t port, const std::vector<std::pair<std::string, std::string>>& changes,
                                       std::string_view request_line, bool tls) {
  // Host and Origin both name the port's own address, so by default the request comes from the
  // server's own page.
  const std::string own = "127.0.0.1:" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", own},
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", NewKey()},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Protocol", "tarvo"},
      {"Origin", (tls ? "https://" : "http://") + own},
  };
  // A change replaces every header with exactly that name (case counts here, unlike HeaderIn). An
  // unknown name is appended.
  for (const auto& [name, value] : changes) {
    bool found = false;
    for (auto& h : headers) {
      if (h.first == name) {
        h.second = value;
        found = true;
      }
    }
    if (!found) headers.emplace_back(name, value);
  }
  std::string head(request_line);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    // An empty value drops the line. For example, {"Origin", ""} sends no Origin at all.
    if (!value.empty()) head += name + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

int TWsTestClient::Upgrade(const std::string& head, TMillis timeout) {
  // The sent key is kept so the expected Sec-WebSocket-Accept can be computed from it.
  key_ = HeaderIn(head, "Sec-WebSocket-Key");
  response_head_.clear();
  if (!SendRaw(head)) return 0;
  THttpReply reply;
  // Stops as soon as Unwrap has seen a 101, or a complete non-101 reply sits in raw_. A 101 never
  // reaches TakeResponse, because Unwrap empties raw_ when it sees one.
  if (!ReadUntil([&] { return upgraded_ || TakeResponse(reply); }, timeout)) return 0;
  if (!upgraded_) {
    response_head_ = reply.head;
    return reply.status;
  }
  // A 101 still counts as failure (0) unless the accept value matches the key and the subprotocol
  // is exactly "tarvo".
  const bool accepted = HeaderIn(response_head_, "Sec-WebSocket-Accept") == WsAcceptKey(key_) &&
                        HeaderIn(response_head_, "Sec-WebSocket-Protocol") == "tarvo";
  return accepted ? 101 : 0;
}

bool TWsTestClient::Open(uint16_t port, TTransport transport, const TConnectOptions& options) {
  return Connect(port, transport, options) &&
         Upgrade(UpgradeHead(port, {}, "GET /tarvo HTTP/1.1", transport == TTransport::kTls)) == 101;
}

THttpReply TWsTestClient::Http(std::string_view request, TMillis timeout) {
  if (!SendRaw(request)) return {};
  return NextHttp(timeout);
}

THttpReply TWsTestClient::NextHttp(TMillis timeout) {
  THttpReply reply;
  // On timeout the reply is reset to status 0. It then tells only whether the peer had closed.
  if (!ReadUntil([&] { return TakeResponse(reply); }, timeout)) {
    reply = THttpReply{};
    reply.closed = PeerClosed();
    return reply;
  }
  // The server says when it closes; its word is checked, not taken.
  if (strcasecmp(reply.Header("Connection").c_str(), "close") == 0) {
    // Reads on for the whole timeout so that a real close by the server can be seen.
    ReadUntil([] { return false; }, timeout);
  }
  // Bytes left in raw_ after a close mean the server sent more than this reply, so closed is
  // reported false.
  reply.closed = PeerClosed() && raw_.empty();
  return reply;
}

bool TWsTestClient::TakeResponse(THttpReply& reply) {
  // Only the start is searched: heads are short, and a large body arrives
  // in many reads.
  const size_t end = std::string_view(raw_).substr(0, 16384).find("\r\n\r\n");
  // At least 12 bytes starting with "HTTP/1." guarantees the three status digits at offsets 9 to
  // 11. For example, "HTTP/1.1 404 Not Found" yields 404.
  if (end == std::string::npos || raw_.size() < 12 || !raw_.starts_with("HTTP/1.")) return false;
  const std::string head = raw_.substr(0, end + 4);
  const std::string length = HeaderIn(head, "Content-Length");
  // Without Content-Length the body is empty. A value that is not a number also gives 0.
  const size_t body_len = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
  if (raw_.size() < head.size() + body_len) return false;
  reply.status = std::atoi(raw_.substr(9, 3).c_str());
  reply.head = head;
  reply.body = raw_.substr(head.size(), body_len);
  // Only this reply is removed, so a pipelined next reply stays for the next call.
  raw_.erase(0, head.size() + body_len);
  return true;
}

std::string TWsTestClient::Frame(TWsOpcode op, bool fin, std::string_view payload) {
  std::string out;
  AppendWsMaskedFrame(out, op, fin, payload, kMaskKey);
  return out;
}

std::string TWsTestClient::UnmaskedFrame(TWsOpcode op, bool fin, std::string_view payload) {
  uint8_t h[kWsMaxHeaderLen];
  // The header is written without a mask, and the payload is appended unchanged.
  const size_t n = WsFrameHeader(h, op, fin, payload.size());
  std::string out(reinterpret_cast<const char*>(h), n);
  out += payload;
  return out;
}

std::string TWsTestClient::NextBex(uint16_t type, uint16_t subtype, std::string_view data, uint32_t request_id) {
  std::string bex;
  // The BEX gets the current sequence number, and the counter moves on by one.
  AppendBex(bex, NextSequence(), type, subtype, request_id, data);
  SetNextSequence(NextSequence() + 1);
  return bex;
}

size_t TWsTestClient::Count(TWsOpcode op) const {
  size_t n = 0;
  // The bool comparison adds 0 or 1.
  for (const TWsControl& c : controls_) n += c.op == op;
  return n;
}

bool TWsTestClient::WaitFor(TWsOpcode op, TMillis timeout) {
  // A frame that arrived earlier satisfies the wait at once.
  return ReadUntil([&] { return Count(op) != 0; }, timeout);
}

void TWsTestClient::Unwrap(char* data, size_t len, std::string& out) {
  if (!upgraded_) {
    raw_.append(data, len);
    // A 101 ends HTTP on the connection: what follows its head is frames.
    const size_t end = raw_.find("\r\n\r\n");
    // Only "HTTP/1.1 101 " switches modes. Any other status stays in raw_ for TakeResponse.
    if (end == std::string::npos || !raw_.starts_with("HTTP/1.1 101 ")) return;
    response_head_ = raw_.substr(0, end + 4);
    std::string rest = raw_.substr(end + 4);
    raw_.clear();
    upgraded_ = true;
    // Bytes after the head in the same read are already frames. The recursive call, now with
    // upgraded_ set, feeds them to the decoder.
    if (!rest.empty()) Unwrap(rest.data(), rest.size(), out);
    return;
  }
  // out_ is set only while Feed runs, so whole messages land in the caller's buffer and nowhere
  // else.
  out_ = &out;
  TWsClientSink sink{*this};
  const uint16_t code = decoder_->Feed(data, len, sink);
  // Keeps the latest nonzero decoder code, which MessagesWhole reports.
  if (code != 0) decode_error_ = code;
  out_ = nullptr;
}

bool TWsTestClient::OnMessageEnd() {
  // A page parses each message on its own: it must be one whole BEX.
  const bool whole = message_.size() >= kBexHeaderSize && static_cast<uint8_t>(message_[0]) == kBexMarker &&
                     LoadU32BE(message_.data() + 13) + kBexHeaderSize == message_.size();
  if (!whole) messages_whole_ = false;
  if (out_ != nullptr) out_->append(message_);
  message_.clear();
  // Messages are counted even when they are not whole.
  ++bex_count_;
  return true;
}

bool TWsTestClient::OnControl(TWsOpcode op, std::string_view payload) {
  controls_.push_back({op, std::string(payload)});
  if (op != TWsOpcode::kClose) return true;
  // A close payload shorter than 2 bytes has no code, so 1005 is recorded.
  close_code_ = payload.size() >= 2 ? LoadU16BE(payload.data()) : 1005;
  bex_before_close_ = bex_count_;
  return false;  // nothing may follow a close frame
}

// ---- shared by the browser port's tests -------------------------------------------

std::string LoginAddress(const std::string& log, std::string_view account) {
  // The space before the account makes "bo" fail to match a line for "bob", and "ob" too. Only the
  // exact account matches.
  const std::string tail = " L LOGGED_IN " + std::string(account);
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // Strips the CR so CRLF logs still match with ends_with.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Returns the text before the first tab. A line without a tab is returned whole.
    if (line.ends_with(tail)) return line.substr(0, line.find('\t'));
    start = end + 1;
  }
  return {};
}

std::string TextMessage(std::string_view to, uint32_t id, std::string_view text) {
  return TWtldBuilder().Text(0x0001, to).U32(0x0002, id).U32(0x0003, 1).Text(0x0004, text).Flag(0x0005).Data();
}

void SetWebTestCaps(TTestClient& c) {
  TWtldBuilder b;
  b.Bytes(0x0001, WordToBytes(1) + WordToBytes(6)).U16(0x0002, 1).Text(0x0003, "web").Bytes(0x0004, std::string(8, '\0'));
  // An ASSERT inside a void helper only returns from the helper, so the calling test goes on after
  // the failure is recorded.
  ASSERT_TRUE(c.Request(kBexPresence, kPresSetClientInfo, b, kPresOwnInfo).expected);
}

}  // namespace korvel
