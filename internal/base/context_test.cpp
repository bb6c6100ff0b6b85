#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/chan.hpp"

namespace quillowmar::base {
namespace {

TEST(Context, CancelEndsDescendantsNotAncestors) {
  auto root = Background();
  auto [a, cancelA] = WithCancel(root);
  auto [b, cancelB] = WithCancel(a);
  auto [c, cancelC] = WithCancel(root);
  cancelA();
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(b->Done());
  EXPECT_FALSE(c->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_TRUE(Is(b->Err().error(), ErrorKind::kCancelled));
  cancelB();
  cancelC();
}

TEST(Context, DeadlineOnManualClock) {
  auto clock = std::make_shared<ManualClock>();
  auto root = Background(clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(60));
  EXPECT_EQ(*ctx->Remaining(), seconds(60));
  clock->Advance(seconds(50));
  EXPECT_EQ(*ctx->Remaining(), seconds(10));
  EXPECT_FALSE(ctx->Done());
  // A child cannot outlive its parent's deadline.
  auto [child, cancelChild] = WithTimeout(ctx, seconds(100));
  EXPECT_EQ(*child->Remaining(), seconds(10));
  clock->Advance(seconds(10));
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err().error(), ErrorKind::kDeadline));
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(clock->Pending(), 0u);
  cancel();
  cancelChild();
}

TEST(Context, CancelStopsTimerAndRunsCallbacksOnce) {
  auto clock = std::make_shared<ManualClock>();
  auto root = Background(clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(5));
  int calls = 0;
  auto reg = ctx->OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock->Pending(), 0u);
  int late = 0;
  auto reg2 = ctx->OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ReleasedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  {
    auto reg = ctx->OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithCancel(Background(clock));
  std::atomic<bool> ok{true};
  std::thread t([&, c = ctx] { ok = Sleep(c, seconds(30)).has_value(); });
  ASSERT_TRUE(clock->WaitPending(1));
  cancel();
  t.join();
  EXPECT_FALSE(ok);
  auto root = Background(clock);
  std::thread t2([&] { ok = Sleep(root, seconds(30)).has_value(); });
  ASSERT_TRUE(clock->WaitPending(1));
  clock->Advance(seconds(30));
  t2.join();
  EXPECT_TRUE(ok);
}

// On the real clock a sleep waits on its own context: it still ends early on
// a cancel or at the context's deadline, and returns Ok when its time is up.
TEST(Context, RealClockSleepEndsOnCancelDeadlineOrTime) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> ok{true};
  std::thread t([&, c = ctx] { ok = Sleep(c, seconds(300)).has_value(); });
  cancel();
  t.join();
  EXPECT_FALSE(ok);
  auto [timed, stop] = WithTimeout(Background(), milliseconds(20));
  auto st = Sleep(timed, seconds(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kDeadline));
  stop();
  EXPECT_TRUE(Sleep(Background(), milliseconds(1)).has_value());
}

TEST(Chan, BoundedAndContextBounded) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_EQ(*ch.Recv(ctx), 1);
  std::thread t([&, c = ctx] {
    auto r = ch.Recv(c);
    EXPECT_FALSE(r.has_value());
  });
  cancel();
  t.join();
  Chan<int> ch2(2);
  std::thread producer([&] { EXPECT_TRUE(ch2.Send(Background(), 7).has_value()); });
  EXPECT_EQ(*ch2.Recv(Background()), 7);
  producer.join();
  ch2.Close();
  EXPECT_TRUE(Is(ch2.Recv(Background()).error(), ErrorKind::kEOF));
}

}  // namespace
}  // namespace quillowmar::base
