// TKeyedRate: how often something happened per key (an account) within a
// window that starts at the key's first event, for quotas that must hold
// across connections: a client that logs in again starts no new window.
// Time is the count of Tick() calls (one a second).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace korvel {

class TKeyedRate {
 public:
  // Most keys remembered; beyond it an unknown key is refused until old
  // windows end (it would take that many accounts acting at once).
  static constexpr size_t kMaxKeys = 1000000;

  TKeyedRate(uint32_t limit, uint32_t window_secs) : limit_(limit), window_(window_secs) {}

  // Counts one event of key; false (not counted) when the key has had
  // `limit` events in its current window.
  bool Allow(const std::string& key);
  // One second passed; ended windows are forgotten once per window.
  void Tick();
  size_t Size() const { return keys_.size(); }

 private:
  struct TEntry {
    uint32_t start = 0;
    uint32_t count = 0;
  };
  const uint32_t limit_;
  const uint32_t window_;
  uint32_t now_ = 1;
  std::unordered_map<std::string, TEntry> keys_;
};

}  // namespace korvel
