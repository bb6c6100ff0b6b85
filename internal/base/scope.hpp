// Clean-up that runs when a scope is left, however it is left.
#pragma once

#include <utility>

namespace quillowmar::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  // Release keeps the clean-up from running.
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// Defer runs f at the end of the enclosing scope: auto done = Defer([&] { … });
template <class F>
ScopeExit<F> Defer(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace quillowmar::base
