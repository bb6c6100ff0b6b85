// Adaptive paces a screen stream from the round trips and sizes of
// acknowledged frames: seven levels of frame interval, quality ceiling and
// video bit rate factor, and a throughput estimate that sizes the in-flight
// window and the acknowledgement time-out.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/clock.hpp"

namespace quillowmar::screen {

struct Level {
  int MaxQuality;
  base::Duration Interval;
  double VideoFactor;
};

inline constexpr std::array<Level, 7> kLevels = {{
    {95, base::milliseconds(33), 1.0},
    {95, base::milliseconds(50), 0.8},
    {90, base::milliseconds(80), 0.6},
    {86, base::milliseconds(125), 0.45},
    {78, base::milliseconds(250), 0.3},
    {70, base::milliseconds(500), 0.2},
    {65, base::milliseconds(1000), 0.12},
}};

inline constexpr int kMinQuality = 10;
inline constexpr int kMaxQuality = 95;

// ClampQuality keeps q within 10…95.
int ClampQuality(int q);

// FramesPerSecond is the rate announced for a frame interval: one second
// divided by the interval in whole nanoseconds.
int64_t FramesPerSecond(base::Duration interval);

struct Pace {
  int MaxQuality = 0;
  base::Duration Interval{0};
};

class Adaptive {
 public:
  // Observe takes one acknowledged (or timed-out) frame of bytes bytes that
  // took roundTrip from sending to its acknowledgement.
  void Observe(int64_t bytes, base::Duration roundTrip);
  // Settings is the maximum quality and frame interval of the current level.
  Pace Settings() const;
  // Timeout is how long to wait for the acknowledgement of a frame.
  base::Duration Timeout(int64_t bytes) const;
  // Window is the most unacknowledged bytes before the next frame may start.
  int64_t Window() const;
  // VideoBitrate is the video encoder's bits per second.
  int64_t VideoBitrate(int64_t base, int quality) const;

  int CurrentLevel() const { return level; }
  double Rate() const { return rate; }

 private:
  int level = 0;
  double rate = 0;  // bytes per second; 0 = no estimate yet
  int slow = 0;
  int fast = 0;
};

}  // namespace quillowmar::screen
