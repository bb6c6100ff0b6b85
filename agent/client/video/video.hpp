// videoPipe feeds captured pictures through the NV12 converter into a
// platform video encoder: it decides whether a frame needs encoding at all,
// asks for key frames, follows the bit rate, makes a failing encoder afresh
// and arms the crash guard while an encoder is new. videoFragments cuts an
// encoded access unit into video-fragment frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client/video/video_guard.hpp"
#include "agent/internal/platform/video.hpp"
#include "agent/internal/screen/picture.hpp"
#include "agent/internal/screen/yuv.hpp"
#include "internal/protocol/frames.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::client {

// A picture that stopped changing is encoded this many more times, so the
// encoder's quality catches up with it.
inline constexpr int kVideoSettleFrames = 8;
// An encoder that has produced this many outputs is taken to be stable.
inline constexpr int kVideoStableOutputs = 60;
inline constexpr int kVideoMaxRestarts = 3;
inline constexpr int kVideoFPS = 30;

using videoEncoderFactory = platform::VideoEncoderFactory;

struct videoFrame {
  std::string data;  // Annex-B
  bool key = false;  // holds an IDR picture
};

// One per screen loop, used by its task only.
struct videoPipe {
  // make: none means the platform's NewVideoEncoder.
  videoPipe(videoGuard guard, std::shared_ptr<screen::WorkerPool> pool, std::shared_ptr<base::Clock> clock,
            videoEncoderFactory make = nullptr);
  ~videoPipe() { close(); }
  videoPipe(const videoPipe&) = delete;
  videoPipe& operator=(const videoPipe&) = delete;

  // encode returns the frame for this picture, or none when nothing needs
  // sending.
  base::Result<std::optional<videoFrame>> encode(const screen::Picture& pic, int64_t bitsPerSecond);
  void requestKey() { needKey = true; }
  // close closes and forgets the encoder and disarms the guard.
  void close();

  videoGuard guard;
  screen::Converter conv;
  std::unique_ptr<platform::VideoEncoder> enc;
  int w = 0, h = 0;
  int64_t bitrate = 0;
  base::MonoTime started{};
  std::function<void()> disarm;
  int encoded = 0;
  bool needKey = false;
  bool fresh = false;
  int settle = 0;
  int restarts = 0;
  // Pictures encoded again once nothing changes (none when the viewer's
  // picture settles from tiles instead).
  int settleFrames = kVideoSettleFrames;
  // A change of fewer converted tiles than this is not encoded: encode
  // returns none and sets skipped (the caller sends it otherwise). Key
  // frames and a new encoder's first picture are always encoded.
  size_t minTiles = 0;
  // A larger change is left to the caller too when this says so.
  std::function<bool()> leave;
  bool skipped = false;

 private:
  std::shared_ptr<base::Clock> clock;
  videoEncoderFactory make;
};

// scanNALs reports whether an Annex-B stream holds an IDR picture and an
// SPS, by the type of every NAL unit behind a 00 00 01 start code.
struct nalScan {
  bool idr = false;
  bool sps = false;
};
nalScan scanNALs(std::string_view data);

// videoArea lists the rectangles the converter's last update changed (the
// whole picture when whole), tiles next to each other in a row joined and
// equal runs of the rows below joined to them; at most
// protocol::kMaxVideoAreaRects, else their bounding box.
std::vector<protocol::AreaRect> videoArea(const screen::Converter& conv, screen::Rect picture, bool whole);

// videoFragments cuts frame into video-fragment frames of at most 61434
// data bytes each; the last carries the last-fragment flag.
std::vector<std::string> videoFragments(uint32_t seq, const videoFrame& frame);

}  // namespace quillowmar::client
