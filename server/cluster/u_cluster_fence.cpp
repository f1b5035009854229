#include "server/cluster/u_cluster_fence.h"

#include <algorithm>
#include <utility>

namespace korvel {

void TClusterFence::Heard(uint32_t node, bool lease_held, std::vector<uint32_t> live,
                          TClock::time_point now) {
  TWord& w = heard_[node];
  w.lease_held = lease_held;
  w.live = std::move(live);
  w.at = now;
}

std::vector<uint32_t> TClusterFence::DroppedBy(uint32_t self, bool lease_lost, int64_t self_lease_age_ms,
                                               TClock::time_point now) const {
  // A node whose lease is renewed is live by definition, whatever a peer
  // read a moment ago (a node that has just joined is not in the others'
  // sets until their next read).
  if (!lease_lost && self_lease_age_ms < kUnconfirmedAfterMs) return {};
  const TWord* newest = nullptr;
  for (const auto& [node, w] : heard_) {
    if (node == self || !w.lease_held || now - w.at > kFreshFor) continue;
    if (std::find(w.live.begin(), w.live.end(), self) != w.live.end()) continue;
    if (newest == nullptr || w.at > newest->at) newest = &w;
  }
  if (newest == nullptr) return {};
  std::vector<uint32_t> live = newest->live;
  std::erase(live, self);
  return live;
}

}  // namespace korvel
