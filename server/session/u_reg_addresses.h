// The registration address list: how many accounts each peer address has
// registered lately. An address is remembered for an hour after its last
// registration and refused once it has two.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korvel {

class TRegAddresses {
 public:
  static constexpr uint32_t kLimit = 2;
  static constexpr uint32_t kMaxAgeSecs = 3599;

  // True when the address has reached its limit.
  bool LimitReached(const std::string& address) const;
  // Counts one registration: a new address starts at 1, a known one below
  // the limit grows by 1; either way its age restarts.
  void Count(const std::string& address);
  // One second passed: ages grow, entries older than an hour go.
  void Tick();

  size_t size() const { return entries_.size(); }

 private:
  struct TEntry {
    uint32_t count = 0;
    uint32_t age = 1;
  };
  std::map<std::string, TEntry> entries_;  // sorted by address, as the list always was
};

}  // namespace korvel
