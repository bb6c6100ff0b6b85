#include "internal/base/waker.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace quillowmar::base {
namespace {

bool Readable(const Waker& w) {
  pollfd p{w.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Waker, WakeMakesReadableUntilDrained) {
  Waker w;
  ASSERT_TRUE(w.Valid());
  EXPECT_FALSE(Readable(w));
  EXPECT_FALSE(w.Drain());
  w.Wake();
  w.Wake();  // still one wake-up
  EXPECT_TRUE(Readable(w));
  EXPECT_TRUE(w.Drain());
  EXPECT_FALSE(Readable(w));
  // Woken again after a drain, also from another thread.
  std::thread([&] { w.Wake(); }).join();
  pollfd p{w.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(w.Drain());
}

}  // namespace
}  // namespace quillowmar::base
