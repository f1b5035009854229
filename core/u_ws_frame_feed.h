// TWsDecoder::Feed, a template over the sink so that the per-read loop
// calls the sink directly; included from u_ws_frame.h. The per-frame work
// (header checks, unmasking) is out of line in u_ws_frame.cpp.
#pragma once

#include <algorithm>
#include <string_view>

#include "core/u_ws_frame.h"

namespace korvel {

template <typename Sink>
uint16_t TWsDecoder::Feed(char* data, size_t len, Sink& sink) {
  if (stopped_) return error_;
  char* p = data;
  char* const end = data + len;
  for (;;) {
    if (!in_payload_) {
      if (p == end) return 0;
      // The usual case: the whole header lies in this read and is checked
      // where it is, without copying.
      const size_t avail = static_cast<size_t>(end - p);
      if (header_len_ == 0 && avail >= 2) {
        const auto* h = reinterpret_cast<const uint8_t*>(p);
        const size_t need = HeaderLen(h[1]);
        if (avail >= need) {
          uint16_t code = CheckStart(h[0], h[1]);
          if (code == 0) code = CheckLength(h);
          if (code != 0) return Fail(code);
          BeginFrame(h);
          p += need;
        }
      }
      if (!in_payload_ && !GatherHeader(p, end)) return error_;  // 0 while more is needed
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frame_left_, static_cast<uint64_t>(end - p)));
    std::string_view control;
    if (op_ == TWsOpcode::kBinary || op_ == TWsOpcode::kContinuation) {
      if (n != 0) {
        if (server_side_) mask_pos_ = WsUnmask(p, n, mask_, mask_pos_);
        sink.OnData(p, n);
      }
    } else if (control_ == nullptr && n == frame_left_) {
      // A control frame whole in this read goes to the sink from here.
      if (server_side_) WsUnmask(p, n, mask_, 0);
      control = std::string_view(p, n);
    } else if (n != 0) {
      KeepControl(p, n);
      control = std::string_view(control_.get(), control_len_);
    }
    p += n;
    frame_left_ -= n;
    if (frame_left_ != 0) return 0;
    if (!EndFrame(control, sink)) return 0;
  }
}

template <typename Sink>
bool TWsDecoder::EndFrame(std::string_view control, Sink& sink) {
  in_payload_ = false;
  if (op_ == TWsOpcode::kBinary || op_ == TWsOpcode::kContinuation) {
    if (!fin_) return true;
    in_message_ = false;
    message_len_ = 0;
    if (sink.OnMessageEnd()) return true;
  } else {
    const bool go_on = sink.OnControl(op_, control);
    control_.reset();
    control_len_ = 0;
    if (go_on) return true;
  }
  stopped_ = true;
  return false;
}

}  // namespace korvel
