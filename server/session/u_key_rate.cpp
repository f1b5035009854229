/*
 * Counts events per key within a window that opens at the key's first event; Tick advances the
 * clock that Allow reads.
 */
#include "server/session/u_key_rate.h"

#include <iterator>

namespace korvel {

bool TKeyedRate::Allow(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= kMaxKeys || limit_ == 0) return false;
    keys_.emplace(key, TEntry{now_, 1});
    return true;
  }
  TEntry& e = it->second;
  // An ended window restarts at zero here, so this event becomes the first of the new window.
  if (now_ - e.start >= window_) e = TEntry{now_, 0};
  if (e.count >= limit_) return false;
  ++e.count;
  return true;
}

void TKeyedRate::Tick() {
  ++now_;
  if (window_ == 0 || now_ % window_ != 0) return;
  for (auto it = keys_.begin(); it != keys_.end();) {
    it = now_ - it->second.start >= window_ ? keys_.erase(it) : std::next(it);
  }
}

}  // namespace korvel
