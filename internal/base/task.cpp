#include "internal/base/task.hpp"

#include <pthread.h>

namespace quillowmar::base {

void TaskGroup::reapLocked(std::list<task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void SetThreadName(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 15).c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::list<task> finished;
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    auto& t = tasks_.emplace_back();
    ++running_;
    t.th = std::thread([this, &t, name = std::move(name), fn = std::move(fn)]() mutable {
      SetThreadName(name);
      fn();
      fn = nullptr;  // what the task held goes before the group hears of its end
      std::lock_guard lk(mu_);
      t.done = true;
      --running_;
      cv_.notify_all();
    });
  }
  for (auto& t : finished) t.th.join();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<task> finished;
    bool more = false;
    {
      std::unique_lock lk(mu_);
      auto own = [&] {
        int n = 0;
        for (auto& t : tasks_) n += !t.done && t.th.get_id() == self;
        return n;
      };
      cv_.wait(lk, [&] { return running_ <= own(); });
      reapLocked(finished);
      more = !finished.empty();
    }
    for (auto& t : finished) t.th.join();
    if (!more) return;
  }
}

bool TaskGroup::WaitFor(Duration d) {
  std::list<task> finished;
  bool all;
  {
    std::unique_lock lk(mu_);
    all = cv_.wait_for(lk, d, [&] { return running_ == 0; });
    reapLocked(finished);
  }
  for (auto& t : finished) t.th.join();
  return all;
}

int TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace quillowmar::base
