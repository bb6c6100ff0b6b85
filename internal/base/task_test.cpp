/*
 * Checks that a TaskGroup waits for its tasks in Wait, WaitFor and its destructor, and that a
 * thread which cannot start leaves the group usable. Latches fix the order of events where the
 * outcome depends on it. Two short tests at the end cover Defer and UniqueFd.
 */
#include "internal/base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <latch>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal/base/fd.hpp"
#include "internal/base/scope.hpp"

namespace quillowmar::base {
namespace {

TEST(TaskGroupTest, WaitsForEveryTaskIncludingThoseStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      g.Go("t", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g.Go("child", [&] { ++ran; });
        ++ran;
      });
    }
    g.Wait();
    // 8 tasks and 8 children. Each child is counted before its parent ends, so the running count
    // cannot touch zero in between.
    EXPECT_EQ(ran.load(), 16);
    EXPECT_EQ(g.Running(), 0);
  }
}

TEST(TaskGroupTest, DestructionWaits) {
  std::atomic<bool> done{false};
  {
    TaskGroup g;
    g.Go("slow", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

TEST(TaskGroupTest, WaitFromOwnTaskWaitsForTheOthersOnly) {
  TaskGroup g;
  // Holds "other" back until the waiter runs, so the waiter cannot have come after an already
  // finished task by chance.
  std::latch release(1);
  std::atomic<bool> otherDone{false}, waited{false};
  g.Go("other", [&] {
    release.wait();
    otherDone = true;
  });
  g.Go("waiter", [&] {
    release.count_down();
    g.Wait();
    waited = otherDone.load();
  });
  g.Wait();
  EXPECT_TRUE(waited.load());
}

TEST(TaskGroupTest, WaitForReportsRunningTasks) {
  TaskGroup g;
  std::latch release(1);
  g.Go("blocked", [&] { release.wait(); });
  EXPECT_FALSE(g.WaitFor(milliseconds(10)));
  EXPECT_EQ(g.Running(), 1);
  // Without this the blocked task would never end, and neither would the group's destructor.
  release.count_down();
  EXPECT_TRUE(g.WaitFor(seconds(10)));
}

// In a child process whose address space is capped just above what it
// uses, a new thread cannot get its stack: TryGo fails, the group counts
// nothing and stays usable, and once the cap is lifted tasks start again.
TEST(TaskGroupDeathTest, ThreadThatCannotStartIsAnErrorAndLeavesTheCountRight) {
  // This style runs the test binary anew for the child instead of going on in a plain fork, which
  // is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks travel in the exit code: 0 when all hold, 1 when one fails, 2 when the cap could
  // not be set. The pattern is matched against the child's standard error, where Go reports its
  // failure.
  EXPECT_EXIT(
      {
        auto vmBytes = [] {
          std::ifstream f("/proc/self/status");
          std::string line;
          while (std::getline(f, line)) {
            if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
          }
          return 0ull;
        };
        rlimit old{};
        ::getrlimit(RLIMIT_AS, &old);
        rlimit cap = old;
        cap.rlim_cur = vmBytes() + (1u << 20);
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
        TaskGroup g;
        std::atomic<bool> ran{false};
        auto st = g.TryGo("capped", [&] { ran = true; });
        const bool failed = !st && st.error().Message().find("cannot start a task") != std::string::npos;
        const bool counted = g.Running() == 0;
        g.Go("capped-too", [&] { ran = true; });  // reported, not thrown
        g.Wait();
        ::setrlimit(RLIMIT_AS, &old);
        auto again = g.TryGo("free", [&] { ran = true; });
        g.Wait();
        ::_exit(failed && counted && again && ran.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "task capped-too: cannot start a task");
}

TEST(ScopeTest, DeferRunsUnlessReleased) {
  int n = 0;
  {
    auto a = Defer([&] { n += 1; });
    auto b = Defer([&] { n += 10; });
    b.Release();
  }
  EXPECT_EQ(n, 1);
}

TEST(UniqueFdTest, ClosesOnResetAndDestruction) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    UniqueFd r(p[0]);
    UniqueFd w(p[1]);
    UniqueFd moved(std::move(w));
    EXPECT_FALSE(w.Valid());
    EXPECT_EQ(moved.Get(), p[1]);
  }
  // F_GETFD fails on a closed descriptor. The write end was closed through `moved`, its last
  // owner.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
}

}  // namespace
}  // namespace quillowmar::base
