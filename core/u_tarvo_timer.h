// Periodic callbacks on the thread that runs the owner's io_context, so a
// timer handler never runs concurrently with socket events or other handlers.
//
// TTarvoTimer drives the servers' one-second ticks: off until enabled, its
// interval clamped to [1 ms, 1000000 ms], and a tick that arrives while its
// handler is still running (the handler polled the io_context) is dropped.
// TSimpleTimer is the coarse one (database save, service start): on from
// creation, and an exception escaping its handler is swallowed. Both are one
// implementation (TPeriodicTimer) with two sets of rules.
//
// Both tick at a fixed rate: each deadline is the previous one plus the
// interval, so a slow handler does not make the period drift. When the loop
// falls a whole period or more behind, the missed ticks are skipped (one tick,
// then back on the original phase) instead of being fired as a burst.
//
// Create, use and destroy a timer on the thread that runs its io_context, and
// destroy it before the io_context. Destroying a timer, or changing it, from
// inside its own handler is allowed; no handler call happens after destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace korvel {

namespace timer_detail {
struct TTimerState;  // shared with pending waits, outlives the timer object
}

// The one implementation behind both timers; what differs is a TRules value.
class TPeriodicTimer {
 public:
  TPeriodicTimer(const TPeriodicTimer&) = delete;
  TPeriodicTimer& operator=(const TPeriodicTimer&) = delete;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  uint32_t Interval() const { return interval_; }
  // Clamped where the timer's rules say so; 0 (where allowed) stops it.
  void SetInterval(uint32_t ms);
  bool HasHandler() const { return has_handler_; }

 protected:
  struct TRules {
    bool enabled_at_start;
    uint32_t min_interval;    // SetInterval clamps to [min, max]
    uint32_t max_interval;
    bool drop_nested;         // drop ticks that arrive while the handler runs
    bool swallow_exceptions;  // an exception escaping the handler is dropped
  };
  static constexpr uint32_t kDefaultIntervalMs = 1000;

  TPeriodicTimer(asio::io_context& io, const TRules& rules);
  ~TPeriodicTimer();
  // An empty function removes the handler. Replacing one handler by another
  // keeps the running schedule.
  void SetTick(std::function<void()> tick);

 private:
  void Rearm();

  std::shared_ptr<timer_detail::TTimerState> state_;
  const TRules rules_;
  bool enabled_;
  uint32_t interval_ = kDefaultIntervalMs;
  bool has_handler_ = false;
};

// Gives the handler the timer as its own type.
template <typename Self>
class TTimerOf : public TPeriodicTimer {
 public:
  using THandler = std::function<void(Self&)>;
  void SetOnTimer(THandler handler) {
    if (!handler) {
      SetTick(nullptr);
      return;
    }
    SetTick([this, h = std::move(handler)] { h(static_cast<Self&>(*this)); });
  }

 protected:
  using TPeriodicTimer::TPeriodicTimer;
  ~TTimerOf() = default;
};

class TTarvoTimer final : public TTimerOf<TTarvoTimer> {
 public:
  static constexpr uint32_t kMinInterval = 1;
  static constexpr uint32_t kMaxInterval = 1000000;
  static constexpr uint32_t kDefaultInterval = kDefaultIntervalMs;

  explicit TTarvoTimer(asio::io_context& io)
      : TTimerOf(io, {.enabled_at_start = false,
                      .min_interval = kMinInterval,
                      .max_interval = kMaxInterval,
                      .drop_nested = true,
                      .swallow_exceptions = false}) {}
};

class TSimpleTimer final : public TTimerOf<TSimpleTimer> {
 public:
  static constexpr uint32_t kDefaultInterval = kDefaultIntervalMs;

  // A failing periodic job (say, one database save) must not end the timer
  // or unwind through the event loop; 0 is a valid interval (stopped).
  explicit TSimpleTimer(asio::io_context& io)
      : TTimerOf(io, {.enabled_at_start = true,
                      .min_interval = 0,
                      .max_interval = UINT32_MAX,
                      .drop_nested = false,
                      .swallow_exceptions = true}) {}
};

}  // namespace korvel
