// The screen loop: capture, encode and send frames paced by the viewer's
// acknowledgements, the viewer's stream requests, and the lock-screen notices.
#include <poll.h>

#include "agent/client/session/session.hpp"
#include "agent/client/video/video.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "internal/protocol/frames.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

using protocol::Msg;

namespace {

constexpr base::Duration kWake = base::milliseconds(10);
// While the frames in flight hold the next one, the loop looks at least this
// often (time-outs, the data channel's liveness) besides every message.
constexpr base::Duration kAckWait = base::milliseconds(100);
// An acknowledgement is a short text ({"t":"fa","seq":4294967295} and room
// for spaces).
constexpr size_t kMaxAckSize = 128;
constexpr int kCaptureFailureNotice = 20;
constexpr base::Duration kLockScreenPoll = base::seconds(1);
// A desktop's change reports are checked against a compare of the whole
// picture at least this often (the encoder adds one every
// screen::kFullCompareEvery hinted frames).
constexpr base::Duration kFullCompareAfter = base::seconds(2);
// The video bit rate starts from two bits per pixel of a frame, kept within
// these bounds, and follows the controller's level and the viewer's quality.
constexpr int64_t kMinVideoBase = 800000;
constexpr int64_t kMaxVideoBase = 10000000;
// A viewer that draws video only where it changed gets tiles for what video
// drew once no video picture was needed for this long.
constexpr base::Duration kVideoTopOffAfter = base::milliseconds(250);
// For such a viewer a change of less than this share of the picture's
// tiles goes as tiles, not as a video picture.
constexpr size_t kVideoMinShare = 16;

int64_t videoBaseBitrate(const platform::Image& img) {
  return std::clamp<int64_t>(2 * static_cast<int64_t>(img.Width) * img.Height, kMinVideoBase, kMaxVideoBase);
}

// The flags of session::decodes.
constexpr uint32_t kExactRects = 1;
constexpr uint32_t kDeflateStream = 2;
constexpr uint32_t kScrollCopy = 4;
constexpr uint32_t kVideoArea = 8;

screen::Extensions extensionsOf(uint32_t flags) {
  screen::Extensions e;
  e.ExactRects = (flags & kExactRects) != 0;
  e.DeflateStream = (flags & kDeflateStream) != 0;
  e.ScrollCopy = (flags & kScrollCopy) != 0;
  // A viewer that announces anything is one of ours: it gets the settled
  // picture lossless (nothing new to decode).
  e.Settle = flags != 0;
  return e;
}

// What the screen loop waits for before it looks again.
enum class pause { kTime, kMessage, kChange };

// waitReadable waits until fd is readable or d has passed.
void waitReadable(int fd, base::Duration d) {
  pollfd p{fd, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(999)).count();
  (void)::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
}

struct streamState {
  std::string codec;
  int quality = 0;
  base::Duration interval{0};
  int64_t kbps = 0, width = 0, height = 0;
};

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
  m.T = protocol::msg::kStream.name;
  m.Codec = s.codec;
  m.Q = s.quality;
  m.FPS = screen::FramesPerSecond(s.interval);
  m.Kbps = s.kbps;
  m.W = s.width;
  m.H = s.height;
  return m;
}

// hintFor turns a desktop's change report into the encoder's hint. It only
// holds against the picture the encoder saw last (the capture numbered
// encoded): another session's captures in between, or a capture that was not
// encoded, leave it unknown.
screen::ChangeHint hintFor(const platform::ChangedCapture& c, uint64_t encoded) {
  screen::ChangeHint h;
  if (c.Since == 0 || c.Since != encoded) return h;
  if (c.What == platform::ChangedCapture::Change::Unchanged) {
    h.What = screen::ChangeHint::Kind::Unchanged;
  } else if (c.What == platform::ChangedCapture::Change::Rects) {
    h.What = screen::ChangeHint::Kind::Rects;
    for (const auto& r : c.Rects) h.Rects.push_back(screen::MakeRect(r.X, r.Y, r.X + r.W, r.Y + r.H));
  }
  return h;
}

}  // namespace

base::Result<std::shared_ptr<const platform::Image>> session::capture(int index) {
  auto& desk = env.desktop;
  if (!desk) return base::Fail(base::ErrNotSupported());
  if (auto* d = dynamic_cast<platform::DisplayCapturer*>(desk.get())) {
    return d->CaptureDisplay(index, platform::DisplayOptions{showCursor.load(), showWall.load()});
  }
  return desk->Capture(index);
}

bool session::videoOK() const {
  if (!env.videoEncoders && !platform::VideoEncoderAvailable()) return false;
  // The guard's folder is read for crash markers once per session (for the
  // hello); later requests look up the switch-off file by its name only, so
  // a "codec" never waits for a folder listing.
  if (guardScanned.exchange(true)) return !guard.switchedOff();
  return guard.usable();
}

void session::captureLoop() {
  auto clock = ctx->clock();
  screen::Encoder enc(screen::ClampQuality(quality.load()), env.shared->encoders);
  framePacer pacer;
  videoPipe pipe(guard, env.shared->encoders, clock, env.videoEncoders);
  std::optional<streamState> last;
  int failures = 0;
  // Change reports are used unless the desktop composes the picture for the
  // session's display options.
  auto* reporter = dynamic_cast<platform::DisplayCapturer*>(env.desktop.get())
                       ? nullptr
                       : dynamic_cast<platform::ChangeReporter*>(env.desktop.get());
  uint64_t encoded = 0;  // the desktop's number of the picture encoded last
  uint64_t seen = 0;     // the desktop's number of this loop's last capture
  base::MonoTime fullAt{};
  base::MonoTime videoAt{};  // the last video picture sent
  bool tilesSynced = false;  // the tile encoder saw every change since its last Encode (video)

  auto resync = [&] {
    enc.Reset();
    pacer.Reset();
    pipe.requestKey();
    pipe.conv.Reset();
  };

  // With a desktop that reports its changes the loop waits for what can
  // let it go on: the start time of the next frame, an acknowledgement (any
  // message of the session) while the frames in flight hold the next one, or
  // a change of the picture (or news) once a capture found nothing new.
  // Without one it looks again every kWake.
  auto woken = ctx->OnDone([this] { streamWake.Wake(); });
  pause how = pause::kTime;
  // A frame that waits only for its start time starts at that time, not at
  // the wake-up after it (33 ms frames would run at 40 ms otherwise).
  base::Duration nap = kWake;
  bool canWait = reporter != nullptr && streamWake.Valid();
  for (;;) {
    if (how == pause::kChange && canWait) {
      auto left = kFullCompareAfter - (clock->Mono() - fullAt);
      if (auto t = pacer.TimeToTimeout(clock->Mono())) left = std::min(left, *t);
      if (!reporter->WaitForChange(streamWake.Fd(), std::max(left, base::Duration{0}), seen)) {
        canWait = false;  // this desktop cannot wait: poll
        how = pause::kTime;
        nap = kWake;
        continue;
      }
      streamWake.Drain();
      if (ctx->Done()) break;
    } else if (how == pause::kMessage && canWait) {
      waitReadable(streamWake.Fd(), nap);
      streamWake.Drain();
      if (ctx->Done()) break;
    } else if (nap <= base::Duration{0}) {
      if (ctx->Done()) break;
    } else if (!base::Sleep(ctx, nap)) {
      break;
    }
    how = pause::kTime;
    nap = kWake;
    if (reset.exchange(false)) resync();
    if (auto ack = lastAck()) pacer.Acknowledge(*ack);

    auto now = clock->Mono();
    if (auto oldest = pacer.OldestSent()) checkChannel(*oldest);
    if (auto late = pacer.TimedOut(now)) {
      env.log->Printf("screen frame %d acknowledgement timed out; resynchronizing", late->seq);
      resync();
    }
    if (!pacer.Ready(now)) {
      if (auto d = pacer.TimeToStart(now)) {
        nap = canWait ? *d : std::min(*d, kWake);
      } else if (canWait) {
        how = pause::kMessage;
        nap = kAckWait;
        if (auto t = pacer.TimeToTimeout(now)) nap = std::min(nap, *t);
      }
      continue;
    }

    int q0 = screen::ClampQuality(quality.load());
    auto pace = pacer.Start(now);
    int q = std::min(pace.MaxQuality, q0);
    enc.Quality = q;
    enc.Still = false;
    const uint32_t flags = decodes.load();
    enc.Ext = extensionsOf(flags);
    // A viewer that draws video pictures only where they changed gets the
    // still picture from tiles: no pictures encoded again to settle.
    const bool area = (flags & kVideoArea) != 0;
    pipe.settleFrames = area ? 0 : kVideoSettleFrames;
    const auto unsettled = [&] { return enc.Forced() || enc.LossyCount() > 0 || enc.Settling(); };

    int64_t index;
    {
      std::lock_guard lk(monMu);
      index = monitor;
    }
    bool video = videoWanted.load();
    // Back on tiles, the encoder goes, and with it the crash marker it holds.
    if (!video && pipe.enc) pipe.close();

    base::Result<std::vector<std::string>> tiles = std::vector<std::string>{};
    base::Result<std::optional<videoFrame>> vframe = std::optional<videoFrame>{};
    std::string areaFrame;  // where the video picture is drawn (area)
    int64_t kbps = 0, vw = 0, vh = 0;
    bool captured = false;
    std::string captureError;
    bool unchanged = false;  // the desktop reported no change since the picture encoded last
    {
      std::lock_guard lk(env.shared->captureMu);
      screen::ChangeHint hint;
      uint64_t serial = 0;
      unchanged = false;
      base::Result<std::shared_ptr<const platform::Image>> pic = base::Fail(base::ErrNotSupported());
      if (reporter) {
        auto c = reporter->CaptureChanges(static_cast<int>(index));
        if (c) {
          serial = c->Serial;
          seen = serial;
          hint = hintFor(*c, encoded);
          pic = std::move(c->Pic);
        } else {
          pic = base::Fail(c.error());
        }
      } else {
        pic = capture(static_cast<int>(index));
      }
      encoded = 0;
      if (!pic && failures == 0) captureError = pic.error().Message();
      if (pic) {
        captured = true;
        if (video) {
          const platform::Image& img = **pic;
          kbps = pacer.Controller().VideoBitrate(videoBaseBitrate(img), q0) / 1000;
          vw = img.Width & ~1;
          vh = img.Height & ~1;
          // The converter compares the whole picture: a full compare, and
          // the wait for a change may last until the next one is due.
          fullAt = now;
          const screen::Picture pv = screen::View(img);
          const size_t pictureTiles = static_cast<size_t>((img.Width + screen::kTileSize - 1) / screen::kTileSize) *
                                      static_cast<size_t>((img.Height + screen::kTileSize - 1) / screen::kTileSize);
          pipe.minTiles = area ? pictureTiles / kVideoMinShare : 0;
          // A scroll goes as a copy and the rows it does not bring, when the
          // tile encoder saw everything before.
          pipe.leave = [&] { return area && tilesSynced && enc.Scrolls(pv); };
          vframe = pipe.encode(pv, kbps * 1000);
          pipe.leave = nullptr;
          if (area && vframe && *vframe) {
            // The picture is drawn where it changed; there the viewer's
            // picture is lossy until tiles settle it.
            const auto rects = videoArea(pipe.conv, pv.Bounds, (*vframe)->key);
            for (const auto& r : rects) {
              const int x = pv.Bounds.Min.X + r.X, y = pv.Bounds.Min.Y + r.Y;
              enc.MarkLossy(screen::MakeRect(x, y, x + r.W, y + r.H), pv.Bounds);
            }
            areaFrame = protocol::EncodeVideoArea(rects);
            tilesSynced = false;
          } else if (area && vframe && pipe.skipped) {
            // A small change or a scroll: tiles, compared where the
            // converter found it when the tile encoder saw everything before.
            screen::ChangeHint small;
            if (tilesSynced) {
              small.What = screen::ChangeHint::Kind::Rects;
              for (int t : pipe.conv.Dirty()) small.Rects.push_back(pipe.conv.section(t));
            }
            tiles = enc.Encode(pv, small, reporter ? std::shared_ptr<const void>(*pic) : nullptr);
            tilesSynced = true;
          } else if (area && vframe && unsettled() && now - videoAt >= kVideoTopOffAfter) {
            // Still: tiles refine and settle what video drew.
            enc.Still = true;
            tiles = enc.Encode(pv, screen::ChangeHint{}, reporter ? std::shared_ptr<const void>(*pic) : nullptr);
            tilesSynced = true;
          }
        } else {
          if (now - fullAt >= kFullCompareAfter) hint = screen::ChangeHint{};
          unchanged = hint.What == screen::ChangeHint::Kind::Unchanged;
          if (hint.What == screen::ChangeHint::Kind::Unknown) fullAt = now;
          // A desktop that reports changes keeps a picture it handed out
          // as it was: the encoder may hold on to it instead of copying.
          tiles = enc.Encode(screen::View(**pic), hint, reporter ? std::shared_ptr<const void>(*pic) : nullptr);
          if (tiles) encoded = serial;
        }
      }
    }
    if (!captured) {
      // The first failure of a run says why; the user hears of it once it
      // lasts.
      if (failures == 0) env.log->Printf("screen capture failed: %v", captureError);
      if (++failures == kCaptureFailureNotice) notice("Bildschirmaufnahme derzeit nicht möglich (gesperrter Desktop?).");
      continue;
    }
    if (video && !vframe) {
      env.log->Printf("H.264 encoder failed, using image tiles: %v", vframe.error());
      videoWanted = false;
      pipe.close();
      enc.Reset();
      notice("Videoübertragung ist auf diesem Gerät nicht verfügbar – es werden Einzelbilder übertragen.");
      streamState st{"tiles", q, pace.Interval};
      reply(streamMsg(st));
      last = st;
      failures = 0;
      continue;
    }
    if (!tiles) {
      env.log->Printf("encode screen frame: %v", tiles.error());
      enc.Reset();
      failures = 0;
      continue;
    }

    streamState st = video ? streamState{"h264", q, pace.Interval, kbps, vw, vh} : streamState{"tiles", q, pace.Interval};
    if (!last || !similar(st, *last)) {
      if (!sendJSON(streamMsg(st))) return;
      last = st;
    }
    auto sentAt = clock->Mono();
    // sendTiles sends the tiles as one frame; false: the session is over.
    auto sendTiles = [&] {
      uint32_t seq = ++sentSeq;
      int64_t bytes = protocol::kFrameEndSize;
      for (const auto& t : *tiles) bytes += static_cast<int64_t>(t.size());
      tiles->push_back(protocol::EncodeFrameEnd(seq));
      if (!chan.sendAll(ctx, std::move(*tiles))) return false;
      pacer.Sent(seq, bytes, sentAt);
      failures = 0;
      return true;
    };
    if (video && !*vframe && !tiles->empty()) {
      if (!sendTiles()) return;
      continue;
    }
    if (video) {
      if (!*vframe) {
        // Nothing changed and the encoder has settled: like tiles, wait for
        // the next change, which may go out as soon as it comes (tiles
        // still to settle need the encoder again, change or not).
        failures = 0;
        if (area && unsettled()) continue;
        if (canWait) {
          how = pause::kChange;
          pacer.Unused();
        }
        continue;
      }
      uint32_t seq = ++sentSeq;
      int64_t bytes = 0;
      auto fragments = videoFragments(seq, **vframe);
      if (!areaFrame.empty()) fragments.insert(fragments.begin(), std::move(areaFrame));
      for (const auto& f : fragments) bytes += static_cast<int64_t>(f.size());
      if (!chan.sendAll(ctx, std::move(fragments))) return;
      pacer.Sent(seq, bytes, sentAt);
      videoAt = sentAt;
      failures = 0;
      continue;
    }
    if (tiles->empty()) {
      failures = 0;
      // The capture took the desktop's change reports: the next one comes
      // with the next change, and may go out as soon as it comes (a key
      // typed wakes the loop before the application has drawn it).
      if (canWait) pacer.Unused();
      // Tiles waiting to settle need the encoder again, change or not.
      if (enc.Settling()) continue;
      if (canWait || (unchanged && !pacer.OldestSent())) how = pause::kChange;
      continue;
    }
    if (!sendTiles()) return;
    if (canWait) nap = base::Duration{0};  // the gate says how long the next frame waits
  }
}

// checkChannel closes the peer connection of a data channel that the
// viewer has gone silent on, for real: the viewer sees its channel close and
// falls back to the WebSocket too, and may offer afresh.
void session::checkChannel(base::MonoTime oldestSent) {
  if (!chan.Silent(oldestSent)) return;
  env.log->Printf("webrtc: data channel silent for %v; closing the peer connection", "10s");
  dropPeer(0);
}

void session::lockScreenLoop() {
  auto* detector = dynamic_cast<platform::LockScreenDetector*>(env.desktop.get());
  if (!detector || !env.hostMode()) return;
  bool visible = false;
  while (base::Sleep(ctx, kLockScreenPoll)) {
    bool now = detector->LockScreenVisible();
    if (now == visible) continue;
    visible = now;
    Msg m;
    m.T = protocol::msg::kLockScreen.name;
    m.D = now;
    reply(m);
  }
}

void session::handleFrameAck(const Msg& m) {
  if (m.Seq == 0 || m.Seq > sentSeq.load()) return;
  struct frameAck fresh{m.Seq, ctx->clock()->Mono()};
  std::lock_guard lk(ackMu);
  if (!frameAck || frameAck->seq < m.Seq) frameAck = fresh;
}

bool session::takeFrameAck(bool text, std::string_view data) {
  // Acknowledgements come with every frame: they skip the session's task
  // (two hand-offs) and wake the screen loop directly. Anything else, or
  // anything that only looks like one, takes the usual way.
  if (!text || data.size() > kMaxAckSize || data.find(R"("fa")") == std::string_view::npos) return false;
  auto m = protocol::DecodeMsg(data);
  if (!m || m->T != protocol::msg::kFrameAck.name) return false;
  handleFrameAck(*m);
  streamWake.Wake();
  return true;
}

void session::handleQuality(const Msg& m) {
  int q = screen::ClampQuality(static_cast<int>(std::clamp<int64_t>(m.Q, INT32_MIN, INT32_MAX)));
  int old = quality.exchange(q);
  if (m.D || q == old) reset = true;
}

void session::handleCodec(const Msg& m) {
  bool h264 = m.Codec == "h264";
  videoWanted = h264 && videoOK();
  if (h264 && !videoOK()) {
    Msg r;
    r.T = protocol::msg::kStream.name;
    r.Codec = "tiles";
    reply(r);
  }
  reset = true;
}

void session::handleDisplay(const Msg& m) {
  auto get = [&](const char* k) {
    auto it = m.Caps.find(k);
    return it != m.Caps.end() && it->second;
  };
  bool cursor = get("cursor"), wall = get("wallpaper");
  bool oldCursor = showCursor.exchange(cursor);
  bool oldWall = showWall.exchange(wall);
  if (oldWall != wall) {
    if (auto* d = dynamic_cast<platform::DisplayCapturer*>(env.desktop.get())) {
      d->SetSessionDisplay(req.SessionID, platform::DisplayOptions{cursor, wall});
    }
  }
  if (oldCursor != cursor || oldWall != wall) reset = true;
}

void session::handleDecode(const Msg& m) {
  auto get = [&](std::string_view k) {
    auto it = m.Caps.find(std::string(k));
    return it != m.Caps.end() && it->second;
  };
  uint32_t flags = (get(protocol::msg::kDecodeExactRects) ? kExactRects : 0) |
                   (get(protocol::msg::kDecodeStream) ? kDeflateStream : 0) |
                   (get(protocol::msg::kDecodeCopy) ? kScrollCopy : 0) |
                   (get(protocol::msg::kDecodeVideoArea) ? kVideoArea : 0);
  // The next frame is a whole one in the stream the viewer asked for.
  if (decodes.exchange(flags) != flags) reset = true;
}

void session::handleMonitor(const Msg& m) {
  auto& desk = env.desktop;
  base::Result<std::vector<protocol::Monitor>> mons =
      desk ? desk->Monitors() : base::Result<std::vector<protocol::Monitor>>(base::Fail(base::ErrNotSupported()));
  Msg hello;
  {
    std::lock_guard lk(monMu);
    if (mons) {
      monitors = *mons;
      if (m.I >= 0 && m.I < static_cast<int64_t>(monitors.size())) monitor = m.I;
    }
    hello.Monitors = monitors;
  }
  reset = true;
  if (!mons) return;
  hello.T = protocol::msg::kHello.name;
  hello.I = m.I;
  hello.Hostname = env.hostname;
  hello.User = desk->UserName();
  hello.Mode = env.mode;
  hello.Version = env.version;
  reply(hello);
}

}  // namespace quillowmar::client
