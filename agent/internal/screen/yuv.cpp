#include "agent/internal/screen/yuv.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/internal/screen/encoder.hpp"

namespace quillowmar::screen {

Converter::Converter(std::shared_ptr<WorkerPool> pool) : Processors(AvailableProcessors()), threads(std::move(pool)) {}

Rect Converter::section(int i) const {
  const int x = bounds.Min.X + (i % cols) * kTileSize;
  const int y = bounds.Min.Y + (i / cols) * kTileSize;
  return MakeRect(x, y, std::min(bounds.Max.X, x + kTileSize), std::min(bounds.Max.Y, y + kTileSize));
}

// convert writes the luma and chroma of every 2×2 block of r (even position
// and size relative to the frame) into the frame.
void Converter::convert(const Picture& pic, Rect r) {
  uint8_t* luma = frame.data();
  uint8_t* uvPlane = luma + static_cast<size_t>(w) * h;
  const int fx = r.Min.X - bounds.Min.X;
  for (int y = r.Min.Y; y + 1 < r.Max.Y; y += 2) {
    const int fy = y - bounds.Min.Y;
    const uint8_t* s0 = pic.At(r.Min.X, y);
    const uint8_t* s1 = pic.At(r.Min.X, y + 1);
    uint8_t* y0 = luma + static_cast<size_t>(fy) * w + fx;
    uint8_t* y1 = y0 + w;
    uint8_t* uv = uvPlane + static_cast<size_t>(fy / 2) * w + fx;
    for (int x = 0; x + 1 < r.Dx(); x += 2, s0 += 8, s1 += 8, uv += 2) {
      y0[x] = lumaOf(s0[0], s0[1], s0[2]);
      y0[x + 1] = lumaOf(s0[4], s0[5], s0[6]);
      y1[x] = lumaOf(s1[0], s1[1], s1[2]);
      y1[x + 1] = lumaOf(s1[4], s1[5], s1[6]);
      const int rr = (s0[0] + s0[4] + s1[0] + s1[4] + 2) >> 2;
      const int gg = (s0[1] + s0[5] + s1[1] + s1[5] + 2) >> 2;
      const int bb = (s0[2] + s0[6] + s1[2] + s1[6] + 2) >> 2;
      chroma(rr, gg, bb, uv[0], uv[1]);
    }
  }
}

void Converter::keep(const Picture& pic, Rect r) {
  const size_t stride = static_cast<size_t>(prevBounds.Dx()) * 4;
  const size_t n = static_cast<size_t>(r.Dx()) * 4;
  for (int y = r.Min.Y; y < r.Max.Y; y++) {
    std::memcpy(prev.data() + static_cast<size_t>(y - prevBounds.Min.Y) * stride +
                    static_cast<size_t>(r.Min.X - prevBounds.Min.X) * 4,
                pic.At(r.Min.X, y), n);
  }
}

// markChanged appends the tiles that differ from prev, as Encoder::changed
// would find them one by one, but a band of tiles costs one comparison per
// row (and one in all when its rows lie edge to edge and are equal); only a
// row that differs is compared tile by tile.
void Converter::markChanged(const Picture& pic) {
  const Picture old = prevView();
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  const size_t tileBytes = static_cast<size_t>(kTileSize) * 4;
  const bool packed = pic.Stride == old.Stride && static_cast<size_t>(pic.Stride) == rowBytes;
  marks.assign(static_cast<size_t>(cols), 0);
  for (int y0 = bounds.Min.Y; y0 < bounds.Max.Y; y0 += kTileSize) {
    const int y1 = std::min(bounds.Max.Y, y0 + kTileSize);
    if (packed && std::memcmp(old.At(bounds.Min.X, y0), pic.At(bounds.Min.X, y0),
                              rowBytes * static_cast<size_t>(y1 - y0)) == 0) {
      continue;
    }
    std::fill(marks.begin(), marks.end(), 0);
    int left = cols;
    for (int y = y0; y < y1 && left > 0; y++) {
      const uint8_t* a = old.At(bounds.Min.X, y);
      const uint8_t* b = pic.At(bounds.Min.X, y);
      if (std::memcmp(a, b, rowBytes) == 0) continue;
      for (int c = 0; c < cols; c++) {
        const size_t o = static_cast<size_t>(c) * tileBytes;
        if (!marks[static_cast<size_t>(c)] && std::memcmp(a + o, b + o, std::min(tileBytes, rowBytes - o)) != 0) {
          marks[static_cast<size_t>(c)] = 1;
          left--;
        }
      }
    }
    const int row = (y0 - bounds.Min.Y) / kTileSize;
    for (int c = 0; c < cols; c++) {
      if (marks[static_cast<size_t>(c)]) dirty.push_back(row * cols + c);
    }
  }
}

NV12Frame Converter::Update(const Picture& pic) {
  // 1. The even-sized area.
  const int nw = pic.Bounds.Dx() & ~1, nh = pic.Bounds.Dy() & ~1;
  lastWorkers = 0;
  dirty.clear();
  if (nw <= 0 || nh <= 0 || pic.Pix == nullptr || pic.Stride < pic.Bounds.Dx() * 4) return {};

  // 2. A new size or position starts afresh.
  if (!havePrev || prevBounds != pic.Bounds || nw != w || nh != h) {
    prevBounds = pic.Bounds;
    prev.assign(static_cast<size_t>(pic.Bounds.Dx()) * pic.Bounds.Dy() * 4, 0);
    havePrev = true;
    w = nw;
    h = nh;
    frame.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
    cols = (w + kTileSize - 1) / kTileSize;
    force = true;
  }
  bounds = Rect{pic.Bounds.Min, {pic.Bounds.Min.X + w, pic.Bounds.Min.Y + h}};
  const NV12Frame out{std::span<const uint8_t>(frame), w, h, false};

  // 3. Changed tiles.
  const int rows = (h + kTileSize - 1) / kTileSize;
  if (force) {
    for (int i = 0; i < rows * cols; i++) dirty.push_back(i);
  } else {
    markChanged(pic);
  }
  force = false;
  if (dirty.empty()) return out;

  // 4. Convert them on up to four workers; each takes every k-th tile.
  const int k = std::min({Processors, static_cast<int>(dirty.size()), kMaxWorkers});
  auto work = [&](int t) {
    for (size_t j = static_cast<size_t>(t); j < dirty.size(); j += static_cast<size_t>(k)) {
      const Rect r = section(dirty[j]);
      convert(pic, r);
      keep(pic, r);
    }
  };
  if (k > 1 && !threads) threads = std::make_shared<WorkerPool>(kMaxWorkers - 1);
  if (k > 1) {
    threads->Run(k, work);
  } else {
    work(0);
  }
  lastWorkers = std::max(k, 1);
  return NV12Frame{out.Data, w, h, true};
}

}  // namespace quillowmar::screen
