// Waker is a self-pipe: Wake makes its descriptor readable until Drain, so a
// thread blocked in poll() on it (alongside other descriptors) wakes up.
// Wake is safe from any thread and never blocks; a wake-up already pending
// costs no system call.
#pragma once

#include <atomic>

#include "internal/base/fd.hpp"

namespace quillowmar::base {

class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool Valid() const { return read_.Valid(); }
  int Fd() const { return read_.Get(); }
  void Wake();
  // Drain empties the pipe; it reports whether a wake-up was pending.
  bool Drain();

 private:
  UniqueFd read_, write_;
  std::atomic<bool> pending_{false};
};

}  // namespace quillowmar::base
