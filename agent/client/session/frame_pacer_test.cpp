#include "agent/client/session/frame_pacer.hpp"

#include <gtest/gtest.h>

namespace quillowmar::client {
namespace {

using base::milliseconds;
using base::seconds;

base::MonoTime at(base::Duration d) { return base::MonoTime{} + seconds(1000) + d; }

TEST(FramePacer, GateHoldsAtThreeFramesOrAFullWindowAndKeepsTheInterval) {
  framePacer p;
  auto t = at(milliseconds(0));
  ASSERT_TRUE(p.Ready(t));
  auto pace = p.Start(t);
  EXPECT_EQ(pace.Interval, milliseconds(33));
  EXPECT_FALSE(p.Ready(t + milliseconds(32)));  // the frame interval
  EXPECT_EQ(p.TimeToStart(t + milliseconds(30)), milliseconds(3));
  EXPECT_FALSE(p.TimeToStart(t + milliseconds(33)));  // due: nothing to wait for
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    EXPECT_TRUE(p.Ready(t + milliseconds(40 * seq)));
    p.Start(t + milliseconds(40 * seq));
    p.Sent(seq, 1000, t + milliseconds(40 * seq));
  }
  EXPECT_FALSE(p.Ready(t + seconds(1)));  // three in flight
  EXPECT_FALSE(p.TimeToStart(t + milliseconds(121)));  // held by the frames, not by the time
  p.Acknowledge({1, t + seconds(1)});
  EXPECT_EQ(p.InFlight(), 2u);
  EXPECT_EQ(p.InFlightBytes(), 2000);
  EXPECT_TRUE(p.Ready(t + seconds(1)));

  // Without a rate the window is 512 KiB: two frames reaching it hold the third.
  framePacer w;
  w.Sent(1, 300000, t);
  EXPECT_TRUE(w.Ready(t));
  w.Sent(2, 300000, t);
  EXPECT_FALSE(w.Ready(t + seconds(1)));
}

TEST(FramePacer, OneAckDrainsEveryOlderFrameAndStaleAcksChangeNothing) {
  framePacer p;
  auto t = at(milliseconds(0));
  for (uint32_t seq = 4; seq <= 6; ++seq) p.Sent(seq, 10, t);
  p.Acknowledge({3, t});
  EXPECT_EQ(p.InFlight(), 3u);
  p.Acknowledge({6, t + milliseconds(5)});
  EXPECT_EQ(p.InFlight(), 0u);
  EXPECT_EQ(p.InFlightBytes(), 0);
  EXPECT_FALSE(p.OldestSent().has_value());
}

TEST(FramePacer, UnacknowledgedFrameTimesOutAfter120sWithoutARate) {
  framePacer p;
  auto t = at(milliseconds(0));
  p.Sent(1, 5000, t);
  p.Sent(2, 5000, t + seconds(1));
  EXPECT_FALSE(p.TimedOut(t + seconds(119)).has_value());
  auto late = p.TimedOut(t + seconds(120));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->seq, 1u);
  EXPECT_EQ(p.InFlight(), 0u);  // everything is forgotten: a complete frame follows
  EXPECT_TRUE(p.Ready(t + seconds(120)));
}

// What holds the next frame decides what the screen loop waits for: the
// start time alone (a timed sleep) or the frames in flight (a message).
TEST(FramePacer, FullAndTimeToTimeoutSayWhatHoldsTheNextFrame) {
  auto t = at(milliseconds(0));
  struct row {
    const char* name;
    int frames;
    int64_t bytes;
    bool full;
  };
  const row rows[] = {
      {"nothing in flight", 0, 0, false},
      {"two small frames", 2, 1000, false},
      {"three frames", 3, 10, true},
      {"one frame filling the window", 1, 600000, true},
  };
  for (const row& r : rows) {
    framePacer p;
    p.Start(t);
    for (int i = 0; i < r.frames; ++i) p.Sent(static_cast<uint32_t>(i + 1), r.bytes, t + milliseconds(i));
    EXPECT_EQ(p.Full(), r.full) << r.name;
    // Held by frames, there is no start time to sleep to; held by the
    // interval only, there is.
    EXPECT_EQ(p.TimeToStart(t + milliseconds(10)).has_value(), !r.full) << r.name;
    if (r.frames == 0) {
      EXPECT_FALSE(p.TimeToTimeout(t).has_value()) << r.name;
    } else {
      // Without a rate the oldest frame waits 120 s.
      EXPECT_EQ(p.TimeToTimeout(t + seconds(20)), seconds(100)) << r.name;
      EXPECT_EQ(p.TimeToTimeout(t + seconds(500)), base::Duration{0}) << r.name;
    }
  }
}

}  // namespace
}  // namespace quillowmar::client
