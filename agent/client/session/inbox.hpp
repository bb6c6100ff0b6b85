// inboxQueue is the queue of everything that reaches a session from outside its
// own task: messages read from the WebSocket and the data channel, and the
// WebRTC stack's events. It is bounded in messages and bytes; a producer
// that may block (the socket's reader) waits for room, one that must not
// (the stack's callbacks) drops what does not fit, except events, which are
// small and few and always queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent/client/rtc/rtc.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::client {

struct inbound {
  enum class kind {
    kMessage,        // text, data
    kSocketEnd,      // the WebSocket's reader has stopped
    kCandidate,      // a local ICE candidate of peer generation `peer`
    kChannel,        // a data channel announced on peer generation `peer`
    kChannelOpen,    // ch opened
    kChannelClosed,  // ch closed
    kPeerFailed,     // peer generation `peer` failed or closed
  };
  kind k = kind::kMessage;
  bool text = false;
  std::string data;
  uint64_t peer = 0;
  std::shared_ptr<rtc::DataChannel> ch;
  rtc::Candidate candidate;
};

class inboxQueue {
 public:
  inboxQueue(size_t maxMessages, size_t maxBytes) : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

  // Push waits for room, or for the end of ctx (its error).
  base::Status Push(const base::Ctx& ctx, inbound v) {
    auto reg = ctx->OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fits(v) || ctx->Done(); });
    if (!fits(v)) return ctx->Err();
    add(std::move(v));
    return base::Ok();
  }
  // TryPush queues a message if it fits and an event always; false when a
  // message was dropped.
  bool TryPush(inbound v) {
    std::lock_guard lk(mu_);
    if (v.k == inbound::kind::kMessage && !fits(v)) return false;
    add(std::move(v));
    return true;
  }
  // Pop waits for the next item; once ctx has ended it returns ctx's error
  // even when items wait.
  base::Result<inbound> Pop(const base::Ctx& ctx) {
    auto reg = ctx->OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || ctx->Done(); });
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    inbound v = std::move(q_.front());
    q_.pop_front();
    bytes_ -= v.data.size();
    cv_.notify_all();
    return v;
  }

 private:
  bool fits(const inbound& v) const {
    // One message always fits an empty queue, whatever its size.
    return q_.empty() || (q_.size() < maxMessages_ && bytes_ + v.data.size() <= maxBytes_);
  }
  void add(inbound v) {
    bytes_ += v.data.size();
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  const size_t maxMessages_, maxBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<inbound> q_;
  size_t bytes_ = 0;
};

}  // namespace quillowmar::client
