#include "agent/internal/screen/encoder.hpp"


#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/internal/screen/adaptive.hpp"
#include "internal/base/format.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::screen {

namespace {


int ceilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

Encoder::Encoder(int quality, std::shared_ptr<WorkerPool> pool)
    : Quality(quality), Processors(AvailableProcessors()), threads(std::move(pool)) {}

Encoder::~Encoder() = default;

std::unique_ptr<Encoder> NewEncoder(int quality) { return std::make_unique<Encoder>(quality); }

void Encoder::MarkLossy(Rect r, Rect picture) {
  if (!havePrev || picture != bounds || lossy.empty()) return;
  r = MakeRect(std::max(r.Min.X, bounds.Min.X), std::max(r.Min.Y, bounds.Min.Y), std::min(r.Max.X, bounds.Max.X),
               std::min(r.Max.Y, bounds.Max.Y));
  if (r.Empty()) return;
  forEachSection(r, [&](int t) {
    lossy[static_cast<size_t>(t)] = 1;
    unsettled[static_cast<size_t>(t)] = 1;
  });
}

bool Encoder::Scrolls(const Picture& pic) {
  if (!Ext.ScrollCopy || Forced() || pic.Bounds != bounds || pic.Pix == nullptr) return false;
  std::fill(dirty.begin(), dirty.end(), 0);
  markChanged(pic, nullptr);
  const auto d = std::count(dirty.begin(), dirty.end(), 1);
  scroll sc;
  if (d < static_cast<ptrdiff_t>(kScrollMinTiles) || !findScroll(pic, sc)) return false;
  ptrdiff_t covered = 0;
  forEachSection(MakeRect(sc.X0, sc.Y0, sc.X1, sc.Y1), [&](int t) { covered += dirty[static_cast<size_t>(t)]; });
  return 2 * covered >= d;
}

int Encoder::LossyCount() const { return static_cast<int>(std::count(lossy.begin(), lossy.end(), 1)); }

int Encoder::UnsettledCount() const {
  return static_cast<int>(std::count(unsettled.begin(), unsettled.end(), 1));
}

bool Encoder::Settling() const {
  if (!Ext.Settle) return false;
  for (size_t i = 0; i < unsettled.size(); i++) {
    if (unsettled[i] && !lossy[i] && age[i] < kSettleFrames) return true;
  }
  return false;
}

Rect Encoder::section(int i) const {
  const int x = bounds.Min.X + (i % cols) * kTileSize;
  const int y = bounds.Min.Y + (i / cols) * kTileSize;
  return MakeRect(x, y, std::min(bounds.Max.X, x + kTileSize), std::min(bounds.Max.Y, y + kTileSize));
}

bool Encoder::changed(const Picture& old, const Picture& now, Rect r) {
  const size_t n = static_cast<size_t>(r.Dx()) * 4;
  for (int y = r.Min.Y; y < r.Max.Y; y++) {
    if (std::memcmp(old.At(r.Min.X, y), now.At(r.Min.X, y), n) != 0) return true;
  }
  return false;
}

// markChanged sets dirty for every candidate tile that differs from prev. It
// gives the same answer as changed() per tile, but walks both pictures row by
// row in wide blocks: a band of tiles that is equal as a whole costs one
// comparison, within a band each row of a run of neighbouring candidates is
// one comparison, and a tile is left out of the rows below once it differs.
void Encoder::markChanged(const Picture& pic, const uint8_t* candidates) {
  const Picture old = prevView();
  const int w = bounds.Dx();
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  const bool packed = pic.Stride == old.Stride && static_cast<size_t>(pic.Stride) == rowBytes;
  const size_t tileBytes = kTileSize * 4;
  for (int tr = 0; tr < rows; tr++) {
    uint8_t* d = dirty.data() + static_cast<size_t>(tr) * cols;
    const uint8_t* m = candidates ? candidates + static_cast<size_t>(tr) * cols : nullptr;
    auto collect = [&] {
      runs.clear();
      for (int c = 0; c < cols;) {
        if (d[c] || (m && !m[c])) {
          c++;
          continue;
        }
        const int c0 = c;
        while (c < cols && !d[c] && (!m || m[c])) c++;
        runs.push_back(run{c0, c});
      }
    };
    collect();
    if (runs.empty()) continue;
    const int y0 = bounds.Min.Y + tr * kTileSize;
    const int y1 = std::min(bounds.Max.Y, y0 + kTileSize);
    // With rows packed edge to edge, an unchanged band is one comparison.
    if (packed && runs.size() == 1 && runs[0].c0 == 0 && runs[0].c1 == cols &&
        std::memcmp(old.At(bounds.Min.X, y0), pic.At(bounds.Min.X, y0), rowBytes * static_cast<size_t>(y1 - y0)) == 0) {
      continue;
    }
    for (int y = y0; y < y1 && !runs.empty(); y++) {
      const uint8_t* a = old.At(bounds.Min.X, y);
      const uint8_t* b = pic.At(bounds.Min.X, y);
      bool found = false;
      for (const run& r : runs) {
        const size_t off = static_cast<size_t>(r.c0) * tileBytes;
        const size_t end = std::min(static_cast<size_t>(r.c1) * tileBytes, rowBytes);
        if (std::memcmp(a + off, b + off, end - off) == 0) continue;
        for (int c = r.c0; c < r.c1; c++) {
          const size_t o = static_cast<size_t>(c) * tileBytes;
          if (std::memcmp(a + o, b + o, std::min(tileBytes, rowBytes - o)) != 0) {
            d[c] = 1;
            found = true;
          }
        }
      }
      if (found) collect();
    }
  }
}

namespace {

// rowHash hashes n bytes (a multiple of 4) of one row.
uint64_t rowHash(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  if (i < n) {
    uint32_t v;
    std::memcpy(&v, p + i, 4);
    h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 32);
}

}  // namespace

bool Encoder::findScroll(const Picture& pic, scroll& out) {
  // The box of the dirty tiles.
  int c0 = cols, c1 = -1, r0 = rows, r1 = -1;
  for (int t = 0; t < cols * rows; t++) {
    if (!dirty[static_cast<size_t>(t)]) continue;
    c0 = std::min(c0, t % cols);
    c1 = std::max(c1, t % cols);
    r0 = std::min(r0, t / cols);
    r1 = std::max(r1, t / cols);
  }
  if (c1 < 0) return false;
  const Picture old = prevView();
  // Narrowed to the pixels that changed: columns beside a scrolling region
  // that stay put would keep its rows from matching.
  const Rect box = changedBox(old, pic,
                              MakeRect(bounds.Min.X + c0 * kTileSize, bounds.Min.Y + r0 * kTileSize,
                                       std::min(bounds.Max.X, bounds.Min.X + (c1 + 1) * kTileSize),
                                       std::min(bounds.Max.Y, bounds.Min.Y + (r1 + 1) * kTileSize)));
  const int h = box.Dy();
  if (h < 2 * kScrollMinRows) return false;
  const size_t n = static_cast<size_t>(box.Dx()) * 4;
  rowsPrev.resize(static_cast<size_t>(h));
  rowsNow.resize(static_cast<size_t>(h));
  for (int y = 0; y < h; y++) {
    rowsPrev[static_cast<size_t>(y)] = rowHash(old.At(box.Min.X, box.Min.Y + y), n);
    rowsNow[static_cast<size_t>(y)] = rowHash(pic.At(box.Min.X, box.Min.Y + y), n);
  }
  // Rows that occur once in the old picture vote for the shift that brings
  // them to where they are now (blank rows, which repeat, do not vote).
  std::vector<std::pair<uint64_t, int>> sorted(static_cast<size_t>(h));
  for (int y = 0; y < h; y++) sorted[static_cast<size_t>(y)] = {rowsPrev[static_cast<size_t>(y)], y};
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> votes(static_cast<size_t>(2 * h), 0);
  for (int y = 0; y < h; y++) {
    const uint64_t v = rowsNow[static_cast<size_t>(y)];
    if (v == rowsPrev[static_cast<size_t>(y)]) continue;  // unmoved
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(v, -1));
    if (it == sorted.end() || it->first != v) continue;
    if (std::next(it) != sorted.end() && std::next(it)->first == v) continue;  // not unique
    votes[static_cast<size_t>(it->second - y + h)]++;
  }
  int best = 0, bestVotes = 0;
  for (int i = 0; i < 2 * h; i++) {
    if (i != h && votes[static_cast<size_t>(i)] > bestVotes) {
      best = i - h;
      bestVotes = votes[static_cast<size_t>(i)];
    }
  }
  if (bestVotes < kScrollMinRows / 4) return false;
  // The rows the shift brings into place (checked byte by byte), as the
  // longest span in which they are apart by less than kScrollGap rows: a
  // pointer or a status line over the region breaks the match in a few
  // rows, which the copy then leaves to tiles (what it covers is compared
  // again after it).
  int runStart = 0, runLen = 0, runRows = 0;
  int spanStart = -1, spanEnd = 0, spanRows = 0;
  for (int y = 0; y < h; y++) {
    const int src = y + best;
    const bool same = src >= 0 && src < h && rowsNow[static_cast<size_t>(y)] == rowsPrev[static_cast<size_t>(src)] &&
                      std::memcmp(pic.At(box.Min.X, box.Min.Y + y), old.At(box.Min.X, box.Min.Y + src), n) == 0;
    if (!same) continue;
    if (spanStart < 0 || y - spanEnd >= kScrollGap) {
      spanStart = y;
      spanRows = 0;
    }
    spanEnd = y + 1;
    spanRows++;
    if (spanRows > runRows) {
      runStart = spanStart;
      runLen = spanEnd - spanStart;
      runRows = spanRows;
    }
  }
  runLen = runRows >= kScrollMinRows ? runLen : 0;
  if (runLen < kScrollMinRows) return false;
  out = scroll{box.Min.X, box.Max.X, box.Min.Y + runStart, box.Min.Y + runStart + runLen, best};
  return true;
}

void Encoder::applyScroll(const scroll& s) {
  const size_t stride = static_cast<size_t>(prevBounds.Dx()) * 4;
  const size_t n = static_cast<size_t>(s.X1 - s.X0) * 4;
  auto row = [&](int y) {
    return prev.data() + static_cast<size_t>(y - prevBounds.Min.Y) * stride + static_cast<size_t>(s.X0 - prevBounds.Min.X) * 4;
  };
  if (s.Dy > 0) {
    for (int y = s.Y0; y < s.Y1; y++) std::memmove(row(y), row(y + s.Dy), n);
  } else {
    for (int y = s.Y1 - 1; y >= s.Y0; y--) std::memmove(row(y), row(y + s.Dy), n);
  }
  // A destination tile takes the marks of the tiles its rows came from.
  const int c0 = (s.X0 - bounds.Min.X) / kTileSize, c1 = (s.X1 - 1 - bounds.Min.X) / kTileSize;
  const int t0 = (s.Y0 - bounds.Min.Y) / kTileSize, t1 = (s.Y1 - 1 - bounds.Min.Y) / kTileSize;
  std::vector<uint8_t> l(lossy), u(unsettled);
  for (int tr = t0; tr <= t1; tr++) {
    const int ya = std::max(s.Y0, bounds.Min.Y + tr * kTileSize) + s.Dy - bounds.Min.Y;
    const int yb = std::min(s.Y1, bounds.Min.Y + (tr + 1) * kTileSize) - 1 + s.Dy - bounds.Min.Y;
    for (int c = c0; c <= c1; c++) {
      uint8_t ml = 0, mu = 0;
      for (int sr = ya / kTileSize; sr <= yb / kTileSize; sr++) {
        ml |= l[static_cast<size_t>(sr * cols + c)];
        mu |= u[static_cast<size_t>(sr * cols + c)];
      }
      const size_t t = static_cast<size_t>(tr * cols + c);
      lossy[t] |= ml;
      unsettled[t] |= mu;
    }
  }
}

void Encoder::cover(const std::vector<uint8_t>& mask, std::vector<Rect>& out) {
  auto emit = [&](const span& s) {
    out.push_back(MakeRect(bounds.Min.X + s.x0 * kTileSize, bounds.Min.Y + s.y0 * kTileSize,
                           std::min(bounds.Max.X, bounds.Min.X + s.x1 * kTileSize),
                           std::min(bounds.Max.Y, bounds.Min.Y + s.y1 * kTileSize)));
  };
  open.clear();
  for (int r = 0; r < rows; r++) {
    next.clear();
    const uint8_t* m = mask.data() + static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols;) {
      if (!m[c]) {
        c++;
        continue;
      }
      const int g = c;
      int h = g;
      while (h < cols && m[h] && h - g < kMaxSpanCols) h++;
      span s{g, h, r, r + 1};
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->x0 == g && it->x1 == h && it->y1 - it->y0 < kMaxSpanRows) {
          s.y0 = it->y0;
          open.erase(it);
          break;
        }
      }
      next.push_back(s);
      c = h;
    }
    for (const auto& s : open) emit(s);
    open.swap(next);
  }
  for (const auto& s : open) emit(s);
}

void Encoder::preparePrev(const Picture& pic) {
  const size_t rowBytes = static_cast<size_t>(pic.Bounds.Dx()) * 4;
  if (kept && havePrev && prevBounds == pic.Bounds) {
    // Back to copying: the kept picture becomes our own first.
    prev.resize(rowBytes * static_cast<size_t>(pic.Bounds.Dy()));
    for (int y = prevBounds.Min.Y; y < prevBounds.Max.Y; y++) {
      copyRow(prev.data() + static_cast<size_t>(y - prevBounds.Min.Y) * rowBytes, keptPic.At(prevBounds.Min.X, y),
              rowBytes);
    }
    copiesDone();
    kept.reset();
    keptPic = Picture{};
    return;
  }
  if (!havePrev || prevBounds != pic.Bounds) {
    kept.reset();
    keptPic = Picture{};
    prevBounds = pic.Bounds;
    prev.assign(rowBytes * static_cast<size_t>(pic.Bounds.Dy()), 0);
    havePrev = true;
  }
}

Copy Encoder::prevCopy(Rect r) {
  const size_t stride = static_cast<size_t>(prevBounds.Dx()) * 4;
  return Copy{prev.data() + static_cast<size_t>(r.Min.Y - prevBounds.Min.Y) * stride +
                  static_cast<size_t>(r.Min.X - prevBounds.Min.X) * 4,
              stride};
}

Rect changedBox(const Picture& a, const Picture& b, Rect r) {
  const size_t n = static_cast<size_t>(r.Dx()) * 4;
  auto rowDiffers = [&](int y) { return std::memcmp(a.At(r.Min.X, y), b.At(r.Min.X, y), n) != 0; };
  int y0 = r.Min.Y, y1 = r.Max.Y;
  while (y0 < y1 && !rowDiffers(y0)) y0++;
  if (y0 == y1) return MakeRect(r.Min.X, r.Min.Y, r.Min.X, r.Min.Y);
  while (!rowDiffers(y1 - 1)) y1--;
  // Columns: each row only needs looking at left of the leftmost change
  // found so far and right of the rightmost.
  int x0 = r.Max.X, x1 = r.Min.X;
  auto px = [](const Picture& p, int x, int y) {
    uint32_t v;
    std::memcpy(&v, p.At(x, y), 4);
    return v;
  };
  for (int y = y0; y < y1; y++) {
    for (int x = r.Min.X; x < x0; x++) {
      if (px(a, x, y) != px(b, x, y)) {
        x0 = x;
        break;
      }
    }
    for (int x = r.Max.X - 1; x >= x1; x--) {
      if (px(a, x, y) != px(b, x, y)) {
        x1 = x + 1;
        break;
      }
    }
  }
  if (x0 >= x1) return MakeRect(r.Min.X, r.Min.Y, r.Min.X, r.Min.Y);
  return MakeRect(x0, y0, x1, y1);
}

void Encoder::runWorker(int w, int k, int full, const Picture& pic, bool copy, const Picture* ref, bool stream) {
  tileEncoder& te = workers[static_cast<size_t>(w)];
  for (size_t j = static_cast<size_t>(w); j < njobs; j += static_cast<size_t>(k)) {
    job& jb = jobs[j];
    if (ref != nullptr && j < changedJobs) {
      // Outside the box the pixels are those sent already (and in prev).
      const Rect box = changedBox(*ref, pic, jb.r);
      if (!box.Empty()) jb.r = box;
    }
    // The changed rectangles cover exactly the dirty tiles: copying them here
    // is remember(), done by the workers in parallel, and in the same pass
    // over the pixels as the palette test.
    Copy keep;
    if (copy && j < changedJobs) keep = prevCopy(jb.r);
    te.pieces = stream ? &jb.pieces : nullptr;
    te.settle = j >= settleJobs;
    te.sentJPEG = false;
    jb.err = te.encodeRect(pic, jb.r, jb.quality, full, pic.Bounds, jb.msgs, jb.lossy, keep);
    jb.jpeg = te.sentJPEG;
    te.pieces = nullptr;
  }
}

base::Result<std::vector<std::string>> Encoder::Encode(const Picture& pic, const ChangeHint& hint) {
  return Encode(pic, hint, nullptr);
}

base::Result<std::vector<std::string>> Encoder::Encode(const Picture& pic, const ChangeHint& hint,
                                                       std::shared_ptr<const void> owner) {
  const int w = pic.Bounds.Dx(), h = pic.Bounds.Dy();
  if (w < 0 || h < 0 || w > 65535 || h > 65535) {
    return base::Fail(base::Error(base::Format("screen: picture size %dx%d out of range", w, h)));
  }
  if ((w > 0 && h > 0) && (pic.Pix == nullptr || pic.Stride < w * 4)) {
    return base::Fail(base::Error(base::Format("screen: picture rows of %d bytes for width %d", pic.Stride, w)));
  }

  // 1. Grid.
  const int nc = ceilDiv(w, kTileSize), nr = ceilDiv(h, kTileSize);
  const size_t n = static_cast<size_t>(nc) * static_cast<size_t>(nr);
  if (!havePrev || prevBounds != pic.Bounds || nc != cols || nr != rows) {
    force = true;
    cols = nc;
    rows = nr;
    dirty.assign(n, 0);
    refine.assign(n, 0);
    lossy.assign(n, 0);
    unsettled.assign(n, 0);
    age.assign(n, 0);
    settle.assign(n, 0);
  }
  bounds = pic.Bounds;

  // 2. Changed tiles.
  std::fill(refine.begin(), refine.end(), 0);
  const bool hinted = !force && hint.What != ChangeHint::Kind::Unknown && ++hintedFrames < kFullCompareEvery;
  if (!hinted) hintedFrames = 0;
  // Every tile sent or found equal: the picture is what the viewer has.
  bool whole = !hinted;
  if (force) {
    std::fill(dirty.begin(), dirty.end(), 1);
  } else {
    std::fill(dirty.begin(), dirty.end(), 0);
    if (!hinted) {
      markChanged(pic, nullptr);
    } else if (hint.What == ChangeHint::Kind::Rects) {
      candidate.assign(n, 0);
      for (const Rect& hr : hint.Rects) {
        const Rect r = MakeRect(std::max(hr.Min.X, bounds.Min.X), std::max(hr.Min.Y, bounds.Min.Y),
                                std::min(hr.Max.X, bounds.Max.X), std::min(hr.Max.Y, bounds.Max.Y));
        if (!r.Empty()) forEachSection(r, [&](int t) { candidate[static_cast<size_t>(t)] = 1; });
      }
      whole = std::count(candidate.begin(), candidate.end(), 1) == static_cast<ptrdiff_t>(n);
      markChanged(pic, candidate.data());
    }
  }
  // A scroll: the copy first (in our own copy of the picture as sent), then
  // the tiles it touches are compared again.
  std::string copyFrame;
  if (Ext.ScrollCopy && !force &&
      std::count(dirty.begin(), dirty.end(), 1) >= static_cast<ptrdiff_t>(kScrollMinTiles)) {
    scroll sc;
    if (findScroll(pic, sc)) {
      if (kept) preparePrev(pic);  // the kept picture becomes our own copy
      applyScroll(sc);
      candidate.assign(n, 0);
      forEachSection(MakeRect(sc.X0, sc.Y0, sc.X1, sc.Y1), [&](int t) {
        candidate[static_cast<size_t>(t)] = 1;
        dirty[static_cast<size_t>(t)] = 0;
      });
      markChanged(pic, candidate.data());
      copyFrame.resize(protocol::kCopyFrameSize);
      auto* f = reinterpret_cast<uint8_t*>(copyFrame.data());
      protocol::PutTileHeader(f, protocol::kFrameCopy, sc.X0 - bounds.Min.X, sc.Y0 - bounds.Min.Y, sc.X1 - sc.X0,
                              sc.Y1 - sc.Y0, bounds.Dx(), bounds.Dy());
      const int sy = sc.Y0 + sc.Dy - bounds.Min.Y;
      f[13] = static_cast<uint8_t>(sy >> 8);
      f[14] = static_cast<uint8_t>(sy);
    }
  }
  const size_t d = static_cast<size_t>(std::count(dirty.begin(), dirty.end(), 1));

  // 3., 4. Quality and refinement.
  const int q = ClampQuality(Quality);
  const bool heavy = 8 * d > n && !Still;
  std::fill(settle.begin(), settle.end(), 0);
  for (size_t i = 0; i < n; i++) age[i] = dirty[i] ? 0 : static_cast<uint8_t>(std::min(255, age[i] + 1));
  if (!heavy) {
    int budget = kRefineBudget;
    for (size_t i = 0; i < n && budget > 0; i++) {
      if (lossy[i] && !dirty[i]) {
        refine[i] = 1;
        budget--;
      }
    }
    // What budget is left settles tiles still long enough.
    for (size_t i = 0; Ext.Settle && i < n && budget > 0; i++) {
      if (unsettled[i] && !lossy[i] && !dirty[i] && age[i] >= kSettleFrames) {
        settle[i] = 1;
        budget--;
      }
    }
  }

  // 5. Jobs: changed rectangles first, then the refined ones.
  rects.clear();
  cover(dirty, rects);
  const size_t changedRects = rects.size();
  cover(refine, rects);
  const size_t settleRects = rects.size();
  if (Ext.Settle) cover(settle, rects);
  njobs = rects.size();
  if (njobs == 0) {
    if (!copyFrame.empty()) return std::vector<std::string>{std::move(copyFrame)};
    return std::vector<std::string>{};
  }
  if (jobs.size() < njobs) jobs.resize(njobs);
  for (size_t j = 0; j < njobs; j++) {
    job& jb = jobs[j];
    jb.r = rects[j];
    jb.quality = (j < changedRects && heavy) ? std::min(q, kReducedQuality) : q;
    if (j >= settleRects) jb.quality = kSettleQuality;
    jb.msgs.clear();
    jb.pieces.clear();
    jb.lossy = false;
    jb.jpeg = false;
    jb.err = base::Ok();
  }

  // 6. Workers. They also copy the changed rectangles into prev, unless the
  // picture itself is kept: when it is the one kept already (what is sent of
  // it is in it), or when it was compared or sent whole and most of it
  // changed (the copy would be most of the picture) or a picture is kept
  // already (going back to copying costs a copy of all of it).
  const bool same = kept != nullptr && owner == kept && pic.Pix == keptPic.Pix && pic.Stride == keptPic.Stride &&
                    pic.Bounds == keptPic.Bounds;
  // Exact rectangles compare the changed ones with the picture as sent,
  // which stays alive (and unchanged outside each worker's own rectangles)
  // until the workers are done.
  const bool shrink = Ext.ExactRects && !force && !same && havePrev && prevBounds == pic.Bounds;
  std::shared_ptr<const void> refHold = shrink ? kept : nullptr;
  std::vector<uint8_t> refPrev;
  Picture ref = shrink ? prevView() : Picture{};
  const bool adopt = !same && owner != nullptr && whole && (heavy || kept != nullptr);
  const bool keep = same || adopt;
  if (adopt) {
    // The last picture goes back to its owner, our own copy is not needed:
    // should this frame fail, the next one starts without a previous one.
    kept.reset();
    keptPic = Picture{};
    havePrev = false;
    if (shrink) {
      refPrev.swap(prev);
    } else {
      std::vector<uint8_t>().swap(prev);
    }
  } else if (!same) {
    preparePrev(pic);
    if (shrink) ref = prevView();  // a kept picture became our own copy
  }
  changedJobs = changedRects;
  settleJobs = settleRects;
  const int k = std::max(1, std::min({Processors, static_cast<int>(njobs), kMaxWorkers}));
  lastWorkers = k;
  const Picture* refp = shrink ? &ref : nullptr;
  for (size_t w = 0; w < workers.size(); w++) {
    workers[w].tileArea = Ext.ExactRects;
  }
  const bool streaming = Ext.DeflateStream;
  // A whole picture starts the stream afresh: the viewer may have lost the
  // old one (a new channel, a time-out), and a new inflater costs nothing.
  if (streaming && force) zstreamStale = true;
  if (k == 1) {
    runWorker(0, 1, q, pic, !keep, refp, streaming);
  } else {
    if (!threads) threads = std::make_shared<WorkerPool>(kMaxWorkers - 1);
    threads->Run(k, [&](int w) { runWorker(w, k, q, pic, !keep, refp, streaming); });
  }

  // 7. Collect in job order.
  size_t total = 0;
  for (size_t j = 0; j < njobs; j++) {
    if (!jobs[j].err) {
      // prev may hold parts of this picture now: compare nothing with it.
      force = true;
      return base::Fail(jobs[j].err.error());
    }
    total += jobs[j].msgs.size();
  }
  // The streamed pieces are compressed here, in sending order.
  if (streaming) {
    for (size_t j = 0; j < njobs; j++) {
      job& jb = jobs[j];
      size_t p = 0;
      for (auto& m : jb.msgs) {
        if (!m.empty()) continue;
        if (p >= jb.pieces.size()) {
          force = true;
          zstreamStale = true;
          return base::Fail(base::Error("screen: a streamed tile lost its piece"));
        }
        const streamPiece& sp = jb.pieces[p++];
        if (zstreamStale) {
          if (auto st = zstream.Restart(); !st) {
            force = true;
            return base::Fail(st.error());
          }
          zstreamStale = false;
        }
        m.resize(protocol::kStreamTileHeaderSize);
        protocol::PutTileHeader(reinterpret_cast<uint8_t*>(m.data()), protocol::kFrameStreamTile,
                                sp.r.Min.X - pic.Bounds.Min.X, sp.r.Min.Y - pic.Bounds.Min.Y, sp.r.Dx(), sp.r.Dy(),
                                pic.Bounds.Dx(), pic.Bounds.Dy());
        m[protocol::kTileHeaderSize] = static_cast<char>(zstream.Generation());
        if (auto st = zstream.Append(sp.raw, m); !st) {
          // What went into the stream for this frame is lost with it.
          force = true;
          zstreamStale = true;
          return base::Fail(st.error());
        }
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(total + 1);
  if (!copyFrame.empty()) out.push_back(std::move(copyFrame));
  for (size_t j = 0; j < njobs; j++) {
    job& jb = jobs[j];
    for (auto& m : jb.msgs) out.push_back(std::move(m));
    const uint8_t mark = jb.lossy ? 1 : 0;
    // Settled rectangles are in their last form; others that went out as
    // JPEG wait for it.
    const uint8_t open = Ext.Settle && jb.jpeg && j < settleJobs ? 1 : 0;
    // A tile only partly inside a shrunk rectangle keeps what its other
    // pixels were sent as.
    forEachSection(jb.r, [&](int t) {
      uint8_t& l = lossy[static_cast<size_t>(t)];
      uint8_t& u = unsettled[static_cast<size_t>(t)];
      const Rect sec = section(t);
      const bool all = jb.r.Min.X <= sec.Min.X && jb.r.Min.Y <= sec.Min.Y && jb.r.Max.X >= sec.Max.X &&
                       jb.r.Max.Y >= sec.Max.Y;
      l = all ? mark : static_cast<uint8_t>(l | mark);
      u = all ? open : static_cast<uint8_t>(u | open);
    });
  }

  // 8. prev was brought up to date by the workers, or is the picture.
  if (keep) {
    kept = std::move(owner);
    keptPic = pic;
    prevBounds = pic.Bounds;
    havePrev = true;
  }
  force = false;
  return out;
}

}  // namespace quillowmar::screen
