#include "agent/internal/screen/adaptive.hpp"

#include <algorithm>
#include <chrono>

namespace quillowmar::screen {

namespace {
constexpr int64_t kRateMinBytes = 16384;   // smaller frames say little about throughput
constexpr int kSlowRun = 3;
constexpr int kFastRun = 8;
constexpr base::Duration kMinSlow = base::milliseconds(350);
constexpr base::Duration kMinTimeout = base::seconds(30);
constexpr base::Duration kMaxTimeout = base::seconds(120);
constexpr int64_t kDefaultWindow = 524288;
constexpr int64_t kMinWindow = 131072;
constexpr int64_t kMaxWindow = 2097152;
}  // namespace

int ClampQuality(int q) { return std::clamp(q, kMinQuality, kMaxQuality); }

int64_t FramesPerSecond(base::Duration interval) {
  const int64_t ns = interval.count();
  return ns > 0 ? 1000000000 / ns : 0;
}

void Adaptive::Observe(int64_t bytes, base::Duration roundTrip) {
  if (roundTrip <= base::Duration::zero() || bytes <= 0) return;
  if (bytes >= kRateMinBytes) {
    const double sample = static_cast<double>(bytes) / std::chrono::duration<double>(roundTrip).count();
    if (rate == 0 || rate > sample) {
      rate = sample;
    } else {
      rate = 0.7 * rate + 0.3 * sample;
    }
  }
  const base::Duration slowLimit = std::max(2 * kLevels[static_cast<size_t>(level)].Interval, kMinSlow);
  if (roundTrip >= slowLimit && level < static_cast<int>(kLevels.size()) - 1) {
    fast = 0;
    if (++slow >= kSlowRun) {
      level++;
      slow = 0;
    }
  } else if (roundTrip < slowLimit / 2 && level > 0) {
    slow = 0;
    if (++fast >= kFastRun) {
      level--;
      fast = 0;
    }
  } else {
    slow = 0;
    fast = 0;
  }
}

Pace Adaptive::Settings() const {
  const Level& l = kLevels[static_cast<size_t>(level)];
  return Pace{l.MaxQuality, l.Interval};
}

base::Duration Adaptive::Timeout(int64_t bytes) const {
  if (rate == 0) return kMaxTimeout;
  const double secs = static_cast<double>(bytes) / rate * 3;
  if (secs >= std::chrono::duration<double>(kMaxTimeout).count()) return kMaxTimeout;
  const auto d = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
  return std::clamp(d, kMinTimeout, kMaxTimeout);
}

int64_t Adaptive::Window() const {
  if (rate == 0) return kDefaultWindow;
  const double w = rate / 4;
  if (w >= static_cast<double>(kMaxWindow)) return kMaxWindow;
  return std::clamp(static_cast<int64_t>(w), kMinWindow, kMaxWindow);
}

int64_t Adaptive::VideoBitrate(int64_t base, int quality) const {
  return static_cast<int64_t>(static_cast<double>(base) * kLevels[static_cast<size_t>(level)].VideoFactor * quality /
                              90);
}

}  // namespace quillowmar::screen
