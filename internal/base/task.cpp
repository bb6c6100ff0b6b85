/*
 * Runs each task on its own thread and keeps a list entry for it until that thread is joined. A
 * finishing task marks its entry done and lowers running_ under mu_. The next TryGo, Wait or
 * WaitFor moves such entries out under the lock and joins them after releasing it, so a join does
 * not hold up other tasks.
 */
#include "internal/base/task.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "internal/base/format.hpp"

namespace quillowmar::base {

void TaskGroup::reapLocked(std::list<task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken first, since splice carries `it` over into out.
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void SetThreadName(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 15).c_str());
#else
  // Linux rejects names longer than 15 bytes instead of cutting them.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

Status TaskGroup::TryGo(std::string name, std::function<void()> fn) {
  std::list<task> finished;
  Status started = Ok();
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    auto& t = tasks_.emplace_back();
    ++running_;
    try {
      // mu_ is held here, so the task cannot be marked done and reaped before t.th is assigned.
      // The reference to t stays valid because splicing does not move list nodes in memory.
      t.th = std::thread([this, &t, name = std::move(name), fn = std::move(fn)]() mutable {
        SetThreadName(name);
        fn();
        fn = nullptr;  // what the task held goes before the group hears of its end
        std::lock_guard lk(mu_);
        t.done = true;
        --running_;
        cv_.notify_all();
      });
    } catch (const std::exception& e) {
      tasks_.pop_back();
      --running_;
      started = Fail(Errorf("cannot start a task: %s", e.what()));
    }
  }
  for (auto& t : finished) t.th.join();
  return started;
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  // Kept for the message, as name is moved away.
  const std::string what = name;
  if (auto st = TryGo(std::move(name), std::move(fn)); !st) {
    std::fprintf(stderr, "task %s: %s\n", what.c_str(), st.error().Message().c_str());
  }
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
      // own() is 1 when a task of this group calls, 0 otherwise.
      cv_.wait(lk, [&] { return running_ <= own(); });
      reapLocked(finished);
      more = !finished.empty();
    }
    for (auto& t : finished) t.th.join();
    // After a join, look again: tasks may have started meanwhile.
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
