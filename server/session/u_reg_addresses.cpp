/*
 * Counts registrations per address and ages each entry with Tick, forgetting it once no
 * registration renews it for an hour.
 */
#include "server/session/u_reg_addresses.h"

namespace korvel {

bool TRegAddresses::LimitReached(const std::string& address) const {
  auto it = entries_.find(address);
  return it != entries_.end() && it->second.count >= kLimit;
}

void TRegAddresses::Count(const std::string& address) {
  TEntry& e = entries_[address];
  if (e.count < kLimit) ++e.count;
  e.age = 1;
}

void TRegAddresses::Tick() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry counted at age 1 reaches 3600 after 3599 ticks and goes then.
    if (++it->second.age > kMaxAgeSecs) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace korvel
