#include "core/u_tarvo_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

class TimerTest : public ::testing::Test {
 protected:
  // Runs the loop until pred holds or the bound passes; never asserts on time.
  void RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred() && std::chrono::steady_clock::now() < end) io_.run_for(2ms);
  }
  void RunFor(std::chrono::milliseconds d) { io_.run_for(d); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
};

TEST_F(TimerTest, TarvoTimerDefaultsAndClamping) {
  TTarvoTimer t(io_);
  EXPECT_FALSE(t.Enabled());
  EXPECT_EQ(t.Interval(), 1000u);
  EXPECT_FALSE(t.HasHandler());
  const struct {
    uint32_t set, got;
  } cases[] = {
      {0, 1}, {1, 1}, {999, 999}, {1000000, 1000000}, {1000001, 1000000}, {UINT32_MAX, 1000000}};
  for (const auto& c : cases) {
    t.SetInterval(c.set);
    EXPECT_EQ(t.Interval(), c.got) << c.set;
  }
}

TEST_F(TimerTest, TarvoTimerTicksOnlyWhenEnabledWithHandler) {
  TTarvoTimer t(io_);
  t.SetInterval(1);
  int ticks = 0;
  TTarvoTimer* seen = nullptr;
  t.SetEnabled(true);
  RunFor(20ms);  // enabled, no handler: nothing to call, nothing must break
  t.SetEnabled(false);
  t.SetOnTimer([&](TTarvoTimer& self) {
    seen = &self;
    ++ticks;
  });
  RunFor(20ms);
  EXPECT_EQ(ticks, 0) << "ticked while disabled";

  t.SetEnabled(true);
  RunUntil([&] { return ticks >= 3; });
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(seen, &t);

  t.SetEnabled(false);
  const int stopped_at = ticks;
  RunFor(20ms);
  EXPECT_EQ(ticks, stopped_at);

  t.SetEnabled(true);
  t.SetOnTimer(nullptr);
  RunFor(20ms);
  EXPECT_EQ(ticks, stopped_at) << "ticked after its handler was removed";
}

// Two timers that expire together both have their completions queued before
// either handler runs; the first stops the other, whose queued tick must then
// be dropped.
TEST_F(TimerTest, StoppedTimerDropsItsAlreadyQueuedTick) {
  TTarvoTimer a(io_), b(io_);
  int calls = 0;
  a.SetInterval(1);
  b.SetInterval(1);
  a.SetOnTimer([&](TTarvoTimer&) {
    ++calls;
    b.SetEnabled(false);
    a.SetEnabled(false);
  });
  b.SetOnTimer([&](TTarvoTimer&) {
    ++calls;
    a.SetEnabled(false);
    b.SetEnabled(false);
  });
  a.SetEnabled(true);
  b.SetEnabled(true);
  std::this_thread::sleep_for(10ms);  // both deadlines pass before the loop runs
  RunFor(30ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(TimerTest, TarvoTimerDropsTicksWhileItsHandlerRuns) {
  TTarvoTimer t(io_);
  t.SetInterval(1);
  int depth = 0, max_depth = 0, ticks = 0;
  t.SetOnTimer([&](TTarvoTimer&) {
    ++ticks;
    max_depth = std::max(max_depth, ++depth);
    std::this_thread::sleep_for(3ms);  // the next tick is due now
    io_.poll();                        // a nested loop inside the handler
    --depth;
  });
  t.SetEnabled(true);
  RunUntil([&] { return ticks >= 3; });
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(max_depth, 1);
}

// A loop that fell far behind gets one tick, not one per missed period.
TEST_F(TimerTest, MissedPeriodsAreSkippedNotBurst) {
  TTarvoTimer t(io_);
  t.SetInterval(1);
  int ticks = 0;
  t.SetOnTimer([&](TTarvoTimer&) { ++ticks; });
  t.SetEnabled(true);
  std::this_thread::sleep_for(100ms);  // about 100 periods missed
  io_.poll();                          // only what is ready now
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 10);
}

TEST_F(TimerTest, SimpleTimerTicksAtOnceAndSurvivesThrowingHandler) {
  TSimpleTimer t(io_);
  EXPECT_TRUE(t.Enabled());
  EXPECT_EQ(t.Interval(), 1000u);
  t.SetInterval(1);
  int ticks = 0;
  t.SetOnTimer([&](TSimpleTimer&) {
    ++ticks;
    throw std::runtime_error("save failed");
  });
  // An escaping exception would leave run_for and fail the test here.
  RunUntil([&] { return ticks >= 3; });
  EXPECT_GE(ticks, 3);

  t.SetInterval(0);
  const int stopped_at = ticks;
  RunFor(20ms);
  EXPECT_EQ(ticks, stopped_at);
}

TEST_F(TimerTest, NoHandlerCallAfterDestroy) {
  int ticks = 0;
  auto t = std::make_unique<TTarvoTimer>(io_);
  t->SetInterval(1);
  t->SetOnTimer([&](TTarvoTimer&) { ++ticks; });
  t->SetEnabled(true);
  RunUntil([&] { return ticks >= 2; });
  ASSERT_GE(ticks, 2);
  std::this_thread::sleep_for(5ms);  // the next tick is due but not served
  t.reset();
  const int at_destroy = ticks;
  RunFor(30ms);
  EXPECT_EQ(ticks, at_destroy);

  auto s = std::make_unique<TSimpleTimer>(io_);
  s->SetInterval(1);
  int simple_ticks = 0;
  s->SetOnTimer([&](TSimpleTimer&) { ++simple_ticks; });
  RunUntil([&] { return simple_ticks >= 1; });
  s.reset();
  const int simple_at_destroy = simple_ticks;
  RunFor(30ms);
  EXPECT_EQ(simple_ticks, simple_at_destroy);
}

// The handler destroys its own timer and then still uses what it captured:
// the running handler must outlive the timer (AddressSanitizer builds catch a
// violation), and no tick follows.
TEST_F(TimerTest, DestroyFromInsideTheHandler) {
  int ticks = 0;
  std::string after;
  auto t = std::make_unique<TTarvoTimer>(io_);
  t->SetInterval(1);
  t->SetOnTimer([&, note = std::string(64, 'x')](TTarvoTimer&) {
    ++ticks;
    t.reset();
    after = note;
  });
  t->SetEnabled(true);
  RunUntil([&] { return ticks >= 1; });
  RunFor(30ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(after, std::string(64, 'x'));

  int simple_ticks = 0;
  auto s = std::make_unique<TSimpleTimer>(io_);
  s->SetInterval(1);
  s->SetOnTimer([&, note = std::string(64, 'y')](TSimpleTimer& self) {
    ++simple_ticks;
    self.SetOnTimer(nullptr);  // replaces the running handler first
    s.reset();
    after = note;
  });
  RunUntil([&] { return simple_ticks >= 1; });
  RunFor(30ms);
  EXPECT_EQ(simple_ticks, 1);
  EXPECT_EQ(after, std::string(64, 'y'));
}

}  // namespace
}  // namespace korvel
