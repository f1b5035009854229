#include "tools/load/load_ws.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "core/u_http_head.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// An answer head longer than this is not a server's 101.
constexpr size_t kMaxAnswerHead = 8192;
// A write buffer grown by one large burst is given back, as the framer does.
constexpr size_t kKeptCapacity = 64 * 1024;

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

TLoadRandom::TLoadRandom() {
  if (getrandom(s_, sizeof s_, 0) != static_cast<ssize_t>(sizeof s_)) {
    // No system source: keys that differ per process are still enough for
    // a mask.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    for (uint64_t& word : s_) {
      // splitmix64, the usual way to spread one seed over the state
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state the generator cannot leave
}

// ---- Upgrade ------------------------------------------------------------------------

std::string TWsUpgrade::Request(std::string_view host, TLoadRandom& rng) {
  char nonce[16];
  const uint64_t a = rng.Next(), b = rng.Next();
  std::memcpy(nonce, &a, 8);
  std::memcpy(nonce + 8, &b, 8);
  const std::string key = Base64Encode(std::string_view(nonce, sizeof nonce));
  expected_accept_ = WsAcceptKey(key);
  head_.clear();
  consumed_ = 0;
  status_ = -1;
  error_ = "";
  state_ = TState::kNeedMore;
  std::string request = "GET /tarvo HTTP/1.1\r\nHost: ";
  request += host;
  request +=
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
      "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: tarvo\r\n\r\n";
  return request;
}

TWsUpgrade::TState TWsUpgrade::Feed(const char* data, size_t len) {
  if (state_ != TState::kNeedMore) return state_;
  const size_t before = head_.size();
  head_.append(data, std::min(len, kMaxAnswerHead + 4 - before));
  // The end may straddle two reads: look from three bytes back.
  const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (head_.size() <= kMaxAnswerHead) return state_;
    error_ = "ws_head";
    return state_ = TState::kRefused;
  }
  consumed_ = end + 4 - before;
  head_.resize(end + 2);  // each line, the last included, ends with CRLF
  state_ = Check(head_);
  std::string().swap(head_);  // held only while the upgrade runs
  return state_;
}

TWsUpgrade::TState TWsUpgrade::Check(std::string_view head) {
  auto refuse = [this](const char* why) {
    error_ = why;
    return TState::kRefused;
  };
  size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    return refuse("ws_head");
  }
  status_ = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return refuse("ws_head");
    status_ = status_ * 10 + (status_line[i] - '0');
  }
  if (status_ != 101) return refuse("ws_status");

  bool upgrade = false, connection = false, accept = false;
  int protocols = 0;
  bool tarvo = false;
  for (size_t pos = eol + 2; pos < head.size(); pos = eol + 2) {
    eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("ws_head");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (SameNoCase(name, "upgrade")) {
      upgrade = upgrade || HttpHasToken(value, "websocket");
    } else if (SameNoCase(name, "connection")) {
      connection = connection || HttpHasToken(value, "upgrade");
    } else if (SameNoCase(name, "sec-websocket-accept")) {
      accept = value == expected_accept_;
    } else if (SameNoCase(name, "sec-websocket-protocol")) {
      ++protocols;
      tarvo = value == "tarvo";
    }
  }
  if (!upgrade || !connection) return refuse("ws_upgrade");
  if (!accept) return refuse("ws_accept");
  // The server must pick the one subprotocol offered, once.
  if (protocols != 1 || !tarvo) return refuse("ws_protocol");
  return TState::kDone;
}

// ---- Frames ---------------------------------------------------------------------------

size_t WsBexChunk(std::string_view bytes) {
  if (bytes.size() <= kWsMaxMessage) return bytes.size();
  size_t pos = 0;
  while (bytes.size() - pos >= kBexHeaderSize) {
    const size_t len = kBexHeaderSize + LoadU32BE(bytes.data() + pos + 13);
    if (pos != 0 && pos + len > kWsMaxMessage) return pos;
    if (len > bytes.size() - pos) break;
    pos += len;
  }
  // Only a framer's own whole BEX come here; whatever else goes as it is.
  return bytes.size();
}

void AppendWsBexFrames(std::string& out, std::string_view bytes, TLoadRandom& rng) {
  while (!bytes.empty()) {
    const size_t n = WsBexChunk(bytes);
    AppendWsMaskedFrame(out, TWsOpcode::kBinary, true, bytes.substr(0, n), rng.Next32());
    bytes.remove_prefix(n);
  }
}

void TLoadWs::QueueControl(TWsOpcode op, std::string_view payload, TLoadRandom& rng) {
  AppendWsMaskedFrame(control_, op, true, payload, rng.Next32());
}

void TLoadWs::WriteCompleted() {
  if (writing_.capacity() > kKeptCapacity) {
    std::string().swap(writing_);
  } else {
    writing_.clear();
  }
}

}  // namespace korvel
