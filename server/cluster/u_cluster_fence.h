// TClusterFence: whether this node must stop serving its accounts because
// the other nodes have already given them new homes.
//
// A node that cannot renew its lease (cut off from the database while its
// clients and the broker still reach it) keeps its last view of the
// service, since during an outage of the database every node is in the
// same place and none may drop the others on its own clock. But when the
// database is away for this node only, the others drop it after the lease
// time and serve its accounts; if it went on serving them, an account
// could be logged in on two nodes. The others say once a second over the
// broker whether they hold their leases and which nodes they see live: a
// node whose own lease is unconfirmed and that hears a node holding its
// lease without it in its live set knows it has been dropped, and takes
// that node's live set as its view (every account then has its home
// elsewhere, so its logins close and its clients are sent on).
//
// Without such word (the broker away too) the node goes on as it was: it
// has no evidence that anyone else serves its accounts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace korvel {

class TClusterFence {
 public:
  using TClock = std::chrono::steady_clock;

  // Word older than this is not evidence any more.
  static constexpr std::chrono::milliseconds kFreshFor{3000};
  // An own lease not renewed for this long is unconfirmed: the others may
  // be about to drop it.
  static constexpr int64_t kUnconfirmedAfterMs = 3000;

  // What node said of itself and of the service at time now.
  void Heard(uint32_t node, bool lease_held, std::vector<uint32_t> live, TClock::time_point now);

  // The live set this node (self) must take as its view now, or empty when
  // it is not dropped. self_lease_age_ms: time since its own last renewal;
  // lease_lost: the user base says its lease is gone.
  std::vector<uint32_t> DroppedBy(uint32_t self, bool lease_lost, int64_t self_lease_age_ms,
                                  TClock::time_point now) const;

 private:
  struct TWord {
    bool lease_held = false;
    std::vector<uint32_t> live;
    TClock::time_point at{};
  };
  std::map<uint32_t, TWord> heard_;
};

}  // namespace korvel
