/*
 * Checks the per-account flood limits kept by TAntiFloodTable: each kind has its own limit from
 * AntiFloodLimit, counted per account name with letter case ignored, and per kind apart. Tick
 * advances a window whose tenth tick empties the table. Calling Check with counting switched off
 * passes every request and clears what was counted.
 */
#include "server/session/u_anti_flood.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

constexpr TFloodKind kKinds[] = {TFloodKind::kAuth, TFloodKind::kMessage,
                                 TFloodKind::kNotification, TFloodKind::kKey};

TEST(AntiFlood, EachKindAllowsItsLimitPerAccountThenRefuses) {
  for (TFloodKind kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    TAntiFloodTable t;
    // Uses each kind's own limit, so the refusal on the next call is exactly the first request
    // past that limit.
    for (uint32_t i = 0; i < AntiFloodLimit(kind); ++i) ASSERT_TRUE(t.Check(kind, "bob", true)) << i;
    EXPECT_FALSE(t.Check(kind, "bob", true));
    EXPECT_FALSE(t.Check(kind, "BOB", true)) << "letter case is ignored";
    EXPECT_TRUE(t.Check(kind, "carol", true)) << "accounts are counted apart";
  }
}

TEST(AntiFlood, KindsAreCountedApart) {
  TAntiFloodTable t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Check(TFloodKind::kAuth, "bob", true));
  EXPECT_FALSE(t.Check(TFloodKind::kAuth, "bob", true));
  EXPECT_TRUE(t.Check(TFloodKind::kKey, "bob", true));
  EXPECT_TRUE(t.Check(TFloodKind::kMessage, "bob", true));
  // Size counts one entry per kind and account pair: here kAuth, kKey and kMessage for "bob" make
  // 3.
  EXPECT_EQ(t.Size(), 3u);
}

TEST(AntiFlood, TheTenthTickEndsTheWindow) {
  TAntiFloodTable t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Check(TFloodKind::kAuth, "bob", true));
  // After 9 ticks the three kAuth requests still count, so a fourth is refused.
  for (int i = 0; i < 9; ++i) t.Tick();
  EXPECT_FALSE(t.Check(TFloodKind::kAuth, "bob", true)) << "still the first window";
  t.Tick();
  EXPECT_EQ(t.Size(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Check(TFloodKind::kAuth, "bob", true));
  // A second run of ten ticks empties the table again, so the window repeats rather than ending
  // once.
  for (int i = 0; i < 10; ++i) t.Tick();
  EXPECT_EQ(t.Size(), 0u) << "every ten ticks";
}

TEST(AntiFlood, SwitchedOffCountsNothingAndEmptiesTheTable) {
  TAntiFloodTable t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Check(TFloodKind::kAuth, "bob", true));
  // With the last argument false every call passes, however many came before.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.Check(TFloodKind::kAuth, "bob", false));
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_TRUE(t.Check(TFloodKind::kAuth, "bob", true)) << "counting starts afresh";
}

}  // namespace
}  // namespace korvel
