// Periodic callbacks on the thread that runs the owner's io_context, so a
// timer handler never runs concurrently with socket events or other handlers.
//
// TTarvoTimer drives the servers' one-second ticks: off until enabled, its
// interval clamped to [1 ms, 1000000 ms], and a tick that arrives while its
// handler is still running (the handler polled the io_context) is dropped.
// TSimpleTimer is the coarse one (database save, service start): on from
// creation, and an exception escaping its handler is swallowed.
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

class TTarvoTimer {
 public:
  using THandler = std::function<void(TTarvoTimer&)>;
  static constexpr uint32_t kMinInterval = 1;
  static constexpr uint32_t kMaxInterval = 1000000;
  static constexpr uint32_t kDefaultInterval = 1000;

  explicit TTarvoTimer(asio::io_context& io);
  ~TTarvoTimer();
  TTarvoTimer(const TTarvoTimer&) = delete;
  TTarvoTimer& operator=(const TTarvoTimer&) = delete;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  uint32_t Interval() const { return interval_; }
  // Clamped to [kMinInterval, kMaxInterval].
  void SetInterval(uint32_t ms);
  bool HasHandler() const { return has_handler_; }
  // An empty function removes the handler. Replacing one handler by another
  // keeps the running schedule.
  void SetOnTimer(THandler handler);

 private:
  void Rearm();

  std::shared_ptr<timer_detail::TTimerState> state_;
  bool enabled_ = false;
  uint32_t interval_ = kDefaultInterval;
  bool has_handler_ = false;
};

class TSimpleTimer {
 public:
  using THandler = std::function<void(TSimpleTimer&)>;
  static constexpr uint32_t kDefaultInterval = 1000;

  explicit TSimpleTimer(asio::io_context& io);
  ~TSimpleTimer();
  TSimpleTimer(const TSimpleTimer&) = delete;
  TSimpleTimer& operator=(const TSimpleTimer&) = delete;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  uint32_t Interval() const { return interval_; }
  // 0 stops the timer.
  void SetInterval(uint32_t ms);
  bool HasHandler() const { return has_handler_; }
  void SetOnTimer(THandler handler);

 private:
  void Rearm();

  std::shared_ptr<timer_detail::TTimerState> state_;
  bool enabled_ = true;
  uint32_t interval_ = kDefaultInterval;
  bool has_handler_ = false;
};

}  // namespace korvel
