// Cancellation contexts: a tree where cancelling a node ends it and all its
// descendants, with optional deadlines (on the context's Clock) and callbacks
// that run when a context ends. Every blocking wait in the program takes one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Registration undoes an OnDone registration when destroyed; if the callback
// is running on another thread at that moment, the destructor waits for it.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
  Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  explicit Context(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Err is Ok while the context runs, then the reason it ended
  // (ErrCancelled, ErrDeadline, or the reason given to Cancel).
  Status Err() const;
  // Wait blocks until the context ends.
  void Wait() const;
  // WaitFor blocks until the context ends or d of real time has passed; it
  // reports whether the context has ended.
  bool WaitFor(Duration d) const;
  // Deadline is the monotonic time at which the context ends by itself.
  std::optional<MonoTime> Deadline() const { return deadline_; }
  // Remaining is the time left until the deadline (zero or more), if any.
  std::optional<Duration> Remaining() const;
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // OnDone runs fn once when the context ends, on the thread that ends it;
  // at once, on this thread, if it has ended already. Keep fn short.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // Cancel ends the context and its descendants with the reason.
  void Cancel(Error reason = ErrCancelled());

 private:
  friend class Registration;
  friend Ctx WithCancelImpl(const Ctx&, std::optional<MonoTime>);
  void unregister(uint64_t id);

  std::shared_ptr<Clock> clock_;
  Ctx parent_;
  Registration parent_reg_;
  std::shared_ptr<Timer> timer_;
  std::optional<MonoTime> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
};

// Background is a root context that never ends by itself.
Ctx Background(std::shared_ptr<Clock> clock = Clock::Real());

// WithCancel derives a child that ends when cancel is called or the parent ends.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// WithTimeout derives a child that also ends d from now (parent's clock).
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration d);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, MonoTime t);

// Sleep waits d on the context's clock; it fails with the context's error
// when the context ends first.
Status Sleep(const Ctx& ctx, Duration d);

}  // namespace quillowmar::base
