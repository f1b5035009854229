// When a node that cannot renew its lease takes the others' word that they
// have dropped it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cluster/u_cluster_fence.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using TClock = TClusterFence::TClock;

// One report passed to Heard: the sender, whether it held its lease, the nodes it lists as live,
// and how long before now it was heard.
struct TWordCase {
  uint32_t from;
  bool lease_held;
  std::vector<uint32_t> live;
  std::chrono::milliseconds ago;
};

// The asking node is always 3, and expected is the list DroppedBy(3, ...) returns, which is the
// reporting holder's live list.
struct TFenceCase {
  const char* name;
  bool lease_lost;
  int64_t own_age_ms;
  std::vector<TWordCase> words;
  std::vector<uint32_t> expected;  // the view to take; empty: not dropped
};

TEST(ClusterFence, DroppedOnlyOnFreshWordOfANodeHoldingItsLease) {
  const std::vector<TFenceCase> cases = {
      {"lease renewed: never dropped, whatever is said", false, 900, {{1, true, {1, 2}, 0ms}}, {}},
      {"just joined and not yet in the others' sets", false, 200, {{1, true, {1, 2}, 0ms}, {2, true, {1, 2}, 0ms}}, {}},
      {"unconfirmed and left out by a holder", false, 3500, {{1, true, {1, 2}, 100ms}}, {1, 2}},
      {"lost and left out by a holder", true, 6000, {{2, true, {1, 2}, 100ms}}, {1, 2}},
      {"lost, but every holder still lists this node", true, 6000, {{1, true, {1, 2, 3}, 100ms}}, {}},
      {"lost, and the others are away from the database too", true, 6000,
       {{1, false, {1, 2}, 100ms}, {2, false, {1, 2}, 100ms}}, {}},
      {"lost, but the word is stale (broker away)", true, 6000, {{1, true, {1, 2}, 3500ms}}, {}},
      {"no word at all", true, 6000, {}, {}},
      {"the newest word wins", true, 6000, {{1, true, {1, 2}, 2000ms}, {2, true, {2}, 100ms}}, {2}},
      {"a holder that lists this node does not cancel one that does not", true, 6000,
       {{1, true, {1, 2, 3}, 100ms}, {2, true, {1, 2}, 200ms}}, {1, 2}},
      {"own word is never evidence", true, 6000, {{3, true, {1, 2}, 0ms}}, {}},
  };
  const auto now = TClock::now();
  for (const TFenceCase& c : cases) {
    // Each case gets a fresh fence, so no word carries over from an earlier case.
    TClusterFence fence;
    // Every word is timed against one shared now. In these cases a word 3500 ms old is ignored as
    // stale, while one 2000 ms old still counts. Between two usable words the newer list is taken:
    // node 2's {2} from 100 ms ago wins over node 1's {1, 2} from 2000 ms ago.
    for (const TWordCase& w : c.words) fence.Heard(w.from, w.lease_held, w.live, now - w.ago);
    EXPECT_EQ(fence.DroppedBy(3, c.lease_lost, c.own_age_ms, now), c.expected) << c.name;
  }
}

TEST(ClusterFence, LaterWordReplacesEarlier) {
  const auto now = TClock::now();
  TClusterFence fence;
  fence.Heard(1, true, {1, 2}, now);
  EXPECT_EQ(fence.DroppedBy(3, true, 6000, now), (std::vector<uint32_t>{1, 2}));
  // Node 1 sees node 3 again (it joined anew).
  fence.Heard(1, true, {1, 2, 3}, now + 1s);
  EXPECT_TRUE(fence.DroppedBy(3, true, 6000, now + 1s).empty());
}

}  // namespace
}  // namespace korvel
