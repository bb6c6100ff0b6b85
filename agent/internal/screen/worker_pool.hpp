// WorkerPool runs the rounds of parallel compression for every encoder of
// one agent: at most kMaxWorkers − 1 helper threads besides the caller,
// started on the first round that needs them and joined when the pool goes.
// Rounds run one at a time (encoders take turns under the capture lock
// anyway), so sessions share the helpers instead of each starting its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillowmar::screen {

// AvailableProcessors is the number of processors this process may run on.
int AvailableProcessors();

class WorkerPool {
 public:
  explicit WorkerPool(int helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Run calls fn(0) on the calling thread and fn(1) … fn(k − 1) on helpers,
  // and returns when all have returned. k is capped at 1 + the helpers the
  // pool may have.
  void Run(int k, const std::function<void(int)>& fn);
  // Started is the number of helper threads running now.
  int Started() const;
  int MaxHelpers() const { return max_; }

 private:
  void loop(int w);

  const int max_;
  std::mutex round_;  // one round at a time
  mutable std::mutex mu_;
  std::condition_variable start_, done_;
  std::vector<std::thread> helpers_;
  const std::function<void(int)>* fn_ = nullptr;
  uint64_t gen_ = 0;
  int k_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

}  // namespace quillowmar::screen
