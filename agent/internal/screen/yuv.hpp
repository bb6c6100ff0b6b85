// Converter turns captured RGBA pictures into NV12 frames for a video
// encoder: a luma plane of w·h bytes, then one plane of w·h/2 bytes with Cb
// and Cr interleaved (Cb first) for each 2×2 block, w and h being the
// picture's size rounded down to even numbers. It keeps the last frame and
// reconverts only the 32×32 tiles that changed, on up to four workers of a
// WorkerPool, and says whether anything changed at all.
//
// The colours are BT.709 in limited (studio) range, 8-bit fixed point:
// black is luma 16, white 235, grey has Cb = Cr = 128.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/internal/screen/picture.hpp"
#include "agent/internal/screen/worker_pool.hpp"

namespace quillowmar::screen {

// NV12Frame is one converted frame; Data stays owned by the converter and is
// overwritten by its next Update. Data is empty when the picture is too small.
struct NV12Frame {
  std::span<const uint8_t> Data;
  int W = 0;
  int H = 0;
  bool Changed = false;
};

class Converter {
 public:
  // pool is shared with the other encoders of the agent; none: the converter
  // makes its own when it first needs helpers.
  explicit Converter(std::shared_ptr<WorkerPool> pool = nullptr);
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Processors the converter may use at once (with the calling thread);
  // found at construction, capped at four by Update.
  int Processors;

  // Update converts the tiles of pic that changed since the last Update
  // (every tile after a change of size or position, or after Reset).
  NV12Frame Update(const Picture& pic);
  NV12Frame Update(const platform::Image& img) { return Update(View(img)); }
  // Reset makes the next Update convert the whole picture.
  void Reset() { force = true; }

  // The tiles the last Update converted, and the workers it used.
  const std::vector<int>& Dirty() const { return dirty; }
  int LastWorkers() const { return lastWorkers; }

  // The pieces of Update, open for tests and benchmarks.
  Rect section(int i) const;
  void convert(const Picture& pic, Rect r);
  static uint8_t lumaOf(int r, int g, int b) { return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }
  // chroma gives Cb and Cr of a block's averaged colour.
  static void chroma(int r, int g, int b, uint8_t& cb, uint8_t& cr) {
    auto keep = [](int v) { return static_cast<uint8_t>(v < 16 ? 16 : v > 240 ? 240 : v); };
    // >> of a negative int rounds towards minus infinity.
    cb = keep(((-26 * r - 87 * g + 113 * b + 128) >> 8) + 128);
    cr = keep(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
  }

 private:
  Picture prevView() const { return Picture{prev.data(), prevBounds.Dx() * 4, prevBounds}; }
  void keep(const Picture& pic, Rect r);
  void markChanged(const Picture& pic);

  std::vector<uint8_t> prev;  // RGBA of the picture as last converted
  Rect prevBounds;
  bool havePrev = false;
  std::vector<uint8_t> frame;
  Rect bounds;  // the even-sized area: Min of the picture, w × h
  int w = 0, h = 0, cols = 0;
  std::vector<int> dirty;
  std::vector<uint8_t> marks;  // markChanged's changed tiles of a band
  bool force = false;
  std::shared_ptr<WorkerPool> threads;
  int lastWorkers = 0;
};

}  // namespace quillowmar::screen
