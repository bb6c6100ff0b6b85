// Chan<T>: a bounded queue between tasks with waits bounded by a context
// (the program's buffered channels: session slots, the consent token, the
// access-code requests).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.hpp"

namespace quillowmar::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : st_(std::make_shared<State>()) { st_->cap = capacity; }

  size_t Capacity() const { return st_->cap; }
  size_t Len() const {
    std::lock_guard lk(st_->mu);
    return st_->q.size();
  }

  // TrySend adds v if there is room, without waiting.
  bool TrySend(T v) {
    std::lock_guard lk(st_->mu);
    if (st_->closed || st_->q.size() >= st_->cap) return false;
    st_->q.push_back(std::move(v));
    st_->cv.notify_all();
    return true;
  }

  // Send waits for room or the end of ctx.
  Status Send(const Ctx& ctx, T v) {
    auto st = st_;
    auto reg = ctx->OnDone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->closed || st->q.size() < st->cap || ctx->Done(); });
    if (st->closed) return Fail(Error("send on closed channel"));
    if (st->q.size() >= st->cap) return ctx->Err();
    st->q.push_back(std::move(v));
    st->cv.notify_all();
    return Ok();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(st_->mu);
    if (st_->q.empty()) return std::nullopt;
    T v = std::move(st_->q.front());
    st_->q.pop_front();
    st_->cv.notify_all();
    return v;
  }

  // Recv waits for a value or the end of ctx (its error), or a closed and
  // drained channel (ErrEOF).
  Result<T> Recv(const Ctx& ctx) {
    auto st = st_;
    auto reg = ctx->OnDone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return !st->q.empty() || st->closed || ctx->Done(); });
    if (!st->q.empty() && !ctx->Done()) {
      T v = std::move(st->q.front());
      st->q.pop_front();
      st->cv.notify_all();
      return v;
    }
    if (ctx->Done()) return Fail(ctx->Err().error());
    return Fail(ErrEOF());
  }

  void Close() {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap = 1;
    bool closed = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace quillowmar::base
