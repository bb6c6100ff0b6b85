#include "internal/base/ticker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillowmar::base {
namespace {

TEST(Ticker, NextTickDropsTheTicksThatFellDue) {
  struct Case {
    int due, every, now, want;  // seconds
  };
  const Case cases[] = {
      {10, 5, 3, 15},   // taken early (the first wait): the next one as planned
      {10, 5, 10, 15},  // taken on time
      {10, 5, 14, 15},  // taken late, before the next one fell due
      {10, 5, 15, 20},  // the next one fell due just now: dropped
      {10, 5, 27, 30},  // three fell due: all dropped, the one after them
      {10, 5, 30, 35},
      {0, 1, 86400, 86401},  // a day asleep
      {10, 0, 12, 12},       // no interval: now
  };
  const MonoTime t0{};
  for (const Case& c : cases) {
    EXPECT_EQ(NextTick(t0 + seconds(c.due), seconds(c.every), t0 + seconds(c.now)), t0 + seconds(c.want))
        << c.due << " every " << c.every << " at " << c.now;
  }
}

TEST(Ticker, WaitsForEachTick) {
  auto clock = std::make_shared<ManualClock>();
  auto ctx = Background(clock);
  Ticker tick(clock, seconds(5));
  for (int i = 0; i < 2; ++i) {
    Status got = Ok();
    std::thread waiter([&] { got = tick.Wait(ctx); });
    ASSERT_TRUE(clock->WaitPending(1));
    EXPECT_EQ(clock->PendingDurations(), std::vector<Duration>{seconds(5)});
    clock->Advance(seconds(5));
    waiter.join();
    EXPECT_TRUE(got);
  }
}

TEST(Ticker, ATickThatFellDueIsTakenAtOnceTheOthersAreDropped) {
  auto clock = std::make_shared<ManualClock>();
  auto ctx = Background(clock);
  Ticker tick(clock, seconds(5));
  clock->Advance(seconds(12));  // the caller was busy past the ticks at 5 and 10
  EXPECT_TRUE(tick.Wait(ctx));  // at once: no timer, nothing to advance
  EXPECT_EQ(clock->Pending(), 0u);
  std::thread waiter([&] { EXPECT_TRUE(tick.Wait(ctx)); });
  ASSERT_TRUE(clock->WaitPending(1));
  EXPECT_EQ(clock->PendingDurations(), std::vector<Duration>{seconds(3)});  // the tick at 15
  clock->Advance(seconds(3));
  waiter.join();
}

TEST(Ticker, EndsWithTheContext) {
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithCancel(Background(clock));
  Ticker tick(clock, seconds(5));
  Status got = Ok();
  std::thread waiter([&] { got = tick.Wait(ctx); });
  ASSERT_TRUE(clock->WaitPending(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
  // An ended context ends the wait before it starts, even with a tick due.
  clock->Advance(seconds(10));
  EXPECT_FALSE(tick.Wait(ctx));
}

}  // namespace
}  // namespace quillowmar::base
