// taskQueue runs a session's requests of one kind (downloads, listings) on at
// most a few tasks of the session's group: the first requests start a task
// each, later ones wait in arrival order, a bounded number of them, and the
// rest are refused. A task, once its request is done, takes the next waiting
// one, so the number of threads (and of files the requests hold open) stays
// within the bound whatever the viewer asks for.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/result.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::client {

class taskQueue {
 public:
  enum class refusal { kNone, kFull, kNoTask };

  taskQueue(base::TaskGroup& group, std::string name, int workers, size_t waiting)
      : group_(group), name_(std::move(name)), workers_(workers), maxWaiting_(waiting) {}
  taskQueue(const taskQueue&) = delete;
  taskQueue& operator=(const taskQueue&) = delete;

  // Submit runs job on a task of the queue's own, or lets it wait for one.
  // kFull: as many as allowed run and wait, or the queue is closed; kNoTask:
  // no task could be started (err says why). A refused job is dropped.
  refusal Submit(uint32_t key, std::function<void()> job, base::Error* err = nullptr) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return refusal::kFull;
      if (running_ >= workers_) {
        if (waiting_.size() >= maxWaiting_) return refusal::kFull;
        waiting_.emplace_back(key, std::move(job));
        return refusal::kNone;
      }
      ++running_;
    }
    auto st = group_.TryGo(name_, [this, job = std::move(job)]() mutable { work(std::move(job)); });
    if (st) return refusal::kNone;
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    if (err) *err = st.error();
    return refusal::kNoTask;
  }

  // Remove drops the waiting jobs with this key; it reports whether there
  // was one.
  bool Remove(uint32_t key) {
    std::lock_guard lk(mu_);
    return std::erase_if(waiting_, [key](const auto& w) { return w.first == key; }) > 0;
  }

  // Close drops every waiting job and refuses later ones; running jobs end
  // by themselves.
  void Close() {
    std::deque<std::pair<uint32_t, std::function<void()>>> dropped;
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(waiting_);
  }

  int Running() const {
    std::lock_guard lk(mu_);
    return running_;
  }
  size_t Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }

 private:
  void work(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      job = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
  }

  base::TaskGroup& group_;
  const std::string name_;
  const int workers_;
  const size_t maxWaiting_;
  mutable std::mutex mu_;
  std::deque<std::pair<uint32_t, std::function<void()>>> waiting_;  // under mu_
  int running_ = 0;                                                   // under mu_
  bool closed_ = false;                                               // under mu_
};

}  // namespace quillowmar::client
