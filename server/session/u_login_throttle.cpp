/*
 * Tracks failed logins per address and per account-address pair on a clock advanced by Tick.
 * Attempt checks both blocks, Failed counts a failure, Succeeded clears only the pair, and Tick
 * periodically drops idle entries.
 */
#include "server/session/u_login_throttle.h"

namespace korvel {

std::string TLoginThrottle::PairKey(std::string_view account_key, std::string_view address_key) {
  std::string key;
  key.reserve(account_key.size() + 1 + address_key.size());
  key.append(account_key);
  key.push_back('\0');  // cannot occur in either part
  key.append(address_key);
  return key;
}

bool TLoginThrottle::Blocked(const TTable& t, const std::string& key) const {
  auto it = t.find(key);
  return it != t.end() && now_ < it->second.blocked_until;
}

// A window older than kWindowSecs restarts the failure count; once blocked, every further counted
// failure pushes blocked_until to kBlockSecs past now. For example, with kPairFailures at 5, the
// fifth pair failure within 60 ticks blocks the pair until now plus 60.
void TLoginThrottle::Count(TTable& t, const std::string& key, uint32_t limit) {
  auto it = t.find(key);
  if (it == t.end()) {
    if (t.size() >= kMaxEntries) return;
    it = t.emplace(key, TEntry{now_, 0, 0, false}).first;
  }
  TEntry& e = it->second;
  if (now_ - e.window_start >= kWindowSecs) {
    e.window_start = now_;
    e.failures = 0;
  }
  if (e.failures < UINT32_MAX) ++e.failures;
  const bool was_blocked = now_ < e.blocked_until;
  if (e.failures >= limit || was_blocked) {
    if (!was_blocked) e.logged = false;  // a new streak
    e.blocked_until = now_ + kBlockSecs;
  }
}

TLoginThrottle::TVerdict TLoginThrottle::Attempt(std::string_view account_key, std::string_view address_key) {
  const std::string address(address_key);
  const std::string pair = PairKey(account_key, address_key);
  const bool by_address = Blocked(addresses_, address);
  const bool by_pair = Blocked(pairs_, pair);
  // An allowed attempt is not counted here; it counts only if Failed is called for it later.
  if (!by_address && !by_pair) return TVerdict::kAllowed;
  Count(addresses_, address, kAddressFailures);
  Count(pairs_, pair, kPairFailures);
  // One line per streak of the place that is throttled; a streak ends when
  // its block runs out.
  TEntry& e = by_address ? addresses_.find(address)->second : pairs_.find(pair)->second;
  if (e.logged) return TVerdict::kThrottled;
  e.logged = true;
  return TVerdict::kThrottledFirst;
}

void TLoginThrottle::Failed(std::string_view account_key, std::string_view address_key) {
  Count(addresses_, std::string(address_key), kAddressFailures);
  Count(pairs_, PairKey(account_key, address_key), kPairFailures);
}

void TLoginThrottle::Succeeded(std::string_view account_key, std::string_view address_key) {
  pairs_.erase(PairKey(account_key, address_key));
}

void TLoginThrottle::Expire(TTable& t) {
  for (auto it = t.begin(); it != t.end();) {
    const TEntry& e = it->second;
    // An entry goes only when its block has run out and its window has ended.
    if (now_ >= e.blocked_until && now_ - e.window_start >= kWindowSecs) {
      it = t.erase(it);
    } else {
      ++it;
    }
  }
}

void TLoginThrottle::Tick() {
  ++now_;
  // now_ starts at 1, so the first sweep comes when it reaches 60, after 59 ticks.
  if (now_ % kWindowSecs == 0) {
    Expire(addresses_);
    Expire(pairs_);
  }
}

}  // namespace korvel
