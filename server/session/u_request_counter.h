// TRequestCounter: one of a connection's two request counters of family
// 0x0005 (details of strangers and searches; changes of own details, secure
// e-mail and password). It counts requests over a 60-second window driven by
// the server's one-second tick. A refusal restarts the window, so a client
// that keeps asking stays refused until a whole window passes quietly.
#pragma once

#include <cstdint>

#include "core/u_tarvo_const.h"

namespace korvel {

class TRequestCounter {
 public:
  // allowed: requests allowed per window (21 or 11).
  explicit TRequestCounter(uint32_t allowed) : limit_(allowed - 1) {}

  // Counts one request; false when it is refused.
  bool Check() {
    const bool refused = count_ > limit_;
    if (refused) window_ = 1;
    ++count_;
    return !refused;
  }

  // One second of a logged-in connection: the window runs from 1 to 60 and
  // the tick after it reached 60 starts a new one with the count at 0.
  void Tick() {
    if (window_ >= kRequestWindowSecs) {
      window_ = 1;
      count_ = 0;
    } else {
      ++window_;
    }
  }

 private:
  uint32_t limit_;
  uint32_t count_ = 0;
  uint32_t window_ = 1;
};

}  // namespace korvel
