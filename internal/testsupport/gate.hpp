// Gate holds the threads that wait on it until the test opens it (once; it
// stays open).
#pragma once

#include <condition_variable>
#include <mutex>

namespace quillowmar::testsupport {

class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace quillowmar::testsupport
