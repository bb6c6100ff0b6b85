// Tasks are threads. Go starts a detached one; WaitGroup waits for a set.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/base/clock.hpp"

namespace quillowmar::base {

void Go(std::function<void()> fn);

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= 0; });
  }
  // WaitFor waits at most d of real time; it reports whether the set finished.
  bool WaitFor(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace quillowmar::base
