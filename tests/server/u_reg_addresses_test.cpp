#include "server/u_reg_addresses.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(RegAddresses, SecondRegistrationReachesTheLimit) {
  TRegAddresses list;
  EXPECT_FALSE(list.LimitReached("10.0.0.1"));
  list.Count("10.0.0.1");
  EXPECT_FALSE(list.LimitReached("10.0.0.1"));
  list.Count("10.0.0.1");
  EXPECT_TRUE(list.LimitReached("10.0.0.1"));
  EXPECT_FALSE(list.LimitReached("10.0.0.2"));
}

TEST(RegAddresses, AnAddressIsForgottenAnHourAfterItsLastRegistration) {
  TRegAddresses list;
  list.Count("10.0.0.1");
  for (int i = 0; i < 3000; ++i) list.Tick();
  list.Count("10.0.0.1");  // restarts the age
  for (uint32_t i = 0; i < TRegAddresses::kMaxAgeSecs - 1; ++i) list.Tick();
  EXPECT_TRUE(list.LimitReached("10.0.0.1"));
  list.Tick();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.LimitReached("10.0.0.1"));
}

}  // namespace
}  // namespace korvel
