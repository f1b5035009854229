/*
 * Checks the per-address registration tally: a second counted registration from one address
 * reaches the limit while other addresses stay free, and an address is dropped kMaxAgeSecs ticks
 * after its latest Count.
 */
#include "server/session/u_reg_addresses.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(RegAddresses, SecondRegistrationReachesTheLimit) {
  TRegAddresses list;
  EXPECT_FALSE(list.LimitReached("127.0.0.21"));
  list.Count("127.0.0.21");
  EXPECT_FALSE(list.LimitReached("127.0.0.21"));
  list.Count("127.0.0.21");
  EXPECT_TRUE(list.LimitReached("127.0.0.21"));
  EXPECT_FALSE(list.LimitReached("127.0.0.22"));
}

TEST(RegAddresses, AnAddressIsForgottenAnHourAfterItsLastRegistration) {
  TRegAddresses list;
  list.Count("127.0.0.21");
  for (int i = 0; i < 3000; ++i) list.Tick();
  list.Count("127.0.0.21");  // restarts the age
  for (uint32_t i = 0; i < TRegAddresses::kMaxAgeSecs - 1; ++i) list.Tick();
  EXPECT_TRUE(list.LimitReached("127.0.0.21"));
  // This is the kMaxAgeSecs-th tick since the second Count, so the entry goes and both the count
  // and the limit clear.
  list.Tick();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.LimitReached("127.0.0.21"));
}

}  // namespace
}  // namespace korvel
