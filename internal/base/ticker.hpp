// Ticker ticks every interval on a clock from its start. A tick that fell
// due while the caller was busy is taken at once, the ones after it that
// also fell due are dropped: a slow round delays the next one, never brings
// a burst of them.
#pragma once

#include <memory>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {

// NextTick is the tick after the one due at `due`, every `every`, taken at
// `now`: the first one later than now (ticks that fell due meanwhile but
// the one taken are dropped). every must be positive (else: now).
MonoTime NextTick(MonoTime due, Duration every, MonoTime now);

class Ticker {
 public:
  // The first tick is `every` after now.
  Ticker(std::shared_ptr<Clock> clock, Duration every);
  // Wait returns at the next tick (at once if it fell due already), or with
  // the context's error when the context ends first.
  Status Wait(const Ctx& ctx);

 private:
  std::shared_ptr<Clock> clock_;
  Duration every_;
  MonoTime next_;
};

}  // namespace quillowmar::base
