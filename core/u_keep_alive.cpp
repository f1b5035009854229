#include "core/u_keep_alive.h"

namespace korvel {

TKeepAlive::TStep TKeepAlive::Tick(uint32_t limit) {
  if (idle_ < limit) {
    ++idle_;
    return TStep::kWait;
  }
  if (!ping_outstanding_) {
    ping_outstanding_ = true;
    pong_received_ = false;
    idle_ = 1;
    return TStep::kPing;
  }
  // A pong clears the outstanding flag, so with a ping outstanding no pong
  // has come; the flag is kept to say so in the peer's own terms.
  return pong_received_ ? TStep::kWait : TStep::kTimedOut;
}

bool TKeepAlive::AuthTick(uint32_t limit) {
  if (age_ >= limit) return true;
  ++age_;
  return false;
}

bool TKeepAlive::TakePong() {
  if (!ping_outstanding_) return false;
  ping_outstanding_ = false;
  pong_received_ = true;
  return true;
}

}  // namespace korvel
