// The choice of channel for each message a session sends: the data channel
// while it is open, else the session WebSocket; back-pressure on the data
// channel; and the liveness rule that finds a data channel whose viewer has
// gone without the WebRTC stack noticing.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/rtc/rtc.hpp"
#include "agent/client/ws/websocket.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::client {

inline constexpr uint64_t kMaxBufferedAmount = 262144;
// The largest message the data channel carries: the SCTP default, which the
// WebRTC stack keeps unless both ends raise it. Larger messages go over the
// WebSocket, which the viewer reads all the while.
inline constexpr size_t kMaxChannelMessage = 65536;
// The largest message the viewer's side reads from the session socket (the
// server relays it with the same limit the agent reads with); a larger one
// would end the session, so it is refused before it is written.
inline constexpr size_t kMaxPeerMessage = 4 << 20;
inline constexpr base::Duration kBufferPoll = base::milliseconds(10);
// A data channel that brings nothing for this long while frames wait for
// their acknowledgement is taken for dead.
inline constexpr base::Duration kChannelSilence = base::seconds(10);
// A send held this long by a full buffer that never shrinks ends the session,
// as a write to the session socket that makes no progress does.
inline constexpr base::Duration kChannelWriteStall = ws::kDefaultWriteStall;
static_assert(kChannelWriteStall == base::seconds(30), "the stall's error text names its limit");

class channel {
 public:
  channel(std::shared_ptr<ws::Conn> ws, std::shared_ptr<base::Clock> clock);

  // send writes one message on the open data channel, waiting in steps of
  // kBufferPoll while more than kMaxBufferedAmount bytes wait in its buffer;
  // otherwise, or when it is larger than kMaxChannelMessage, on the
  // WebSocket. A message larger than kMaxPeerMessage is refused without
  // being written. ctx bounds every wait; a wait in which the buffer does not
  // shrink for kChannelWriteStall closes the session socket and fails.
  base::Status send(const base::Ctx& ctx, bool text, std::string_view data);
  // sendAll writes binary messages in order, each a message of its own as
  // send would write it; on the WebSocket they are handed over together.
  base::Status sendAll(const base::Ctx& ctx, std::vector<std::string> msgs);
  // sendWS writes one message on the WebSocket.
  base::Status sendWS(const base::Ctx& ctx, bool text, std::string_view data);

  // Use makes ch the channel of later sends.
  void Use(std::shared_ptr<rtc::DataChannel> ch);
  // Drop stops using ch if it is still the one in use (null: whichever is).
  void Drop(const rtc::DataChannel* ch);
  std::shared_ptr<rtc::DataChannel> Current() const { return dc_.load(); }

  // Heard notes that something arrived on the data channel.
  void Heard();
  // Silent applies the liveness rule: an open data channel, frames waiting
  // since oldestSent for at least kChannelSilence, and nothing heard for as
  // long. Time the agent itself spent waiting for its own full send buffer
  // does not count as silence.
  bool Silent(base::MonoTime oldestSent) const;

  const std::shared_ptr<ws::Conn>& socket() const { return ws_; }

 private:
  std::shared_ptr<ws::Conn> ws_;
  std::shared_ptr<base::Clock> clock_;
  std::atomic<std::shared_ptr<rtc::DataChannel>> dc_;
  std::atomic<base::MonoTime> heard_{};
  std::atomic<int> waiting_{0};  // senders held by back-pressure
};

}  // namespace quillowmar::client
