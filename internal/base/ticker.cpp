#include "internal/base/ticker.hpp"

namespace quillowmar::base {

MonoTime NextTick(MonoTime due, Duration every, MonoTime now) {
  if (every <= Duration::zero()) return now;
  if (now < due + every) return due + every;
  return due + every * ((now - due) / every + 1);
}

Ticker::Ticker(std::shared_ptr<Clock> clock, Duration every)
    : clock_(std::move(clock)), every_(every), next_(clock_->Mono() + every) {}

Status Ticker::Wait(const Ctx& ctx) {
  if (Status st = ctx->Err(); !st) return st;
  MonoTime now = clock_->Mono();
  if (now < next_) {
    if (Status st = Sleep(ctx, next_ - now); !st) return st;
    now = clock_->Mono();
  }
  next_ = NextTick(next_, every_, now);
  return Ok();
}

}  // namespace quillowmar::base
