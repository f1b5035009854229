// The stop line of the router's counters: every counter appears under its
// own name, so that a benchmark reading the log cannot mix them up.
#include <gtest/gtest.h>

#include "server/cluster/u_cluster_router.h"

namespace korvel {
namespace {

TEST(RouterCountersText, NamesEveryCounter) {
  TRouterCounters c;
  c.sent = 11;
  c.received = 22;
  c.duplicates = 1;
  c.resent = 4;
  c.given_up = 2;
  c.lost = 3;
  c.dropped = 5;
  c.bad = 6;
  c.kept = 7;
  EXPECT_EQ(RouterCountersText(c),
            "router: sent 11, received 22, duplicates 1, resent 4, given up 2, lost 3, dropped 5, "
            "undecodable 6, unacknowledged 7");
}

}  // namespace
}  // namespace korvel
