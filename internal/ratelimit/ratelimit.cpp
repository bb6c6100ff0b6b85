#include "internal/ratelimit/ratelimit.hpp"

#include <algorithm>

namespace quillowmar::ratelimit {

Limiter::Limiter(int max_, base::Duration window_, std::shared_ptr<base::Clock> clock)
    : max(max_), window(window_), now(std::move(clock)) {}

std::unique_ptr<Limiter> New(int max, base::Duration window) { return std::make_unique<Limiter>(max, window); }

bool Limiter::Locked(std::string_view key) {
  std::lock_guard lk(mu);
  prune(now->Mono());
  auto it = hits.find(key);
  return it != hits.end() && it->second.size() >= static_cast<size_t>(max);
}

void Limiter::Fail(std::string_view key) {
  std::lock_guard lk(mu);
  auto t = now->Mono();
  auto it = hits.find(key);
  if (it == hits.end()) it = hits.emplace(std::string(key), std::vector<base::MonoTime>{}).first;
  it->second.push_back(t);
}

void Limiter::Reset(std::string_view key) {
  std::lock_guard lk(mu);
  if (auto it = hits.find(key); it != hits.end()) hits.erase(it);
}

void Limiter::SetClock(std::shared_ptr<base::Clock> clock) {
  std::lock_guard lk(mu);
  now = std::move(clock);
}

size_t Limiter::Keys() const {
  std::lock_guard lk(mu);
  return hits.size();
}

void Limiter::prune(base::MonoTime t) {
  for (auto it = hits.begin(); it != hits.end();) {
    auto& times = it->second;
    std::erase_if(times, [&](base::MonoTime f) { return !(t - f < window); });
    it = times.empty() ? hits.erase(it) : std::next(it);
  }
}

}  // namespace quillowmar::ratelimit
