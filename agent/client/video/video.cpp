/*
 * Turns captured pictures into Annex-B frames and prepares them for sending. Each encode call
 * converts the picture, reuses or replaces the encoder, decides whether output is needed, adjusts
 * the bit rate and then encodes, starting over if the encoder asks for a restart. The crash guard
 * is armed before an encoder is created and released once it has proved stable or is closed.
 * videoArea reads the converter's latest changes, so it belongs between one encode and the next.
 * videoFragments then splits the result into protocol frames.
 */
#include "agent/client/video/video.hpp"

#include "internal/protocol/frames.hpp"

namespace quillowmar::client {

videoPipe::videoPipe(videoGuard g, std::shared_ptr<screen::WorkerPool> pool, std::shared_ptr<base::Clock> clk,
                     videoEncoderFactory mk)
    : guard(std::move(g)), conv(std::move(pool)), clock(clk ? std::move(clk) : base::Clock::Real()), make(std::move(mk)) {
  if (!make) make = platform::NewVideoEncoder;
}

// May be called repeatedly, since each part is cleared once handled. The guard stays armed while
// the encoder is being closed.
void videoPipe::close() {
  if (enc) {
    (void)enc->Close();
    enc.reset();
  }
  if (disarm) {
    disarm();
    disarm = nullptr;
  }
}

base::Result<std::optional<videoFrame>> videoPipe::encode(const screen::Picture& pic, int64_t bps) {
  for (;;) {
    // 1. Convert.
    auto f = conv.Update(pic);
    if (f.Data.empty()) return base::Fail(base::Error("screen too small for video"));

    // 2. An encoder of this size, else a new one.
    bool work = true;
    skipped = false;
    if (enc && w == f.W && h == f.H) {
      work = f.Changed;
      if (work && !needKey && (conv.Dirty().size() < minTiles || (leave && leave()))) {
        // The encoder and its settle count stay untouched, and skipped tells this apart from a
        // picture that needs nothing.
        skipped = true;
        return std::optional<videoFrame>{};
      }
    } else {
      close();
      // Armed before the factory runs, so that creating the encoder is covered too. An empty
      // directory means no guard.
      if (!guard.dir.empty()) disarm = guard.arm();
      auto made = make(f.W, f.H, kVideoFPS, bps);
      if (!made) {
        close();
        return base::Fail(made.error());
      }
      enc = std::move(*made);
      w = f.W;
      h = f.H;
      bitrate = bps;
      started = clock->Mono();
      needKey = false;
      fresh = true;
      encoded = 0;
    }

    // 3. Work to do, a key frame asked for, or still settling.
    if (work) {
      // With settleFrames at 8, a change is followed by up to eight more encodes of the unchanged
      // picture; the ninth returns none unless a key frame is wanted.
      settle = settleFrames;
    } else if (!needKey && settle <= 0) {
      return std::optional<videoFrame>{};
    } else if (settle > 0) {
      settle--;
    }

    // 4. The bit rate follows changes beyond a seventh.
    const int64_t diff = bps > bitrate ? bps - bitrate : bitrate - bps;
    // At 7000 a difference of 1000 is tolerated and 1001 is not. A refused change leaves bitrate
    // as it was, so the next picture tries again.
    if (diff > bitrate / 7 && enc->SetBitrate(bps)) bitrate = bps;

    // 5., 6. Encode; an encoder that must be made afresh is, up to three
    // times in a row.
    auto out = enc->Encode(f.Data, needKey && !fresh, clock->Mono() - started);
    if (!out) {
      if (platform::IsVideoRestart(out.error()) && restarts < kVideoMaxRestarts) {
        // Closing makes the next pass build a new encoder from the same picture. Any successful
        // Encode clears the count, even one without output.
        restarts++;
        close();
        continue;
      }
      return base::Fail(out.error());
    }

    // 7.–10.
    needKey = false;
    fresh = false;
    restarts = 0;
    if (out->empty()) return std::optional<videoFrame>{};
    if (++encoded == kVideoStableOutputs && disarm) {
      disarm();
      disarm = nullptr;
    }
    const nalScan s = scanNALs(*out);
    // A key frame without its SPS gets the encoder's header in front, so a decoder can start
    // there.
    if (s.idr && !s.sps) {
      std::string header = enc->Header();
      if (!header.empty()) out->insert(0, header);
    }
    return std::optional<videoFrame>{videoFrame{std::move(*out), s.idr}};
  }
}

nalScan scanNALs(std::string_view b) {
  nalScan s;
  size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      i++;
      continue;
    }
    if (i + 3 < b.size()) {
      // The low five bits hold the type: 0x65 gives 5 and 0x67 gives 7. Four-byte start codes are
      // found too, from their second byte.
      const int type = static_cast<uint8_t>(b[i + 3]) & 0x1f;
      if (type == 5) s.idr = true;
      if (type == 7) s.sps = true;
    }
    i += 3;
  }
  return s;
}

std::vector<protocol::AreaRect> videoArea(const screen::Converter& conv, screen::Rect picture, bool whole) {
  const auto at = [&](screen::Rect r) {
    return protocol::AreaRect{r.Min.X - picture.Min.X, r.Min.Y - picture.Min.Y, r.Dx(), r.Dy()};
  };
  if (whole) return {at(picture)};
  std::vector<int> tiles = conv.Dirty();
  // Joining looks only at the previous run, so tiles must come row by row from left to right.
  std::sort(tiles.begin(), tiles.end());
  // Runs of one row, then runs below an equal run grow it.
  std::vector<screen::Rect> runs;
  for (int t : tiles) {
    const screen::Rect s = conv.section(t);
    if (!runs.empty() && runs.back().Min.Y == s.Min.Y && runs.back().Max.X == s.Min.X) {
      runs.back().Max.X = s.Max.X;
    } else {
      runs.push_back(s);
    }
  }
  std::vector<screen::Rect> rects;
  size_t open = 0;  // rects[open…] end at the row above
  for (size_t i = 0; i < runs.size();) {
    const int y = runs[i].Min.Y;
    const size_t rowStart = rects.size();
    for (; i < runs.size() && runs[i].Min.Y == y; i++) {
      const screen::Rect& r = runs[i];
      // Only rectangles from before this row are searched, and both edges must match: a run from 0
      // to 64 extends one above from 0 to 64, but not one from 0 to 128.
      auto grown = std::find_if(rects.begin() + static_cast<ptrdiff_t>(open), rects.begin() + static_cast<ptrdiff_t>(rowStart),
                                [&](const screen::Rect& o) { return o.Max.Y == y && o.Min.X == r.Min.X && o.Max.X == r.Max.X; });
      if (grown != rects.begin() + static_cast<ptrdiff_t>(rowStart)) {
        grown->Max.Y = r.Max.Y;
      } else {
        rects.push_back(r);
      }
    }
    // What did not grow into this row is closed.
    std::stable_partition(rects.begin() + static_cast<ptrdiff_t>(open), rects.end(),
                          [&](const screen::Rect& o) { return o.Max.Y <= y; });
    while (open < rects.size() && rects[open].Max.Y <= y) open++;
  }
  std::vector<protocol::AreaRect> out;
  if (rects.size() > protocol::kMaxVideoAreaRects) {
    screen::Rect box = rects[0];
    for (const auto& r : rects) {
      box = screen::MakeRect(std::min(box.Min.X, r.Min.X), std::min(box.Min.Y, r.Min.Y), std::max(box.Max.X, r.Max.X),
                             std::max(box.Max.Y, r.Max.Y));
    }
    out.push_back(at(box));
    return out;
  }
  for (const auto& r : rects) out.push_back(at(r));
  return out;
}

std::vector<std::string> videoFragments(uint32_t seq, const videoFrame& frame) {
  std::vector<std::string> out;
  std::string_view rest = frame.data;
  // Runs at least once, so empty data still yields a fragment marked last. With the limit of
  // 61434, 100000 bytes become 61434 and 38566.
  do {
    const std::string_view piece = rest.substr(0, protocol::kMaxVideoFragmentData);
    rest.remove_prefix(piece.size());
    out.push_back(protocol::EncodeVideoFragment(seq, frame.key, rest.empty(), piece));
  } while (!rest.empty());
  return out;
}

}  // namespace quillowmar::client
