#include "internal/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillowmar::ratelimit {
namespace {

using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Limiter l{5, 60s, clock};
};

TEST(Limiter, SlidingWindow) {
  Rig r;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(r.l.Locked("host")) << i;
    r.l.Fail("host");
    r.clock->Advance(1s);
  }
  EXPECT_TRUE(r.l.Locked("host"));
  r.clock->Advance(54s);  // 59 s after the first failure
  EXPECT_TRUE(r.l.Locked("host"));
  r.clock->Advance(1s);  // the first failure is exactly 60 s old: dropped
  EXPECT_FALSE(r.l.Locked("host"));
  r.l.Fail("host");  // one more attempt failed: locked again until the second is old
  EXPECT_TRUE(r.l.Locked("host"));
  r.clock->Advance(1s);
  EXPECT_FALSE(r.l.Locked("host"));
}

TEST(Limiter, ResetClearsOnlyItsKey) {
  Rig r;
  for (int i = 0; i < 4; ++i) r.l.Fail("host");
  for (int i = 0; i < 5; ++i) r.l.Fail("other");
  r.l.Reset("host");
  for (int i = 0; i < 4; ++i) r.l.Fail("host");
  EXPECT_FALSE(r.l.Locked("host"));
  EXPECT_TRUE(r.l.Locked("other"));
  r.l.Reset("never used");
  EXPECT_EQ(r.l.Keys(), 2u);
}

TEST(Limiter, LockedAddsNothingAndPrunesEveryKey) {
  Rig r;
  EXPECT_FALSE(r.l.Locked("host"));
  EXPECT_EQ(r.l.Keys(), 0u);
  r.l.Fail("a");
  r.l.Fail("b");
  r.clock->Advance(30s);
  r.l.Fail("b");
  r.clock->Advance(40s);
  EXPECT_EQ(r.l.Keys(), 2u);  // Fail never prunes
  EXPECT_FALSE(r.l.Locked("c"));
  EXPECT_EQ(r.l.Keys(), 1u);  // "a" is gone, "b" keeps its second failure
  r.clock->Advance(20s);
  r.l.Fail("a");
  EXPECT_FALSE(r.l.Locked("a"));
  EXPECT_EQ(r.l.Keys(), 1u);
}

TEST(Limiter, OtherLimits) {
  auto clock = std::make_shared<base::ManualClock>();
  Limiter l(1, 10ms, clock);
  l.Fail("k");
  EXPECT_TRUE(l.Locked("k"));
  clock->Advance(10ms);
  EXPECT_FALSE(l.Locked("k"));
  auto real = New(2, 1h);
  real->Fail("k");
  EXPECT_FALSE(real->Locked("k"));
  real->Fail("k");
  EXPECT_TRUE(real->Locked("k"));
}

TEST(Limiter, ConcurrentUse) {
  Rig r;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        r.l.Fail("host");
        (void)r.l.Locked("host");
        if (i % 50 == 0) r.l.Reset("x");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(r.l.Locked("host"));
  r.clock->Advance(60s);
  EXPECT_FALSE(r.l.Locked("host"));
  EXPECT_EQ(r.l.Keys(), 0u);
}

}  // namespace
}  // namespace quillowmar::ratelimit
