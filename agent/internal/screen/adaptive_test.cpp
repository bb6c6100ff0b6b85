#include "agent/internal/screen/adaptive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillowmar::screen {
namespace {

using base::milliseconds;
using base::seconds;

// raise observes slow frames until the controller reaches level.
void raise(Adaptive& a, int level) {
  while (a.CurrentLevel() < level) a.Observe(1000, seconds(5));
}

TEST(Adaptive, LevelTable) {
  const std::vector<std::tuple<int, int64_t, int64_t>> want = {
      {95, 33, 30}, {95, 50, 20}, {90, 80, 12}, {86, 125, 8}, {78, 250, 4}, {70, 500, 2}, {65, 1000, 1}};
  Adaptive a;
  for (int l = 0; l < 7; l++) {
    raise(a, l);
    ASSERT_EQ(a.CurrentLevel(), l);
    const auto p = a.Settings();
    EXPECT_EQ(p.MaxQuality, std::get<0>(want[l]));
    EXPECT_EQ(p.Interval, milliseconds(std::get<1>(want[l])));
    EXPECT_EQ(FramesPerSecond(p.Interval), std::get<2>(want[l]));
  }
}

TEST(Adaptive, LevelChanges) {
  struct Case {
    const char* name;
    int start;
    std::vector<int> roundTripsMs;
    int level;
  };
  const std::vector<Case> cases = {
      {"three slow move up", 0, {400, 400, 400}, 1},
      {"two slow do not", 0, {400, 400}, 0},
      {"a middling one resets the slow run", 0, {400, 400, 200, 400, 400}, 0},
      {"350 ms is slow at level 3", 3, {350, 350, 350}, 4},
      {"349 ms is not", 3, {349, 349, 349}, 3},
      {"level 4 needs 500 ms", 4, {499, 499, 499, 500, 500, 500}, 5},
      {"level 6 is the slowest", 6, {5000, 5000, 5000, 5000}, 6},
      {"eight fast move down", 3, {100, 100, 100, 100, 100, 100, 100, 174}, 2},
      {"seven fast do not", 3, {100, 100, 100, 100, 100, 100, 100}, 3},
      {"175 ms is not fast at level 3", 3, {175, 175, 175, 175, 175, 175, 175, 175}, 3},
      {"a slow one resets the fast run", 3, {100, 100, 100, 100, 100, 100, 100, 400, 100}, 3},
      {"level 0 is the fastest", 0, {10, 10, 10, 10, 10, 10, 10, 10, 10}, 0},
      {"fast limit at level 6 is 1 s", 6, {999, 999, 999, 999, 999, 999, 999, 999}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Adaptive a;
    raise(a, c.start);
    ASSERT_EQ(a.CurrentLevel(), c.start);
    for (int ms : c.roundTripsMs) a.Observe(1000, milliseconds(ms));
    EXPECT_EQ(a.CurrentLevel(), c.level);
  }
}

TEST(Adaptive, IgnoresEmptyObservations) {
  Adaptive a;
  a.Observe(0, seconds(1));
  a.Observe(100000, milliseconds(0));
  a.Observe(-5, seconds(1));
  a.Observe(100000, milliseconds(-3));
  EXPECT_EQ(a.Rate(), 0);
  // None of them counted as slow.
  a.Observe(1000, milliseconds(400));
  a.Observe(1000, milliseconds(400));
  EXPECT_EQ(a.CurrentLevel(), 0);
}

TEST(Adaptive, RateFallsAtOnceAndRisesSlowly) {
  Adaptive a;
  EXPECT_EQ(a.Window(), 524288);
  EXPECT_EQ(a.Timeout(100000), seconds(120));

  a.Observe(1000000, seconds(2));
  EXPECT_DOUBLE_EQ(a.Rate(), 500000);
  EXPECT_EQ(a.Window(), 131072);  // 125000 kept at the floor
  EXPECT_EQ(a.Timeout(100000), seconds(30));

  a.Observe(10000, milliseconds(1));  // small frames never change the rate
  EXPECT_DOUBLE_EQ(a.Rate(), 500000);

  a.Observe(16384, milliseconds(1000));  // a lower sample is taken at once
  EXPECT_DOUBLE_EQ(a.Rate(), 16384);

  a.Observe(2000000, seconds(1));  // a higher one is blended in
  EXPECT_DOUBLE_EQ(a.Rate(), 0.7 * 16384 + 0.3 * 2000000);
}

TEST(Adaptive, WindowAndTimeout) {
  struct Case {
    int64_t bytes;
    base::Duration rt;
    int64_t window;
    int64_t probe;
    base::Duration timeout;
  };
  for (const auto& c : {
           Case{1000000, seconds(2), 131072, 100000, seconds(30)},
           Case{2000000, seconds(1), 500000, 20000000, seconds(30)},  // 20 MB at 2 MB/s × 3 = 30 s
           Case{2000000, seconds(1), 500000, 30000000, seconds(45)},
           Case{2000000, seconds(1), 500000, 100000000, seconds(120)},
           Case{100000000, seconds(1), 2097152, 1000, seconds(30)},
           Case{16384, seconds(10), 131072, 100000, seconds(120)},
       }) {
    Adaptive a;
    a.Observe(c.bytes, c.rt);
    EXPECT_EQ(a.Window(), c.window) << c.bytes;
    EXPECT_EQ(a.Timeout(c.probe), c.timeout) << c.bytes << " " << c.probe;
  }
}

TEST(Adaptive, VideoBitrate) {
  Adaptive a;
  EXPECT_EQ(a.VideoBitrate(4147200, 90), 4147200);
  EXPECT_EQ(a.VideoBitrate(4147200, 45), 2073600);
  raise(a, 6);
  EXPECT_EQ(a.VideoBitrate(1000000, 90), 120000);
  EXPECT_EQ(a.VideoBitrate(1000000, 60), 80000);
  Adaptive b;
  raise(b, 3);
  EXPECT_EQ(b.VideoBitrate(800000, 80), 320000);
}

TEST(Adaptive, ClampQuality) {
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{5, 10}, {10, 10}, {50, 50}, {95, 95}, {96, 95}, {-1, 10}}) {
    EXPECT_EQ(ClampQuality(in), out) << in;
  }
}

}  // namespace
}  // namespace quillowmar::screen
