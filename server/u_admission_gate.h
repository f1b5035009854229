// TAdmissionGate: how many accepted connections are still on their way to a
// login (in a TLS handshake, or before their login answer). When everybody
// reconnects at once, accepting them all would put thousands of logins
// ahead of the messages of the clients already connected; while the gate is
// full the server stops accepting and the kernel's listen queue holds the
// rest. A connection leaves the gate when it logs in, when it closes, or
// after a tick or two: one that is slow or never speaks must not keep the
// door shut until its authentication time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace korvel {

// Connections between accept and login at a time, plain and TLS together.
// Few enough that a message of a connected client waits behind at most that
// many logins; enough to keep the server busy while each login waits for
// its client's next step. Measured on 2 cores with 15000 reconnecting at
// once: 128 and 256 both cut the messages' p99 from 30-180 ms to under
// 15 ms, but 128 cost a fifth of the logins/s of clients that keep 256
// logins under way; 256 stays within the noise.
inline constexpr size_t kAdmissionLimit = 256;

class TAdmissionGate {
 public:
  explicit TAdmissionGate(size_t limit) : limit_(limit) {}

  // Counts a connection in; the ticket (never 0) lets it out again.
  uint64_t Admit();
  // Lets a connection out; an unknown, expired or released ticket (and 0)
  // does nothing.
  void Release(uint64_t ticket);
  // One second passed: connections counted in two ticks ago stop counting.
  void Tick();

  bool Full() const { return pending_ >= limit_; }
  size_t Pending() const { return pending_; }
  size_t Limit() const { return limit_; }

  // Ticks a connection counts for at most.
  static constexpr uint32_t kMaxTicks = 2;

 private:
  struct TEntry {
    uint32_t tick;  // the gate's tick when admitted
    bool held;
  };
  void DropReleasedFront();

  size_t limit_;
  size_t pending_ = 0;
  uint32_t tick_ = 0;
  // entries_[i] belongs to ticket first_ + i; tickets grow, so the oldest
  // are at the front.
  std::deque<TEntry> entries_;
  uint64_t first_ = 1;
};

}  // namespace korvel
