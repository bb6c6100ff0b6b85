#include "agent/internal/screen/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "internal/base/task.hpp"

namespace quillowmar::screen {

int AvailableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

WorkerPool::WorkerPool(int helpers) : max_(std::max(0, helpers)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : helpers_) t.join();
}

int WorkerPool::Started() const {
  std::lock_guard l(mu_);
  return static_cast<int>(helpers_.size());
}

void WorkerPool::Run(int k, const std::function<void(int)>& fn) {
  k = std::clamp(k, 1, max_ + 1);
  if (k == 1) {
    fn(0);
    return;
  }
  std::lock_guard round(round_);
  {
    std::lock_guard l(mu_);
    while (static_cast<int>(helpers_.size()) < k - 1) {
      const int w = static_cast<int>(helpers_.size()) + 1;
      helpers_.emplace_back([this, w] {
        base::SetThreadName("encoder");
        loop(w);
      });
    }
    fn_ = &fn;
    k_ = k;
    pending_ = k - 1;
    gen_++;
  }
  start_.notify_all();
  fn(0);
  std::unique_lock l(mu_);
  done_.wait(l, [this] { return pending_ == 0; });
  fn_ = nullptr;
}

void WorkerPool::loop(int w) {
  uint64_t seen = 0;
  std::unique_lock l(mu_);
  for (;;) {
    start_.wait(l, [&] { return stop_ || gen_ != seen; });
    if (stop_) return;
    seen = gen_;
    if (w >= k_) continue;
    const auto* fn = fn_;
    l.unlock();
    (*fn)(w);
    l.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace quillowmar::screen
