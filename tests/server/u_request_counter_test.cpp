/*
 * Checks the request limiter: Check allows the constructor's number of requests per window, a
 * refused Check starts the window again, and sixty Tick calls without requests clear the count.
 */
#include "server/session/u_request_counter.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

void Ticks(TRequestCounter& c, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) c.Tick();
}

TEST(RequestCounter, AllowsItsNumberPerWindowThenRefuses) {
  for (uint32_t allowed : {kDetailsRequestsPerWindow, kChangeRequestsPerWindow}) {
    SCOPED_TRACE(allowed);
    TRequestCounter c(allowed);
    for (uint32_t i = 0; i < allowed; ++i) ASSERT_TRUE(c.Check()) << i;
    EXPECT_FALSE(c.Check());
  }
}

TEST(RequestCounter, TheWindowEndsAfterSixtyTicks) {
  TRequestCounter c(2);
  ASSERT_TRUE(c.Check());
  ASSERT_TRUE(c.Check());
  Ticks(c, 59);  // the window's 60th second
  EXPECT_FALSE(c.Check());
  // That refusal started the window again: 59 seconds later it still holds.
  Ticks(c, 59);
  EXPECT_FALSE(c.Check());
  // Sixty ticks after the last refusal close that window, so the count starts over.
  Ticks(c, 60);
  EXPECT_TRUE(c.Check());
}

TEST(RequestCounter, QuietWindowsClearTheCount) {
  TRequestCounter c(2);
  ASSERT_TRUE(c.Check());
  // One full window after a single request clears it, so two more pass before a refusal.
  Ticks(c, 60);
  ASSERT_TRUE(c.Check());
  ASSERT_TRUE(c.Check());
  EXPECT_FALSE(c.Check());
}

}  // namespace
}  // namespace korvel
