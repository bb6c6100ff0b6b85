/*
 * Carries cancellation and deadlines down a tree of contexts. A child registers a callback with
 * its parent through OnDone, and Cancel marks a context done, wakes its waiters and runs those
 * callbacks, which cancel the children in turn. State is guarded by mu_, but callbacks run without
 * it, so they may call back into the context.
 */
#include "internal/base/context.hpp"

#include <algorithm>

namespace quillowmar::base {

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Id 0 means nothing is registered, so a second call does nothing.
void Registration::Release() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

Context::~Context() {
  parent_reg_.Release();
  if (timer_) timer_->Stop();
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Status Context::Err() const {
  std::lock_guard lk(mu_);
  if (!done_) return Ok();
  return Fail(err_);
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - clock_->Mono();
  // A deadline already passed gives zero, never a negative duration; no deadline at all gives
  // nullopt.
  return left < Duration::zero() ? Duration::zero() : left;
}

// On a context already done, fn runs at once on the caller's thread and the returned registration
// is empty.
Registration Context::OnDone(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (done_) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

// A callback that releases its own registration returns without waiting, since its thread would
// otherwise wait for itself forever.
void Context::unregister(uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](auto& p) { return p.first == id; });
  if (it != callbacks_.end()) {
    callbacks_.erase(it);
    return;
  }
  // The callback may be running right now on the cancelling thread: wait for
  // it, so that what it captured stays valid while it runs.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return running_id_ != id; });
  }
}

void Context::Cancel(Error reason) {
  std::unique_lock lk(mu_);
  // The first reason wins; a later call returns at once, even while the first is still running
  // callbacks.
  if (done_) return;
  done_ = true;
  err_ = std::move(reason);
  cv_.notify_all();
  while (!callbacks_.empty()) {
    // Taken off the list before the unlock, so unregister can change the list meanwhile;
    // running_id_ tells it that this one is still in progress.
    auto [id, fn] = std::move(callbacks_.front());
    callbacks_.erase(callbacks_.begin());
    running_id_ = id;
    running_thread_ = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
  auto timer = std::move(timer_);
  lk.unlock();
  if (timer) timer->Stop();
}

Ctx Background(std::shared_ptr<Clock> clock) { return std::make_shared<Context>(std::move(clock)); }

Ctx WithCancelImpl(const Ctx& parent, std::optional<MonoTime> deadline) {
  auto child = std::make_shared<Context>(parent->clock());
  child->parent_ = parent;
  child->deadline_ = parent->Deadline();
  // Only a deadline earlier than the parent's needs a timer: with the parent due at 10 s, 5 s gets
  // one, while 20 s keeps the 10 s and ends through the parent.
  bool own_deadline = deadline && (!child->deadline_ || *deadline < *child->deadline_);
  if (own_deadline) child->deadline_ = deadline;
  std::weak_ptr<Context> weak = child;
  // If the parent is already done, this runs before OnDone returns and the child comes back
  // cancelled.
  child->parent_reg_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) {
      auto st = parent_raw->Err();
      c->Cancel(st ? ErrCancelled() : st.error());
    }
  });
  if (own_deadline && !child->Done()) {
    auto left = *deadline - parent->clock()->Mono();
    if (left <= Duration::zero()) {
      child->Cancel(ErrDeadline());
    } else {
      auto timer = parent->clock()->AfterFunc(left, [weak] {
        if (auto c = weak.lock()) c->Cancel(ErrDeadline());
      });
      // The child may have been cancelled since AfterFunc; Cancel has then already looked for a
      // timer, so this one is stopped here.
      std::lock_guard lk(child->mu_);
      if (child->done_) {
        timer->Stop();
      } else {
        child->timer_ = std::move(timer);
      }
    }
  }
  return child;
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto c = WithCancelImpl(parent, std::nullopt);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto p = weak.lock()) p->Cancel();
          }};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, MonoTime t) {
  auto c = WithCancelImpl(parent, t);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto p = weak.lock()) p->Cancel();
          }};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration d) {
  return WithDeadline(parent, parent->clock()->Mono() + d);
}

Status Sleep(const Ctx& ctx, Duration d) {
  // On the real clock the sleeper waits for itself: no child context and no
  // timer, so a loop that wakes every few milliseconds costs one wake-up.
  if (ctx->clock() == Clock::Real()) {
    (void)ctx->WaitFor(d);
    if (auto st = ctx->Err(); !st) return st;
    return Ok();
  }
  auto [sleeper, cancel] = WithTimeout(ctx, d);
  sleeper->Wait();
  cancel();
  // Asks ctx, not the sleeper: after a full sleep the sleeper holds a deadline error, which counts
  // as success here.
  if (auto st = ctx->Err(); !st) return st;
  return Ok();
}

}  // namespace quillowmar::base
