#include "core/u_tarvo_timer.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <system_error>
#include <utility>

namespace korvel {
namespace timer_detail {

using Clock = std::chrono::steady_clock;

// Everything a pending wait needs. The wait holds only a weak pointer, so a
// destroyed timer frees this at once (its pending wait completes aborted and
// finds nothing); a running tick holds a strong one, so the timer may be
// destroyed from inside its own handler.
struct TTimerState {
  TTimerState(asio::io_context& io, bool drop_nested, bool swallow_exceptions)
      : timer(io), drop_nested(drop_nested), swallow_exceptions(swallow_exceptions) {}

  asio::steady_timer timer;
  const bool drop_nested;  // drop ticks that arrive while the handler runs
  const bool swallow_exceptions;
  // Bumped by every stop: a completion of an older wait (already queued when
  // the timer was stopped or re-armed) must not reach the handler.
  uint64_t generation = 0;
  bool in_handler = false;
  Clock::duration period{};
  Clock::time_point deadline{};
  // Shared so that a handler replaced or destroyed while it runs stays alive
  // until it returns.
  std::shared_ptr<const std::function<void()>> tick;
};

namespace {

void Wait(const std::shared_ptr<TTimerState>& st);

void OnExpired(const std::weak_ptr<TTimerState>& weak, uint64_t generation,
               const std::error_code& ec) {
  std::shared_ptr<TTimerState> st = weak.lock();
  if (!st || ec || generation != st->generation) return;

  // Fixed rate; a loop that fell a period or more behind skips the missed
  // ticks and keeps the original phase.
  const Clock::time_point now = Clock::now();
  st->deadline += st->period;
  if (st->deadline <= now) st->deadline += st->period * ((now - st->deadline) / st->period + 1);
  Wait(st);  // before the handler, which may stop, re-arm or destroy the timer

  if (st->in_handler && st->drop_nested) return;
  std::shared_ptr<const std::function<void()>> tick = st->tick;
  if (!tick) return;
  struct Restore {
    TTimerState& st;
    bool value;
    ~Restore() { st.in_handler = value; }
  } restore{*st, st->in_handler};
  st->in_handler = true;
  if (!st->swallow_exceptions) {
    (*tick)();
    return;
  }
  try {
    (*tick)();
  } catch (...) {
  }
}

void Wait(const std::shared_ptr<TTimerState>& st) {
  st->timer.expires_at(st->deadline);
  st->timer.async_wait([weak = std::weak_ptr<TTimerState>(st), gen = st->generation](
                           const std::error_code& ec) { OnExpired(weak, gen, ec); });
}

void Stop(TTimerState& st) {
  ++st.generation;
  st.timer.cancel();
}

void Start(const std::shared_ptr<TTimerState>& st, uint32_t interval_ms) {
  Stop(*st);
  st->period = std::chrono::milliseconds(interval_ms);
  st->deadline = Clock::now() + st->period;
  Wait(st);
}

}  // namespace
}  // namespace timer_detail

using timer_detail::TTimerState;

TPeriodicTimer::TPeriodicTimer(asio::io_context& io, const TRules& rules)
    : state_(std::make_shared<TTimerState>(io, rules.drop_nested, rules.swallow_exceptions)),
      rules_(rules),
      enabled_(rules.enabled_at_start) {}

TPeriodicTimer::~TPeriodicTimer() {
  enabled_ = false;
  timer_detail::Stop(*state_);
  state_->tick.reset();
}

void TPeriodicTimer::Rearm() {
  if (interval_ != 0 && enabled_ && has_handler_) {
    timer_detail::Start(state_, interval_);
  } else {
    timer_detail::Stop(*state_);
  }
}

void TPeriodicTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Rearm();
}

void TPeriodicTimer::SetInterval(uint32_t ms) {
  if (ms < rules_.min_interval) ms = rules_.min_interval;
  if (ms > rules_.max_interval) ms = rules_.max_interval;
  if (ms == interval_) return;
  interval_ = ms;
  Rearm();
}

void TPeriodicTimer::SetTick(std::function<void()> tick) {
  const bool had = has_handler_;
  has_handler_ = static_cast<bool>(tick);
  if (has_handler_) {
    state_->tick = std::make_shared<const std::function<void()>>(std::move(tick));
  } else {
    state_->tick.reset();
  }
  if (had != has_handler_) Rearm();
}

}  // namespace korvel
