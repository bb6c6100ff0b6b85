// Limiter counts failures per key within a sliding time window. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"

namespace quillowmar::ratelimit {

class Limiter {
 public:
  // A limiter that locks a key with max failures within window. Time is the
  // clock's monotonic reading, so wall clock changes neither lock nor unlock.
  Limiter(int max, base::Duration window, std::shared_ptr<base::Clock> clock = base::Clock::Real());
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Locked reports whether the key has at least max failures within the
  // window; it first drops the failures that are too old (of every key).
  bool Locked(std::string_view key);
  // Fail records one failure of the key now.
  void Fail(std::string_view key);
  // Reset forgets every failure of the key.
  void Reset(std::string_view key);

  // SetClock replaces the time source.
  void SetClock(std::shared_ptr<base::Clock> clock);
  // Keys is the number of keys holding failures.
  size_t Keys() const;

 private:
  void prune(base::MonoTime now);

  mutable std::mutex mu;
  const int max;
  const base::Duration window;
  std::map<std::string, std::vector<base::MonoTime>, std::less<>> hits;
  std::shared_ptr<base::Clock> now;
};

// New is a limiter on the process's real clock.
std::unique_ptr<Limiter> New(int max, base::Duration window);

}  // namespace quillowmar::ratelimit
