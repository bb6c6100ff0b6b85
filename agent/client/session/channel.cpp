#include "agent/client/session/channel.hpp"

#include "internal/base/format.hpp"

namespace quillowmar::client {

channel::channel(std::shared_ptr<ws::Conn> ws, std::shared_ptr<base::Clock> clock)
    : ws_(std::move(ws)), clock_(std::move(clock)) {}

base::Status channel::sendWS(const base::Ctx& ctx, bool text, std::string_view data) {
  if (data.size() > kMaxPeerMessage) {
    return base::Fail(base::Errorf("message of %d bytes is larger than the viewer reads (%d)", data.size(), kMaxPeerMessage));
  }
  return ws_->Write(ctx, text ? ws::MessageType::kText : ws::MessageType::kBinary, data);
}

base::Status channel::send(const base::Ctx& ctx, bool text, std::string_view data) {
  // The least the buffer held during this wait, and since when.
  uint64_t least = UINT64_MAX;
  base::MonoTime since = clock_->Mono();
  for (;;) {
    auto ch = dc_.load();
    if (!ch || !ch->IsOpen() || data.size() > kMaxChannelMessage) return sendWS(ctx, text, data);
    const uint64_t buffered = ch->BufferedAmount();
    if (buffered <= kMaxBufferedAmount) return ch->Send(text, data);
    if (buffered < least) {
      least = buffered;
      since = clock_->Mono();
    } else if (clock_->Mono() - since >= kChannelWriteStall) {
      // The viewer takes nothing off the channel any more: the session
      // ends (its socket closes, so its reader stops) and gives its slot back.
      ws_->CloseNow();
      return base::Fail(base::Error("data channel: nothing sent for 30 s, the viewer does not read"));
    }
    // Held by our own full buffer: the viewer's silence meanwhile is not
    // its fault, so the wait counts as having heard from it.
    ++waiting_;
    auto slept = base::Sleep(ctx, kBufferPoll);
    heard_ = clock_->Mono();
    --waiting_;
    if (!slept) return slept;
    // A channel that closed or was replaced meanwhile never drains: the
    // message goes the way a new one would.
  }
}

base::Status channel::sendAll(const base::Ctx& ctx, std::vector<std::string> msgs) {
  auto ch = dc_.load();
  if (!ch || !ch->IsOpen()) return ws_->WriteAll(ctx, ws::MessageType::kBinary, std::move(msgs));
  for (const auto& m : msgs) {
    if (auto st = send(ctx, false, m); !st) return st;
  }
  return base::Ok();
}

void channel::Use(std::shared_ptr<rtc::DataChannel> ch) {
  heard_ = clock_->Mono();
  dc_.store(std::move(ch));
}

void channel::Drop(const rtc::DataChannel* ch) {
  auto cur = dc_.load();
  while (cur && (!ch || cur.get() == ch)) {
    if (dc_.compare_exchange_weak(cur, nullptr)) return;
  }
}

void channel::Heard() { heard_ = clock_->Mono(); }

bool channel::Silent(base::MonoTime oldestSent) const {
  auto ch = dc_.load();
  if (!ch || !ch->IsOpen() || waiting_.load() > 0) return false;
  auto now = clock_->Mono();
  return now - oldestSent >= kChannelSilence && now - heard_.load() >= kChannelSilence;
}

}  // namespace quillowmar::client
