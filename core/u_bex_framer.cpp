#include "core/u_bex_framer.h"

#include <cassert>
#include <utility>

namespace korvel {

namespace {

// An idle connection gives back buffers that one large BEX blew up, so that
// many quiet connections do not each keep their peak.
constexpr size_t kKeptCapacity = 64 * 1024;

void ClearBuffer(std::string& s) {
  if (s.capacity() > kKeptCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

TBexOutcome TBexFramer::FeedImpl(const char* data, size_t len, TSinkRef sink, bool resume) {
  assert(!in_feed_ && "the sink must not feed its own framer");
  if (closing_) {
    DropInput();
    return TBexOutcome::Continue();
  }
  if (rules_.max_pending != 0 && (len > rules_.max_pending || PendingInput() > rules_.max_pending - len)) {
    Close(0);
    return TBexOutcome::Close(0);
  }
  if (resume) paused_ = false;
  if (paused_) {
    AppendToBuffer(data, len);
    return TBexOutcome::Pause();
  }

  TBexOutcome out;
  in_feed_ = true;
  if (PendingInput() == 0) {
    // Nothing buffered (the usual case): parse straight from the caller's
    // bytes and keep only what is left of an incomplete BEX.
    rx_.clear();
    rx_pos_ = 0;
    const size_t used = Parse(data, len, sink, out);
    if (used < len && !closing_ && !out.IsClose()) rx_.append(data + used, len - used);
  } else {
    AppendToBuffer(data, len);
    rx_pos_ += Parse(rx_.data() + rx_pos_, rx_.size() - rx_pos_, sink, out);
  }
  in_feed_ = false;

  if (closing_) {  // the sink called Close() itself; it has seen to the rest
    DropInput();
    return TBexOutcome::Continue();
  }
  if (out.IsClose()) {
    Close(out.reason);
    return out;
  }
  if (out.IsPause()) paused_ = true;
  // Compact lazily: only once the consumed prefix outweighs what is left, so
  // every byte moves a bounded number of times.
  if (rx_pos_ == rx_.size()) {
    DropInput();
  } else if (rx_pos_ > rx_.size() / 2) {
    rx_.erase(0, rx_pos_);
    rx_pos_ = 0;
  }
  return out;
}

size_t TBexFramer::Parse(const char* p, size_t n, TSinkRef sink, TBexOutcome& out) {
  size_t pos = 0;
  out = TBexOutcome::Continue();
  while (n - pos >= kBexHeaderSize) {
    const char* h = p + pos;
    if (rules_.check_marker && static_cast<uint8_t>(h[0]) != kBexMarker) {
      out = TBexOutcome::Close(0);
      break;
    }
    // The length is judged as soon as the header is complete, so a peer
    // cannot make us wait for (and buffer) an oversized body.
    const uint32_t len = LoadU32BE(h + 13);
    if (len > rules_.max_data_len) {
      out = TBexOutcome::Close(0);
      break;
    }
    if (n - pos - kBexHeaderSize < len) break;
    const TBexView bex{LoadU32BE(h + 1), LoadU16BE(h + 5), LoadU16BE(h + 7), LoadU32BE(h + 9),
                       std::string_view(h + kBexHeaderSize, len)};
    pos += kBexHeaderSize + len;
    if (rules_.check_sequence && bex.sequence != next_in_) {
      out = TBexOutcome::Close(TDisconnectReason::kBadSequence);
      break;
    }
    ++next_in_;
    out = sink.call(sink.object, bex);
    if (closing_ || !out.IsContinue()) break;
  }
  return pos;
}

void TBexFramer::AppendToBuffer(const char* p, size_t n) {
  if (n == 0) return;
  if (rx_pos_ != 0 && rx_pos_ == rx_.size()) {
    rx_.clear();
    rx_pos_ = 0;
  }
  rx_.append(p, n);
}

void TBexFramer::DiscardInput() {
  assert(!in_feed_);
  DropInput();
}

void TBexFramer::DropInput() {
  ClearBuffer(rx_);
  rx_pos_ = 0;
}

void TBexFramer::Queue(uint16_t type, uint16_t subtype, bool flush, uint32_t request_id,
                       std::string_view data) {
  if (closing_) return;
  if (message_framing_) AppendMessageHeader(kBexHeaderSize + data.size());
  char h[kBexHeaderSize];
  h[0] = static_cast<char>(kBexMarker);
  StoreU32BE(h + 1, next_out_++);
  StoreU16BE(h + 5, type);
  StoreU16BE(h + 7, subtype);
  StoreU32BE(h + 9, request_id);
  StoreU32BE(h + 13, static_cast<uint32_t>(data.size()));
  queued_.append(h, kBexHeaderSize);
  queued_.append(data);
  if (flush) Flush();
}

void TBexFramer::QueueRaw(std::string_view bytes, bool flush) {
  queued_.append(bytes);
  if (flush) Flush();
}

// A final, unmasked binary frame of len bytes (the server's side).
void TBexFramer::AppendMessageHeader(size_t len) {
  char w[10];
  w[0] = static_cast<char>(0x82);
  if (len < 126) {
    w[1] = static_cast<char>(len);
    queued_.append(w, 2);
  } else if (len <= 0xFFFF) {
    w[1] = 126;
    StoreU16BE(w + 2, static_cast<uint16_t>(len));
    queued_.append(w, 4);
  } else {
    w[1] = 127;
    StoreU32BE(w + 2, 0);
    StoreU32BE(w + 6, static_cast<uint32_t>(len));
    queued_.append(w, 10);
  }
}

void TBexFramer::Flush() {
  if (write_in_progress_ || queued_.empty()) return;
  // writing_ is empty here; swapping hands the queue over without a copy and
  // lets the two buffers keep their capacity from write to write.
  writing_.swap(queued_);
  write_in_progress_ = true;
  write_taken_ = false;
}

std::string_view TBexFramer::TakeWrite() {
  if (!write_in_progress_ || write_taken_) return {};
  write_taken_ = true;
  return writing_;
}

void TBexFramer::WriteCompleted() {
  if (!write_in_progress_) return;
  write_in_progress_ = false;
  write_taken_ = false;
  ClearBuffer(writing_);
  Flush();
}

bool TBexFramer::Close(uint16_t reason) {
  if (closing_) return false;
  if (reason != 0 && rules_.send_bye) {
    char bye[8 + 2];  // one wTLD 0x0001 holding the reason as a word
    StoreU32BE(bye, 0x0001);
    StoreU32BE(bye + 4, 2);
    StoreU16BE(bye + 8, reason);
    Queue(kBexCommon, kCommonBye, true, 0, std::string_view(bye, sizeof bye));
  }
  closing_ = true;
  close_reason_ = reason;
  paused_ = false;
  // Inside the sink the BEX being handled still points into rx_; FeedImpl
  // drops the input once the sink has returned.
  if (!in_feed_) DropInput();
  return true;
}

void TBexFramer::Reset() {
  assert(!in_feed_);
  DropInput();
  next_in_ = 0;
  paused_ = false;
  ClearBuffer(queued_);
  ClearBuffer(writing_);
  next_out_ = 0;
  write_in_progress_ = false;
  write_taken_ = false;
  closing_ = false;
  message_framing_ = false;
  close_reason_ = 0;
}

}  // namespace korvel
