// framePacer decides when the screen loop may start the next frame: it keeps
// the frames sent and not yet acknowledged, drains them as acknowledgements
// arrive (feeding the adaptive controller), notices an acknowledgement that
// never comes, and holds the next frame back while too much is in flight.
// It belongs to the screen loop's task alone and works on the times it is
// given, so it runs on a manual clock in tests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "agent/internal/screen/adaptive.hpp"
#include "internal/base/clock.hpp"

namespace quillowmar::client {

inline constexpr int kMaxInflight = 3;

// frameAck is the newest acknowledgement of the viewer.
struct frameAck {
  uint32_t seq = 0;
  base::MonoTime at{};
};

// inflightFrame is one frame sent and not yet acknowledged.
struct inflightFrame {
  uint32_t seq = 0;
  int64_t bytes = 0;
  base::MonoTime sentAt{};
};

class framePacer {
 public:
  // Reset forgets every frame in flight (a complete frame follows).
  void Reset();
  // Acknowledge drops every frame up to ack.seq, reporting each to the
  // controller with its round trip.
  void Acknowledge(const frameAck& ack);
  // TimedOut reports the oldest frame in flight once its acknowledgement is
  // overdue; the frame is reported to the controller with the time it has
  // waited and everything in flight is forgotten. The caller resynchronises.
  std::optional<inflightFrame> TimedOut(base::MonoTime now);
  // Ready is the gate: fewer than kMaxInflight frames and fewer bytes than
  // the controller's window in flight, and the frame interval has passed.
  bool Ready(base::MonoTime now) const;
  // TimeToStart is how long the next frame waits for its start time alone
  // (nothing else in flight holds it back); empty otherwise.
  std::optional<base::Duration> TimeToStart(base::MonoTime now) const;
  // Full reports that frames in flight hold the next one (kMaxInflight
  // frames, or the controller's window in bytes): only an acknowledgement or
  // the time-out lets it go.
  bool Full() const;
  // TimeToTimeout is how long the oldest frame in flight may still wait for
  // its acknowledgement; empty with nothing in flight.
  std::optional<base::Duration> TimeToTimeout(base::MonoTime now) const;
  // Start takes the controller's settings for a frame that starts now and
  // sets the earliest start of the one after.
  screen::Pace Start(base::MonoTime now);
  // Unused gives back the start of a frame that had nothing to send: the
  // interval runs between frames sent, so a change that comes right after
  // an empty look goes out at once.
  void Unused() { next_ = prev_; }
  // Sent records a frame that went out.
  void Sent(uint32_t seq, int64_t bytes, base::MonoTime sentAt);

  size_t InFlight() const { return inflight_.size(); }
  int64_t InFlightBytes() const { return bytes_; }
  // OldestSent is the sending time of the oldest frame in flight.
  std::optional<base::MonoTime> OldestSent() const;
  const screen::Adaptive& Controller() const { return adaptive_; }

 private:
  screen::Adaptive adaptive_;
  std::deque<inflightFrame> inflight_;
  int64_t bytes_ = 0;
  base::MonoTime next_{};
  base::MonoTime prev_{};  // next_ before the last Start
};

}  // namespace quillowmar::client
