#include "internal/base/clock.hpp"

#include <thread>

namespace quillowmar::base {
namespace {

// realClock serves all timers of the process from one thread.
class RealClock : public Clock, public std::enable_shared_from_this<RealClock> {
 public:
  RealClock() : thread_([this] { loop(); }) {}

  // Stop ends the timer thread once the callback in hand has returned
  // (timers not yet due never fire: the process ends) and joins it.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Called from a timer's callback (the process ends from there), the
    // thread cannot wait for itself: it stays owned here (the clock is never
    // destroyed) and ends its loop once the callback returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>(this);
    std::lock_guard lk(mu_);
    t->id = next_id_++;
    timers_.emplace(std::chrono::steady_clock::now() + d, Entry{t->id, std::move(fn)});
    cv_.notify_all();
    return t;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  struct RealTimer : Timer {
    explicit RealTimer(RealClock* c) : clock(c) {}
    bool Stop() override { return clock->stop(id); }
    RealClock* clock;
    uint64_t id = 0;
  };

  bool stop(uint64_t id) {
    std::lock_guard lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopping_) return;
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = timers_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(timers_.begin()->second.fn);
      timers_.erase(timers_.begin());
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;  // under mu_
  std::multimap<MonoTime, Entry> timers_;
  std::thread thread_;
};

// realClockOwner stops the clock's thread and joins it when the process
// exits. The clock itself is never destroyed: timers may be made and
// stopped by objects that outlive every static one.
struct realClockOwner {
  std::shared_ptr<RealClock>* clock = new std::shared_ptr<RealClock>(std::make_shared<RealClock>());
  ~realClockOwner() { (*clock)->Stop(); }
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static realClockOwner owner;
  return *owner.clock;
}

class ManualClock::ManualTimer : public Timer {
 public:
  ManualTimer(std::weak_ptr<ManualClock> c, uint64_t id) : clock_(std::move(c)), id_(id) {}
  bool Stop() override {
    auto c = clock_.lock();
    return c && c->stop(id_);
  }

 private:
  std::weak_ptr<ManualClock> clock_;
  uint64_t id_;
};

ManualClock::ManualClock()
    : mono0_(std::chrono::steady_clock::time_point{} + hours(1000)),
      wall0_(std::chrono::system_clock::time_point{} + seconds(1767225600)) {}  // 2026-01-01 00:00 UTC

WallTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

MonoTime ManualClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono0_ + offset_;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    timers_.emplace(offset_ + d, Entry{id, std::move(fn)});
    cv_.notify_all();
  }
  return std::make_shared<ManualTimer>(weak_from_this(), id);
}

bool ManualClock::stop(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  Duration target = offset_ + d;
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto it = timers_.begin();
    if (it->first > offset_) offset_ = it->first;
    auto fn = std::move(it->second.fn);
    timers_.erase(it);
    cv_.notify_all();
    lk.unlock();
    fn();
    lk.lock();
  }
  offset_ = target;
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

bool ManualClock::WaitPending(size_t n, Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
}

std::vector<Duration> ManualClock::PendingDurations() const {
  std::lock_guard lk(mu_);
  std::vector<Duration> out;
  for (auto& [due, e] : timers_) out.push_back(due - offset_);
  return out;
}

}  // namespace quillowmar::base
