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

}  // namespace
}  // namespace quillowmar::client
