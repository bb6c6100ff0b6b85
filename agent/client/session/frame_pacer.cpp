#include "agent/client/session/frame_pacer.hpp"

#include <algorithm>

namespace quillowmar::client {

void framePacer::Reset() {
  inflight_.clear();
  bytes_ = 0;
}

void framePacer::Acknowledge(const frameAck& ack) {
  while (!inflight_.empty() && ack.seq >= inflight_.front().seq) {
    adaptive_.Observe(inflight_.front().bytes, ack.at - inflight_.front().sentAt);
    bytes_ -= inflight_.front().bytes;
    inflight_.pop_front();
  }
}

std::optional<inflightFrame> framePacer::TimedOut(base::MonoTime now) {
  if (inflight_.empty()) return std::nullopt;
  inflightFrame oldest = inflight_.front();
  if (now - oldest.sentAt < adaptive_.Timeout(oldest.bytes)) return std::nullopt;
  adaptive_.Observe(oldest.bytes, now - oldest.sentAt);
  Reset();
  return oldest;
}

bool framePacer::Full() const {
  return static_cast<int>(inflight_.size()) >= kMaxInflight || bytes_ >= adaptive_.Window();
}

bool framePacer::Ready(base::MonoTime now) const { return !Full() && now >= next_; }

std::optional<base::Duration> framePacer::TimeToStart(base::MonoTime now) const {
  if (Full() || now >= next_) return std::nullopt;
  return next_ - now;
}

std::optional<base::Duration> framePacer::TimeToTimeout(base::MonoTime now) const {
  if (inflight_.empty()) return std::nullopt;
  const inflightFrame& oldest = inflight_.front();
  auto left = adaptive_.Timeout(oldest.bytes) - (now - oldest.sentAt);
  return std::max(left, base::Duration{0});
}

screen::Pace framePacer::Start(base::MonoTime now) {
  auto pace = adaptive_.Settings();
  prev_ = next_;
  next_ = now + pace.Interval;
  return pace;
}

void framePacer::Sent(uint32_t seq, int64_t bytes, base::MonoTime sentAt) {
  inflight_.push_back({seq, bytes, sentAt});
  bytes_ += bytes;
}

std::optional<base::MonoTime> framePacer::OldestSent() const {
  if (inflight_.empty()) return std::nullopt;
  return inflight_.front().sentAt;
}

}  // namespace quillowmar::client
