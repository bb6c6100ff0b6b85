// Injectable time: wall time, monotonic time and timers. Production code takes
// a Clock; tests pass a ManualClock and move time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quillowmar::base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Timer is a pending call; Stop prevents it if it has not run yet and reports
// whether it did so.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // AfterFunc runs fn once, d from now, on the clock's own thread (a real
  // clock) or inside Advance (a manual clock). fn must not block for long.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // The process's real clock (one timer thread, started on first use).
  static std::shared_ptr<Clock> Real();
};

// ManualClock moves only when told; due timers run inside Advance, in order.
class ManualClock : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  ManualClock();
  WallTime Now() const override;
  MonoTime Mono() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Pending is the number of timers not yet run or stopped.
  size_t Pending() const;
  // WaitPending blocks (in real time, at most `limit`) until at least n timers
  // are pending; tests use it to know that the code under test is waiting.
  bool WaitPending(size_t n, Duration limit = seconds(10)) const;
  // Durations of the pending timers from now, soonest first.
  std::vector<Duration> PendingDurations() const;

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  class ManualTimer;
  bool stop(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  MonoTime mono0_;
  WallTime wall0_;
  uint64_t next_id_ = 1;
  std::multimap<Duration, Entry> timers_;  // by due offset
};

}  // namespace quillowmar::base
