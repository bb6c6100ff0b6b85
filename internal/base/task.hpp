// Tasks are threads, and every task has an owner that waits for it: a
// TaskGroup starts tasks and waits for all of them (at the latest when it is
// destroyed). A task never waits for its own group.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {

// SetThreadName names the calling thread (at most 15 bytes are kept).
void SetThreadName(const std::string& name);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // TryGo starts fn on a task of its own; name shows in debuggers and
  // thread listings (at most 15 bytes are kept). When the system cannot
  // start a thread (a process limit, no memory) it fails, fn is dropped
  // without running and the group is as it was.
  Status TryGo(std::string name, std::function<void()> fn);
  // Go is TryGo for a caller that has no way to act on a failure; the
  // failure is written to the standard error (nothing is thrown).
  void Go(std::string name, std::function<void()> fn);
  // Wait returns once every task started so far, and every task those
  // started in this group meanwhile, has returned. Called from one of the
  // group's own tasks it waits for the others only.
  void Wait();
  // WaitFor waits at most d of real time; it reports whether all had ended.
  bool WaitFor(Duration d);
  // Running is the number of tasks that have not returned yet.
  int Running() const;

 private:
  struct task {
    std::thread th;
    bool done = false;
  };
  void reapLocked(std::list<task>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;
  int running_ = 0;
};

}  // namespace quillowmar::base
