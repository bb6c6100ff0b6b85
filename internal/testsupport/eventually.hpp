// eventually polls cond until it holds or limit has passed (generous
// defaults for loaded machines: a wait ends as soon as cond holds).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillowmar::testsupport {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace quillowmar::testsupport
