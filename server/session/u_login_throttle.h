// Failed logins counted per source address and per (account, address) pair,
// so that passwords cannot be tried at full speed. After a few failures
// within a window, further attempts from that place are refused without
// looking at the password (the connection answers them as a wrong password,
// after a delay); other places, the account's owner elsewhere included,
// are not affected. A successful login clears its pair, never its address:
// an attacker with an account of its own could otherwise reset its count.
//
// Time is the count of Tick() calls (one a second), so tests need no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {

class TLoginThrottle {
 public:
  static constexpr uint32_t kWindowSecs = 60;
  // Failures within a window after which a place is throttled.
  static constexpr uint32_t kAddressFailures = 10;
  static constexpr uint32_t kPairFailures = 5;
  // A throttled place stays throttled this long after its latest attempt.
  static constexpr uint32_t kBlockSecs = 60;
  // Entries kept per kind; beyond it new places are not counted (those
  // already counted still are) until old ones expire.
  static constexpr size_t kMaxEntries = 200000;

  enum class TVerdict : uint8_t {
    kAllowed,
    kThrottled,       // refuse unchecked
    kThrottledFirst,  // the same, and the first of its streak: log it
  };

  // An attempt at account (its key) from address (its PeerAddressKey):
  // throttled while the address or the pair is. A throttled attempt counts
  // as a failure and keeps the block going.
  TVerdict Attempt(std::string_view account_key, std::string_view address_key);
  void Failed(std::string_view account_key, std::string_view address_key);
  void Succeeded(std::string_view account_key, std::string_view address_key);

  // One second passed; expired entries go once per window.
  void Tick();

  size_t AddressEntries() const { return addresses_.size(); }
  size_t PairEntries() const { return pairs_.size(); }

 private:
  struct TEntry {
    uint32_t window_start = 0;
    uint32_t failures = 0;
    uint32_t blocked_until = 0;  // throttled while now < blocked_until
    bool logged = false;         // this streak was logged
  };
  using TTable = std::unordered_map<std::string, TEntry>;

  bool Blocked(const TTable& t, const std::string& key) const;
  void Count(TTable& t, const std::string& key, uint32_t limit);
  static std::string PairKey(std::string_view account_key, std::string_view address_key);
  void Expire(TTable& t);

  uint32_t now_ = 1;
  TTable addresses_;
  TTable pairs_;
};

}  // namespace korvel
