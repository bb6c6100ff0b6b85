/*
 * Checks the frames, tile lists and worker counts that Converter::Update returns or leaves behind.
 * Input pictures come from solid, for exact colours, and from pattern, for content that varies
 * across tiles. Expected results are fixed numbers, the frame of a second converter without
 * history, or tiles found with Encoder::changed. A frame's Data points into its converter, so
 * bytes needed after that converter's next Update are copied into a vector first.
 */
#include "agent/internal/screen/yuv.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "agent/internal/screen/encoder.hpp"

namespace quillowmar::screen {
namespace {

// Rows are packed without padding, so pixel x,y starts at byte (y * w + x) * 4; the tests that
// poke single pixels rely on this. A zero size gives an empty Pix.
platform::Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  platform::Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = r;
    img.Pix[i + 1] = g;
    img.Pix[i + 2] = b;
    img.Pix[i + 3] = 255;
  }
  return img;
}

// pattern differs from pixel to pixel, so every tile has its own content.
platform::Image pattern(int w, int h) {
  platform::Image img = solid(w, h, 0, 0, 0);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.Pix.data() + (static_cast<size_t>(y) * w + x) * 4;
      // The casts wrap at 256: x = 40, y = 0 gives 280, stored as 24. The values depend on x and y
      // alone, not on the picture's size.
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>(x ^ y);
    }
  }
  return img;
}

TEST(Converter, TooSmallPicturesGiveNoFrame) {
  // A side of 1 rounds down to 0, which leaves no 2×2 block to take chroma from.
  for (auto [w, h] : {std::pair{1, 1}, {1, 40}, {40, 1}, {0, 0}}) {
    Converter c;
    auto img = solid(w, h, 1, 2, 3);
    auto f = c.Update(img);
    EXPECT_TRUE(f.Data.empty()) << w << "x" << h;
    EXPECT_EQ(f.W, 0);
    EXPECT_EQ(f.H, 0);
    EXPECT_FALSE(f.Changed);
  }
}

TEST(Converter, FrameSizeIsEvenAndIgnoresTheOddEdge) {
  struct tc {
    int w, h;
  };
  for (auto t : {tc{1366, 768}, tc{1367, 769}}) {
    Converter c;
    auto img = pattern(t.w, t.h);
    auto f = c.Update(img);
    EXPECT_EQ(f.W, 1366);
    EXPECT_EQ(f.H, 768);
    // 1366 · 768 = 1049088 luma bytes plus half as many for chroma, 524544. The 1367 × 769 picture
    // rounds down to the same size.
    EXPECT_EQ(f.Data.size(), 1573632u);
    EXPECT_TRUE(f.Changed);
  }
  // The last column and row of the odd picture do not reach the frame.
  Converter even, odd;
  auto a = pattern(1366, 768), b = pattern(1367, 769);
  auto fa = even.Update(a);
  std::vector<uint8_t> want(fa.Data.begin(), fa.Data.end());
  for (int y = 0; y < 769; y++) {
    for (int x = 0; x < 1367; x++) {
      uint8_t* p = b.Pix.data() + (static_cast<size_t>(y) * 1367 + x) * 4;
      // The clamps keep q inside the smaller picture when x is 1366 or y is 768, where it is
      // computed but not read.
      const uint8_t* q = a.Pix.data() + (static_cast<size_t>(std::min(y, 767)) * 1366 + std::min(x, 1365)) * 4;
      if (x < 1366 && y < 768) {
        std::memcpy(p, q, 4);
      } else {
        // Magenta is far from the pattern beside it, so an edge pixel that leaked into a luma
        // value or a chroma average would show in the comparison.
        p[0] = 255, p[1] = 0, p[2] = 255;
      }
    }
  }
  auto fb = odd.Update(b);
  EXPECT_TRUE(std::equal(fb.Data.begin(), fb.Data.end(), want.begin(), want.end()));
}

TEST(Converter, ColourValues) {
  struct tc {
    uint8_t r, g, b;
    int y, cb, cr;
  };
  // Red's luma is ((47 * 255 + 128) >> 8) + 16 = 47 + 16 = 63. Blue's Cb comes to 113 + 128 = 241
  // and is capped at 240, so that row also covers the clamp.
  for (auto t : {tc{255, 255, 255, 235, 128, 128}, tc{0, 0, 0, 16, 128, 128}, tc{255, 0, 0, 63, 102, 240},
                 tc{128, 128, 128, 126, 128, 128}, tc{0, 0, 255, 32, 240, 118}}) {
    Converter c;
    // A height of 34 leaves a second row of tiles just two pixels high, so partial tiles are
    // covered too.
    auto img = solid(64, 34, t.r, t.g, t.b);
    auto f = c.Update(img);
    ASSERT_EQ(f.Data.size(), 64u * 34 * 3 / 2);
    for (size_t i = 0; i < 64u * 34; i++) ASSERT_EQ(f.Data[i], t.y) << int(t.r) << "," << int(t.g) << "," << int(t.b);
    for (size_t i = 64u * 34; i < f.Data.size(); i += 2) {
      ASSERT_EQ(f.Data[i], t.cb) << int(t.r) << "," << int(t.g) << "," << int(t.b);
      ASSERT_EQ(f.Data[i + 1], t.cr) << int(t.r) << "," << int(t.g) << "," << int(t.b);
    }
  }
}

TEST(Converter, ChromaAveragesTheBlockWithRounding) {
  // One 2×2 block: R 0, 0, 1, 1 averages to (2 + 2) >> 2 = 1; the block's
  // luma values are each pixel's own.
  platform::Image img = solid(2, 2, 0, 0, 0);
  // Bytes 8 and 12 are the red values of the lower two pixels; byte 1 is the green of the top left
  // one. Green therefore averages to (255 + 2) >> 2 = 64.
  img.Pix[8] = 1;
  img.Pix[12] = 1;
  img.Pix[1] = 255;
  Converter c;
  auto f = c.Update(img);
  ASSERT_EQ(f.Data.size(), 6u);
  EXPECT_EQ(f.Data[0], Converter::lumaOf(0, 255, 0));
  EXPECT_EQ(f.Data[2], Converter::lumaOf(1, 0, 0));
  uint8_t cb, cr;
  Converter::chroma(1, (255 + 2) >> 2, 0, cb, cr);
  EXPECT_EQ(f.Data[4], cb);
  EXPECT_EQ(f.Data[5], cr);
}

TEST(Converter, OnlyChangedTilesAreConverted) {
  for (int procs : {1, 4}) {
    // One helper fewer than kMaxWorkers, because the calling thread works as well.
    Converter c(std::make_shared<WorkerPool>(kMaxWorkers - 1));
    c.Processors = procs;
    auto img = pattern(200, 100);  // 7 × 4 tiles
    auto f1 = c.Update(img);
    EXPECT_TRUE(f1.Changed);
    EXPECT_EQ(c.Dirty().size(), 28u);
    EXPECT_EQ(c.LastWorkers(), procs);
    std::vector<uint8_t> first(f1.Data.begin(), f1.Data.end());

    auto f2 = c.Update(img);
    EXPECT_FALSE(f2.Changed);
    EXPECT_TRUE(c.Dirty().empty());
    // The same address shows that an Update without changes keeps the frame buffer in place.
    EXPECT_EQ(f2.Data.data(), f1.Data.data());
    EXPECT_TRUE(std::equal(f2.Data.begin(), f2.Data.end(), first.begin(), first.end()));

    // One pixel at 70,40: tile column 2, row 1.
    img.Pix[(40 * 200 + 70) * 4] ^= 0xff;
    auto f3 = c.Update(img);
    EXPECT_TRUE(f3.Changed);
    EXPECT_EQ(c.Dirty(), std::vector<int>{1 * 7 + 2});
    // A converter without history converts the whole picture, so equality proves that the single
    // redone tile and the 27 kept ones are both right.
    Converter fresh;
    auto want = fresh.Update(img);
    EXPECT_TRUE(std::equal(f3.Data.begin(), f3.Data.end(), want.Data.begin(), want.Data.end()));

    c.Reset();
    auto f4 = c.Update(img);
    EXPECT_TRUE(f4.Changed);
    EXPECT_EQ(c.Dirty().size(), 28u);
  }
}

TEST(Converter, ChangedTilesAreThoseThatDiffer) {
  // Random changes in odd- and even-sized pictures, at an offset too: the
  // tiles found are exactly those whose pixels differ.
  struct tc {
    int w, h;
    Point origin;
  };
  uint32_t seed = 1;
  // A fixed seed and unsigned wraparound give the same sequence on each run, so a failing round
  // can be repeated. The shift drops the lowest bits, which have short periods in this kind of
  // generator.
  auto rnd = [&](int n) {
    seed = seed * 1103515245 + 12345;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (auto t : {tc{200, 100, {}}, tc{201, 99, {}}, tc{96, 64, {5, 7}}}) {
    Converter c;
    auto img = pattern(t.w, t.h);
    (void)c.Update(View(img, t.origin));
    for (int round = 0; round < 20; round++) {
      auto before = img;
      // Zero to three flips: a round may change nothing, and hitting one pixel twice restores it.
      // That is why the expected tiles come from comparing pictures, not from the positions drawn.
      for (int k = rnd(4); k > 0; k--) img.Pix[static_cast<size_t>(rnd(t.w * t.h)) * 4 + 1] ^= 1;
      std::vector<int> want;
      // For 201 × 99 the even area is 200 × 98, which gives 7 columns and 4 rows. A flip in the
      // odd last column or row belongs to no tile.
      const int cols = ((t.w & ~1) + 31) / 32, rows = ((t.h & ~1) + 31) / 32;
      for (int i = 0; i < cols * rows; i++) {
        const int x0 = (i % cols) * 32, y0 = (i / cols) * 32;
        const Rect r = MakeRect(x0, y0, std::min(t.w & ~1, x0 + 32), std::min(t.h & ~1, y0 + 32));
        if (Encoder::changed(View(before), View(img), r)) want.push_back(i);
      }
      auto f = c.Update(View(img, t.origin));
      EXPECT_EQ(c.Dirty(), want) << t.w << "x" << t.h << " round " << round;
      EXPECT_EQ(f.Changed, !want.empty());
    }
  }
}

TEST(Converter, WorkersCoverEveryTileOnce) {
  // Many tiles on four workers give the frame of one worker exactly.
  auto img = pattern(1000, 330);
  Converter one, four(std::make_shared<WorkerPool>(kMaxWorkers - 1));
  one.Processors = 1;
  // Eight is above the cap, so LastWorkers must still say 4. The picture has 32 × 11 = 352 tiles
  // to share out.
  four.Processors = 8;
  auto a = one.Update(img);
  auto b = four.Update(img);
  EXPECT_EQ(four.LastWorkers(), 4);
  EXPECT_TRUE(std::equal(a.Data.begin(), a.Data.end(), b.Data.begin(), b.Data.end()));
}

TEST(Converter, ANewSizeOrPositionConvertsEverything) {
  Converter c;
  auto img = pattern(64, 64);
  (void)c.Update(img);
  // The pixels stay the same and just the position differs, so comparing content alone would find
  // nothing to convert.
  Picture moved = View(img, {10, 20});
  auto f = c.Update(moved);
  EXPECT_TRUE(f.Changed);
  EXPECT_EQ(c.Dirty().size(), 4u);
  auto small = pattern(32, 32);
  auto g = c.Update(small);
  EXPECT_EQ(g.W, 32);
  EXPECT_EQ(g.Data.size(), 32u * 32 * 3 / 2);
  EXPECT_EQ(c.Dirty().size(), 1u);
}

}  // namespace
}  // namespace quillowmar::screen
