// The screen loop: capture, encode and send frames paced by the viewer's
// acknowledgements, the viewer's stream requests, and the lock-screen notices.
#include <deque>

#include "agent/client/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/screen/adaptive.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::client {

using protocol::Msg;

namespace {

// Acknowledgements, resets and frame times are polled at this period, so none of them is noticed
// sooner than the next wake.
constexpr base::Duration kWake = base::milliseconds(10);
constexpr int kMaxInflight = 3;
constexpr int kCaptureFailureNotice = 20;
constexpr base::Duration kLockScreenPoll = base::seconds(1);
// A data channel that brings nothing while frames wait this long for their
// acknowledgement is taken for dead: the viewer may have gone without the
// stack noticing for a long time.
constexpr base::Duration kChannelSilence = base::seconds(10);

// bytes must be the amount that was added to inflightBytes, because the same value is subtracted
// on acknowledgement.
struct inflightFrame {
  uint32_t seq = 0;
  int64_t bytes = 0;
  base::MonoTime sentAt{};
};

struct streamState {
  std::string codec;
  int quality = 0;
  base::Duration interval{0};
  int64_t kbps = 0, width = 0, height = 0;
};

// The bit rate may drift by a quarter of the last announced value before it counts as a change:
// from 1000, 1250 is still similar and 1251 is not. The other fields must match exactly.
bool similar(const streamState& a, const streamState& last) {
  if (a.codec != last.codec || a.quality != last.quality || a.interval != last.interval || a.width != last.width ||
      a.height != last.height) {
    return false;
  }
  int64_t d = a.kbps - last.kbps;
  if (d < 0) d = -d;
  return d <= last.kbps / 4;
}

Msg streamMsg(const streamState& s) {
  Msg m;
  m.T = "stream";
  m.Codec = s.codec;
  m.Q = s.quality;
  m.FPS = screen::FramesPerSecond(s.interval);
  m.Kbps = s.kbps;
  m.W = s.width;
  m.H = s.height;
  return m;
}

}  // namespace

// The cursor and wallpaper flags take effect only on a desktop that implements DisplayCapturer;
// the plain Capture has no way to receive them.
base::Result<std::shared_ptr<const platform::Image>> session::capture(int index) {
  auto& desk = a->opts.Desktop;
  if (!desk) return base::Fail(base::ErrNotSupported());
  if (auto* d = dynamic_cast<platform::DisplayCapturer*>(desk.get())) {
    return d->CaptureDisplay(index, platform::DisplayOptions{showCursor.load(), showWall.load()});
  }
  return desk->Capture(index);
}

// The video pipe is not part of this build: videoOK is false, so the loop
// never asks for it.
base::Status session::encodeVideo(const platform::Image&, int64_t, std::string*) { return base::Fail(base::ErrNotSupported()); }

// The encoder, pacing and in-flight list are locals of this loop and need no lock. Message
// handlers reach it through atomics and the locked monitor index. It ends when ctx is done or a
// send fails.
void session::captureLoop() {
  auto clock = ctx->clock();
  screen::Encoder enc(screen::ClampQuality(quality.load()));
  screen::Adaptive adaptive;
  std::deque<inflightFrame> inflight;
  int64_t inflightBytes = 0;
  base::MonoTime nextFrame{};
  std::optional<streamState> last;
  int failures = 0;

  // The list and its byte total must be cleared together, or frames nobody will acknowledge would
  // keep the window full. sentSeq runs on, so a late acknowledgement of frame 7 cannot release
  // frame 8 sent after the reset.
  auto resync = [&] {
    enc.Reset();
    inflight.clear();
    inflightBytes = 0;
  };

  while (base::Sleep(ctx, kWake)) {
    if (reset.exchange(false)) resync();

    // Acknowledgements are cumulative: 5 releases frames 3, 4 and 5. The arrival time stored with
    // it is used, so the wait for the next wake does not inflate the measured delay.
    if (auto ack = frameAck.load()) {
      while (!inflight.empty() && ack->seq >= inflight.front().seq) {
        adaptive.Observe(inflight.front().bytes, ack->at - inflight.front().sentAt);
        inflightBytes -= inflight.front().bytes;
        inflight.pop_front();
      }
    }

    auto now = clock->Mono();
    // Comes before the timeout check, whose resync would empty the list and lose the age of the
    // oldest frame.
    if (!inflight.empty()) checkChannel(now, inflight.front().sentAt);
    if (!inflight.empty()) {
      const auto& oldest = inflight.front();
      if (now - oldest.sentAt >= adaptive.Timeout(oldest.bytes)) {
        a->log->Printf("screen frame %d acknowledgement timed out; resynchronizing", oldest.seq);
        // The wait so far is counted as a measurement, so a stalled link still influences the
        // pacing. It must precede resync, which destroys the element that oldest refers to.
        adaptive.Observe(oldest.bytes, now - oldest.sentAt);
        resync();
      }
    }

    // The window is tested before the next frame's size is known, so one frame may overshoot it.
    if (static_cast<int>(inflight.size()) >= kMaxInflight || inflightBytes >= adaptive.Window() || now < nextFrame) {
      continue;
    }

    int q0 = screen::ClampQuality(quality.load());
    auto pace = adaptive.Settings();
    int q = std::min(pace.MaxQuality, q0);
    enc.Quality = q;
    // Counted from before the capture, so capture and encoding time is part of the interval and a
    // failed capture is not retried at every wake.
    nextFrame = now + pace.Interval;

    int64_t index;
    {
      std::lock_guard lk(monMu);
      index = monitor;
    }
    // Read once, so a codec change arriving during the capture cannot mix both modes in one round.
    bool video = videoWanted.load();

    base::Result<std::vector<std::string>> tiles = std::vector<std::string>{};
    base::Status videoErr;
    bool captured = false;
    {
      // The mutex belongs to the agent, so its sessions capture and encode in turn. It is released
      // before sending, so a slow viewer does not hold up the others.
      std::lock_guard lk(a->captureMu);
      auto pic = capture(static_cast<int>(index));
      if (pic) {
        captured = true;
        if (video) {
          std::string frame;
          videoErr = encodeVideo(**pic, 0, &frame);
        } else {
          tiles = enc.Encode(**pic);
        }
      }
    }
    if (!captured) {
      // Equality gives one notice per unbroken run of failures; a successful capture starts the
      // count again.
      if (++failures == kCaptureFailureNotice) (void)info("Bildschirmaufnahme derzeit nicht möglich (gesperrter Desktop?).");
      continue;
    }
    if (video && !videoErr) {
      a->log->Printf("H.264 encoder failed, using image tiles: %v", videoErr.error());
      videoWanted = false;
      enc.Reset();
      (void)info("Videoübertragung ist auf diesem Gerät nicht verfügbar – es werden Einzelbilder übertragen.");
      streamState st{"tiles", q, pace.Interval};
      (void)sendJSON(streamMsg(st));
      last = st;
      failures = 0;
      continue;
    }
    if (!tiles) {
      a->log->Printf("encode screen frame: %v", tiles.error());
      enc.Reset();
      failures = 0;
      continue;
    }

    streamState st{"tiles", q, pace.Interval};
    if (!last || !similar(st, *last)) {
      if (!sendJSON(streamMsg(st))) return;
      last = st;
    }
    // Taken before the sends, so time spent blocked in them counts towards the measured delay.
    auto sentAt = clock->Mono();
    // Without tiles no sequence number is used and no end marker sent, so there is nothing to
    // acknowledge.
    if (tiles->empty()) {
      failures = 0;
      continue;
    }
    // Raised before sending, because handleFrameAck rejects numbers above sentSeq and the answer
    // may arrive before this round ends.
    uint32_t seq = ++sentSeq;
    int64_t bytes = protocol::kFrameEndSize;
    for (const auto& t : *tiles) {
      if (!send(false, t)) return;
      bytes += static_cast<int64_t>(t.size());
    }
    if (!send(false, protocol::EncodeFrameEnd(seq))) return;
    inflight.push_back({seq, bytes, sentAt});
    inflightBytes += bytes;
    failures = 0;
  }
}

void session::checkChannel(base::MonoTime now, base::MonoTime oldestSent) {
  auto ch = dc.load();
  if (!ch || !ch->IsOpen()) return;
  // Both periods must have passed: with a frame waiting 12 s but a message heard 4 s ago, the
  // channel is kept.
  if (now - oldestSent < kChannelSilence || now - channelHeard.load() < kChannelSilence) return;
  std::shared_ptr<rtc::PeerConnection> conn;
  {
    std::lock_guard lk(pcMu);
    conn = pc;
  }
  a->log->Printf("webrtc: data channel silent for %v; using the WebSocket", "10s");
  // The channel is dropped before the connection is marked failed, and the reset discards frames
  // whose acknowledgements were expected over it. pcMu is already released by then.
  dc.store(nullptr);
  reset = true;
  if (conn) conn->MarkFailed();
}

void session::lockScreenLoop() {
  auto* detector = dynamic_cast<platform::LockScreenDetector*>(a->opts.Desktop.get());
  if (!detector || !a->hostMode()) return;
  // Only changes are reported, so a session that starts unlocked sends nothing until the lock
  // screen appears.
  bool visible = false;
  while (base::Sleep(ctx, kLockScreenPoll)) {
    bool now = detector->LockScreenVisible();
    if (now == visible) continue;
    visible = now;
    Msg m;
    m.T = "lockscreen";
    m.D = now;
    (void)sendJSON(m);
  }
}

void session::handleFrameAck(const Msg& m) {
  if (m.Seq == 0 || m.Seq > sentSeq.load()) return;
  struct frameAck fresh{m.Seq, ctx->clock()->Mono()};
  auto next = std::make_shared<const struct frameAck>(fresh);
  auto cur = frameAck.load();
  // Keeps the highest number: a failed exchange reloads cur, and if 9 is stored by then, an
  // incoming 7 gives up.
  while (!cur || cur->seq < m.Seq) {
    if (this->frameAck.compare_exchange_weak(cur, next)) return;
  }
}

void session::handleQuality(const Msg& m) {
  // Limited to the int range before the cast, so a huge value cannot wrap into a plausible
  // quality.
  int q = screen::ClampQuality(static_cast<int>(std::clamp<int64_t>(m.Q, INT32_MIN, INT32_MAX)));
  int old = quality.exchange(q);
  // Asking for the current quality again acts as a refresh; a new value alone is picked up by the
  // next frame without a reset.
  if (m.D || q == old) reset = true;
}

void session::handleCodec(const Msg& m) {
  bool h264 = m.Codec == "h264";
  videoWanted = h264 && videoOK();
  if (h264 && !videoOK()) {
    Msg r;
    r.T = "stream";
    r.Codec = "tiles";
    (void)sendJSON(r);
  }
  reset = true;
}

void session::handleDisplay(const Msg& m) {
  // A missing key counts as false, so each message states both settings in full.
  auto get = [&](const char* k) {
    auto it = m.Caps.find(k);
    return it != m.Caps.end() && it->second;
  };
  bool cursor = get("cursor"), wall = get("wallpaper");
  bool oldCursor = showCursor.exchange(cursor);
  bool oldWall = showWall.exchange(wall);
  if (oldWall != wall) {
    if (auto* d = dynamic_cast<platform::DisplayCapturer*>(a->opts.Desktop.get())) {
      d->SetSessionDisplay(req.SessionID, platform::DisplayOptions{cursor, wall});
    }
  }
  if (oldCursor != cursor || oldWall != wall) reset = true;
}

void session::handleMonitor(const Msg& m) {
  auto& desk = a->opts.Desktop;
  base::Result<std::vector<protocol::Monitor>> mons =
      desk ? desk->Monitors() : base::Result<std::vector<protocol::Monitor>>(base::Fail(base::ErrNotSupported()));
  Msg hello;
  {
    std::lock_guard lk(monMu);
    if (mons) {
      monitors = *mons;
      // An index outside the new list leaves the selection alone: with two monitors, 2 is ignored.
      if (m.I >= 0 && m.I < static_cast<int64_t>(monitors.size())) monitor = m.I;
    }
    hello.Monitors = monitors;
  }
  reset = true;
  if (!mons) return;
  hello.T = "hello";
  hello.I = m.I;
  hello.Hostname = a->opts.Hostname;
  hello.User = desk->UserName();
  hello.Mode = a->opts.Mode;
  hello.Version = a->opts.Version;
  (void)sendJSON(hello);
}

}  // namespace quillowmar::client
