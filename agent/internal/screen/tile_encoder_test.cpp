#include "agent/internal/screen/tile_encoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "agent/internal/screen/decode_testutil.hpp"
#include "agent/internal/screen/testdata.hpp"

namespace quillowmar::screen {
namespace {

using testutil::Decode;
using testutil::ParseTile;

struct Encoded {
  std::vector<std::string> frames;
  bool lossy = false;
};

Encoded encode(tileEncoder& te, const Picture& pic, Rect r, int q, int full) {
  Encoded e;
  auto s = te.encodeRect(pic, r, q, full, pic.Bounds, e.frames, e.lossy);
  EXPECT_TRUE(s) << s.error().Message();
  return e;
}

// checkFrames decodes every frame, compares it with the picture (PNG
// exactly, JPEG within maxJPEGMean on average) and checks that the frames
// tile r exactly once.
void checkFrames(const std::vector<std::string>& frames, const Picture& pic, Rect r, double maxJPEGMean) {
  const Rect f = pic.Bounds;
  std::vector<int> covered(static_cast<size_t>(r.Dx()) * r.Dy(), 0);
  for (const auto& fr : frames) {
    ASSERT_LE(fr.size(), 61440u);
    const auto t = ParseTile(fr);
    ASSERT_TRUE(t.Type == 1 || t.Type == 4) << t.Type;
    EXPECT_EQ(t.FrameW, f.Dx());
    EXPECT_EQ(t.FrameH, f.Dy());
    const auto d = Decode(t);
    ASSERT_TRUE(d.Ok) << d.Err;
    ASSERT_EQ(d.W, t.W);
    ASSERT_EQ(d.H, t.H);
    const int x = f.Min.X + t.X, y = f.Min.Y + t.Y;
    if (t.Type == 4) {
      EXPECT_TRUE(d.Indexed);
      EXPECT_EQ(testutil::MaxDiff(d, pic, x, y), 0) << "PNG at " << t.X << "," << t.Y;
    } else {
      EXPECT_LE(testutil::MeanDiff(d, pic, x, y), maxJPEGMean) << "JPEG at " << t.X << "," << t.Y;
    }
    for (int j = y; j < y + t.H; j++) {
      for (int i = x; i < x + t.W; i++) {
        ASSERT_TRUE(i >= r.Min.X && i < r.Max.X && j >= r.Min.Y && j < r.Max.Y);
        covered[static_cast<size_t>(j - r.Min.Y) * r.Dx() + (i - r.Min.X)]++;
      }
    }
  }
  for (int c : covered) ASSERT_EQ(c, 1);
}

TEST(TileEncoder, OneColourIsOnePNGFrameWithOneEntry) {
  const auto img = testdata::Solid(512, 256, {10, 200, 30, 255});
  const Picture pic = View(img);
  tileEncoder te;
  const auto e = encode(te, pic, pic.Bounds, 60, 80);
  ASSERT_EQ(e.frames.size(), 1u);
  EXPECT_FALSE(e.lossy);
  const auto t = ParseTile(e.frames[0]);
  EXPECT_EQ(t.Type, 4);
  EXPECT_EQ(std::string_view(e.frames[0]).substr(0, 13), std::string_view("\x04\0\0\0\0\x02\0\x01\0\x02\0\x01\0", 13));
  const auto d = Decode(t);
  ASSERT_TRUE(d.Ok) << d.Err;
  EXPECT_EQ(d.Colors, 1);
  checkFrames(e.frames, pic, pic.Bounds, 0);
}

TEST(TileEncoder, PaletteLimit) {
  struct Case {
    int colors;
    bool palette;
    int type;
  };
  for (const auto& c : {Case{1, true, 4}, Case{2, true, 4}, Case{3, true, 4}, Case{4, true, 4}, Case{5, true, 4},
                        Case{16, true, 4}, Case{17, true, 4}, Case{255, true, 4}, Case{256, true, 4},
                        Case{257, false, 1}, Case{300, false, 1}}) {
    SCOPED_TRACE(c.colors);
    const auto img = testdata::Colors(512, 256, c.colors);
    const Picture pic = View(img);
    tileEncoder te;
    Indexed ix;
    ASSERT_EQ(te.palette(pic, pic.Bounds, ix), c.palette);
    if (c.palette) {
      EXPECT_EQ(ix.Colors, c.colors);
      EXPECT_EQ(ix.Width, 512);
      EXPECT_EQ(ix.Height, 256);
      // Palette in order of first appearance: the first block is colour 0.
      EXPECT_EQ(ix.Pix[0], 0);
      EXPECT_EQ(ix.Palette[0][3], 255);
    }
    const auto e = encode(te, pic, pic.Bounds, 80, 80);
    ASSERT_FALSE(e.frames.empty());
    for (const auto& f : e.frames) {
      const auto t = ParseTile(f);
      EXPECT_EQ(t.Type, c.type);
      // IHDR bit depth: 1, 2, 4 or 8 bits by the palette's size.
      if (t.Type == 4) {
        EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(t.Image[24])), pngBitDepth(c.colors));
      }
    }
    checkFrames(e.frames, pic, pic.Bounds, 8);
  }
}

TEST(TileEncoder, WidePackingAgreesWithOnePixelAtATime) {
  // Indices at every value a depth allows, in widths around the 32-, 64-
  // and 128-pixel blocks of the wide pass.
  std::mt19937 rng(3);
  for (int depth : {1, 2, 4, 8}) {
    for (int w : {1, 7, 8, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 255, 256, 257, 511, 512}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << ", width " << w);
      const int h = 3;
      std::vector<uint8_t> pix(static_cast<size_t>(w + 1) * h);
      for (auto& p : pix) p = static_cast<uint8_t>(rng() & ((1u << depth) - 1));
      const Indexed img{w, h, w + 1, pix.data() + 1, nullptr, 1 << depth};
      std::vector<uint8_t> wide, plain;
      const size_t n = packRows(img, depth, wide, true);
      ASSERT_EQ(packRows(img, depth, plain, false), n);
      ASSERT_EQ(n, static_cast<size_t>(h) * (1 + (static_cast<size_t>(w) * depth + 7) / 8));
      EXPECT_TRUE(std::equal(wide.begin(), wide.begin() + static_cast<ptrdiff_t>(n), plain.begin()));
    }
  }
}

TEST(TileEncoder, PackedRowsOfEveryWidth) {
  // Widths around the byte boundaries of 1-, 2- and 4-bit rows decode to
  // exactly the source pixels.
  for (int colors : {2, 4, 16}) {
    for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 63, 64, 65, 129}) {
      SCOPED_TRACE(testing::Message() << colors << " colours, width " << w);
      platform::Image img = testdata::Solid(w, 3, {0, 0, 0, 255});
      for (int i = 0; i < w * 3; i++) img.Pix[static_cast<size_t>(i) * 4] = static_cast<uint8_t>((i * 5) % colors);
      const Picture pic = View(img);
      tileEncoder te;
      const auto e = encode(te, pic, pic.Bounds, 80, 80);
      ASSERT_EQ(e.frames.size(), 1u);
      const auto t = ParseTile(e.frames[0]);
      // Tiny pictures may go out as JPEG: the PNG must be below 15 % of the raw size.
      if (t.Type == 4) checkFrames(e.frames, pic, pic.Bounds, 0);
      Indexed ix;
      ASSERT_TRUE(te.palette(pic, pic.Bounds, ix));
      std::vector<uint8_t> rows;
      const int depth = pngBitDepth(ix.Colors);
      const size_t n = packRows(ix, depth, rows);
      ASSERT_EQ(n, 3 * (1 + (static_cast<size_t>(w) * depth + 7) / 8));
      for (int y = 0; y < 3; y++) {
        const uint8_t* row = rows.data() + y * (n / 3);
        EXPECT_EQ(row[0], 0);
        for (int x = 0; x < w; x++) {
          const int bit = x * depth;
          const int v = (row[1 + bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
          ASSERT_EQ(v, ix.Pix[y * ix.Stride + x]) << x << "," << y;
        }
      }
    }
  }
}

TEST(TileEncoder, AlphaIsIgnoredByThePalette) {
  platform::Image img = testdata::Solid(4, 1, {1, 2, 3, 255});
  img.Pix[4 + 3] = 0;   // second pixel: same colour, transparent
  img.Pix[8] = 9;       // third pixel: another colour
  const Picture pic = View(img);
  tileEncoder te;
  Indexed ix;
  ASSERT_TRUE(te.palette(pic, pic.Bounds, ix));
  EXPECT_EQ(ix.Colors, 2);
  EXPECT_EQ(ix.Pix[0], ix.Pix[1]);
  EXPECT_EQ(ix.Pix[2], 1);
  EXPECT_EQ(ix.Pix[3], 0);
  EXPECT_EQ(ix.Palette[0], (std::array<uint8_t, 4>{1, 2, 3, 255}));
  EXPECT_EQ(ix.Palette[1], (std::array<uint8_t, 4>{9, 2, 3, 255}));
}

TEST(TileEncoder, SplitShapes) {
  struct Case {
    Rect r, a, b;
  };
  for (const auto& c : {
           Case{MakeRect(0, 0, 33, 64), MakeRect(0, 0, 33, 32), MakeRect(0, 32, 33, 64)},
           Case{MakeRect(0, 0, 64, 64), MakeRect(0, 0, 32, 64), MakeRect(32, 0, 64, 64)},
           Case{MakeRect(0, 0, 512, 256), MakeRect(0, 0, 256, 256), MakeRect(256, 0, 512, 256)},
           Case{MakeRect(10, 20, 17, 29), MakeRect(10, 20, 17, 24), MakeRect(10, 24, 17, 29)},
       }) {
    const auto [a, b] = splitRect(c.r);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

TEST(TileEncoder, NoisyRectangleIsSplitIntoFittingHalves) {
  const auto img = testdata::Noise(512, 256, 7);
  const Picture pic = View(img);
  tileEncoder te;
  const auto e = encode(te, pic, pic.Bounds, 95, 95);
  ASSERT_GT(e.frames.size(), 1u);
  // The first split is into 256×256 halves; each half splits further only
  // inside itself.
  const auto first = ParseTile(e.frames.front());
  EXPECT_LE(first.W, 256);
  EXPECT_FALSE(e.lossy);
  for (const auto& f : e.frames) EXPECT_EQ(ParseTile(f).Type, 1);
  checkFrames(e.frames, pic, pic.Bounds, 80);
}

TEST(TileEncoder, SplitStopsAtEightByEight) {
  for (const Rect r : {MakeRect(0, 0, 16, 16), MakeRect(0, 0, 33, 64), MakeRect(5, 3, 40, 20)}) {
    const auto img = testdata::Noise(64, 64, 3);
    const Picture pic = View(img);
    tileEncoder te;
    te.limit = 10;  // nothing fits
    const auto e = encode(te, pic, r, 80, 80);
    for (const auto& f : e.frames) {
      const auto t = ParseTile(f);
      EXPECT_LE(t.W, 8);
      EXPECT_LE(t.H, 8);
    }
    checkFrames(e.frames, pic, r, 80);
  }
  // 16×16: two splits, four 8×8 frames in left/right then top/bottom order.
  const auto img = testdata::Noise(16, 16, 1);
  tileEncoder te;
  te.limit = 10;
  const auto e = encode(te, View(img), MakeRect(0, 0, 16, 16), 80, 80);
  ASSERT_EQ(e.frames.size(), 4u);
  const int want[4][2] = {{0, 0}, {0, 8}, {8, 0}, {8, 8}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(ParseTile(e.frames[i]).X, want[i][0]);
    EXPECT_EQ(ParseTile(e.frames[i]).Y, want[i][1]);
  }
}

TEST(TileEncoder, HalvesChooseTheirOwnCodec) {
  // Left half noise, right half flat: too big as one JPEG under a lowered
  // limit, so the halves go out as JPEG and PNG.
  auto img = testdata::Noise(512, 256, 5);
  for (int y = 0; y < 256; y++) {
    for (int x = 256; x < 512; x++) {
      uint8_t* p = img.Pix.data() + (static_cast<size_t>(y) * 512 + x) * 4;
      p[0] = p[1] = p[2] = 240;
    }
  }
  const Picture pic = View(img);
  tileEncoder te;
  te.limit = 20000;
  const auto e = encode(te, pic, pic.Bounds, 60, 80);
  ASSERT_GE(e.frames.size(), 2u);
  EXPECT_EQ(ParseTile(e.frames.front()).Type, 1);
  EXPECT_EQ(ParseTile(e.frames.back()).Type, 4);
  EXPECT_TRUE(e.lossy);
  checkFrames(e.frames, pic, pic.Bounds, 90);
}

TEST(TileEncoder, LossyFlag) {
  struct Case {
    bool photo;
    int q, full;
    bool lossy;
  };
  for (const auto& c : {Case{true, 60, 80, true}, Case{true, 80, 80, false}, Case{true, 50, 50, false},
                        Case{false, 60, 80, false}}) {
    SCOPED_TRACE(testing::Message() << c.photo << " q" << c.q << " full" << c.full);
    const auto img = c.photo ? testdata::Photo(128, 64, 1) : testdata::Solid(128, 64, {1, 1, 1, 255});
    const Picture pic = View(img);
    tileEncoder te;
    const auto e = encode(te, pic, pic.Bounds, c.q, c.full);
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_EQ(ParseTile(e.frames[0]).Type, c.photo ? 1 : 4);
    EXPECT_EQ(e.lossy, c.lossy);
    checkFrames(e.frames, pic, pic.Bounds, 6);
  }
}

TEST(TileEncoder, PNGKeptOnlyWhenSmallEnough) {
  // 256 colours in single pixels compress badly: the PNG is dropped for JPEG.
  platform::Image img = testdata::Solid(64, 64, {0, 0, 0, 255});
  for (int i = 0; i < 64 * 64; i++) {
    img.Pix[static_cast<size_t>(i) * 4] = static_cast<uint8_t>((i * 97) % 256);
  }
  const Picture pic = View(img);
  tileEncoder te;
  Indexed ix;
  ASSERT_TRUE(te.palette(pic, pic.Bounds, ix));
  const auto e = encode(te, pic, pic.Bounds, 80, 80);
  ASSERT_EQ(e.frames.size(), 1u);
  EXPECT_EQ(ParseTile(e.frames[0]).Type, 1);
}

TEST(TileEncoder, PositionsAreRelativeToTheFrame) {
  const auto img = testdata::Photo(200, 100, 2);
  const Picture pic = View(img, {100, 50});
  tileEncoder te;
  const Rect r = MakeRect(164, 82, 196, 114);
  const auto e = encode(te, pic, r, 80, 80);
  ASSERT_EQ(e.frames.size(), 1u);
  const auto t = ParseTile(e.frames[0]);
  EXPECT_EQ(t.X, 64);
  EXPECT_EQ(t.Y, 32);
  EXPECT_EQ(t.W, 32);
  EXPECT_EQ(t.H, 32);
  EXPECT_EQ(t.FrameW, 200);
  EXPECT_EQ(t.FrameH, 100);
  checkFrames(e.frames, pic, r, 6);
}

TEST(TileEncoder, BuffersAreReusedAcrossSizes) {
  // A large rectangle, then small ones, then a large one again with the same
  // encoder: every result decodes to its own pixels.
  const auto img = testdata::Desktop(640, 480, 4);
  const Picture pic = View(img);
  tileEncoder te;
  for (const Rect r : {MakeRect(0, 0, 512, 256), MakeRect(3, 5, 20, 9), MakeRect(100, 200, 612, 456),
                       MakeRect(600, 440, 640, 480)}) {
    const auto e = encode(te, pic, r, 80, 80);
    checkFrames(e.frames, pic, r, 10);
  }
}

// Pictures for the palette passes: n colours (alpha random) in runs of
// random length, so that blocks of eight pixels are runs, mixes of cached
// colours and mixes with new ones.
platform::Image runsOf(int w, int h, int n, int maxRun, uint32_t seed) {
  platform::Image img = testdata::Solid(w, h, {0, 0, 0, 255});
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.Pix.size();) {
    const uint32_t c = rng() % static_cast<uint32_t>(n);
    const uint8_t alpha = static_cast<uint8_t>(rng());
    for (uint32_t k = 1 + rng() % static_cast<uint32_t>(maxRun); k > 0 && i < img.Pix.size(); k--, i += 4) {
      img.Pix[i] = static_cast<uint8_t>(c * 37);
      img.Pix[i + 1] = static_cast<uint8_t>(c >> 3);
      img.Pix[i + 2] = static_cast<uint8_t>(255 - c);
      img.Pix[i + 3] = alpha;
    }
  }
  return img;
}

TEST(TileEncoder, PalettePassesAgreeWithTheReference) {
  struct Case {
    const char* name;
    platform::Image img;
  };
  std::vector<Case> cases;
  cases.push_back({"desktop", testdata::Desktop(700, 300, 3)});
  cases.push_back({"photo", testdata::Photo(300, 100, 4)});
  cases.push_back({"solid", testdata::Solid(100, 40, {255, 255, 255, 7})});
  cases.push_back({"256 blocks", testdata::Colors(256, 64, 256)});
  cases.push_back({"257 blocks", testdata::Colors(256, 64, 257)});
  for (int n : {1, 2, 3, 7, 8, 9, 16, 17, 40, 255, 256, 257, 300}) {
    for (int run : {1, 3, 12}) {
      cases.push_back({"runs", runsOf(97, 61, n, run, static_cast<uint32_t>(n * 10 + run))});
    }
  }
  // Exactly 256 and 257 colours, the last one new in the very last pixel.
  for (int n : {256, 257}) {
    platform::Image img = testdata::Solid(n, 2, {0, 0, 0, 255});
    for (int i = 0; i < n; i++) img.Pix[static_cast<size_t>(n + i) * 4] = static_cast<uint8_t>(i);
    if (n == 257) img.Pix[static_cast<size_t>(2 * n - 1) * 4 + 1] = 1;
    cases.push_back({n == 256 ? "256 in the last row" : "257 in the last pixel", img});
  }
  // Eight colours that differ in single bits only, so that few ways of
  // telling them apart by a few of their bits exist; and eight in the top
  // bits of blue.
  for (int shift : {0, 21}) {
    platform::Image img = testdata::Solid(128, 24, {0, 0, 0, 255});
    std::mt19937 rng(static_cast<uint32_t>(shift));
    for (size_t i = 0; i < img.Pix.size(); i += 4) {
      const uint32_t word = shift == 0 ? 1u << (rng() % 8) : (rng() % 8) << 21;
      img.Pix[i] = static_cast<uint8_t>(word);
      img.Pix[i + 1] = static_cast<uint8_t>(word >> 8);
      img.Pix[i + 2] = static_cast<uint8_t>(word >> 16);
    }
    cases.push_back({shift == 0 ? "single bits" : "blue bits", img});
  }
  // One colour per row in rows of a multiple of 32 pixels: every row starts
  // with a new colour where the previous row's run ends; then a text
  // console, whose colours come one at a time.
  {
    platform::Image img = testdata::Solid(128, 20, {0, 0, 0, 255});
    for (int y = 0; y < 20; y++) {
      for (int x = 0; x < 128; x++) img.Pix[(static_cast<size_t>(y) * 128 + x) * 4 + 1] = static_cast<uint8_t>(y % 11);
    }
    cases.push_back({"row colours", img});
  }
  cases.push_back({"terminal", testdata::Terminal(640, 200, 5)});
  // White first, another colour from pixel 32 or 64 on: white's colour
  // bytes are those of no pixel at all, inverted.
  for (const int from : {32, 64}) {
    platform::Image img = testdata::Solid(160, 4, {255, 255, 255, static_cast<uint8_t>(from)});
    for (int y = 0; y < 4; y++) {
      for (int x = from + y; x < 160; x += 3) img.Pix[(static_cast<size_t>(y) * 160 + x) * 4 + 1] = 0;
    }
    cases.push_back({"white first", img});
  }
  // Alpha-only differences everywhere, next to white pixels.
  {
    platform::Image img = testdata::Solid(64, 16, {255, 255, 255, 255});
    std::mt19937 rng(9);
    for (size_t i = 0; i < img.Pix.size(); i += 4) {
      img.Pix[i + 3] = static_cast<uint8_t>(rng());
      if (rng() % 5 == 0) img.Pix[i + 1] = 254;
    }
    cases.push_back({"alpha", img});
  }
  tileEncoder te;
  const bool haveSimd = te.simd;
  for (const auto& c : cases) {
    const Picture pic = View(c.img);
    const int w = c.img.Width, h = c.img.Height;
    for (const Rect r : {pic.Bounds, MakeRect(1, 0, w, h), MakeRect(3, 1, std::min(w, 3 + 9), h),
                         MakeRect(w / 2, h / 2, w, h), MakeRect(0, 0, std::min(w, 7), 1)}) {
      if (r.Empty()) continue;
      SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h << " rect " << r.Min.X << "," << r.Min.Y
                                      << "-" << r.Max.X << "," << r.Max.Y);
      Indexed want;
      const bool ok = te.paletteReference(pic, r, want);
      std::vector<uint8_t> wantPix;
      std::vector<std::array<uint8_t, 4>> wantColors;
      if (ok) {
        for (int y = 0; y < r.Dy(); y++) wantPix.insert(wantPix.end(), want.Pix + y * want.Stride, want.Pix + y * want.Stride + r.Dx());
        wantColors.assign(want.Palette, want.Palette + want.Colors);
      }
      for (bool vec : {false, true}) {
        if (vec && !haveSimd) continue;
        SCOPED_TRACE(vec ? "AVX2 pass" : "portable pass");
        te.simd = vec;
        Indexed got;
        ASSERT_EQ(te.palette(pic, r, got), ok);
        if (!ok) continue;
        ASSERT_EQ(got.Width, r.Dx());
        ASSERT_EQ(got.Height, r.Dy());
        ASSERT_EQ(got.Colors, static_cast<int>(wantColors.size()));
        for (int i = 0; i < got.Colors; i++) ASSERT_EQ(got.Palette[i], wantColors[static_cast<size_t>(i)]) << i;
        for (int y = 0; y < r.Dy(); y++) {
          EXPECT_EQ(got.Pix[y * got.Stride - 1], 0);  // PNG filter byte
          for (int x = 0; x < r.Dx(); x++) {
            ASSERT_EQ(got.Pix[y * got.Stride + x], wantPix[static_cast<size_t>(y) * r.Dx() + x]) << x << "," << y;
          }
        }
      }
      te.simd = haveSimd;
    }
  }
}

TEST(TileEncoder, KeepCopiesExactlyTheRectangle) {
  // With few colours (PNG), with many (the palette test gives up early) and
  // the 8×8 floor of a split; destinations at odd addresses.
  for (const auto& img : {testdata::Desktop(300, 200, 2), testdata::Photo(300, 200, 2), testdata::Noise(300, 200, 2)}) {
    for (const Rect r : {MakeRect(0, 0, 300, 200), MakeRect(5, 7, 290, 199), MakeRect(32, 32, 40, 40)}) {
      for (size_t skew : {0, 1, 4, 12}) {
        const Picture pic = View(img);
        const size_t stride = 300 * 4 + 20;
        std::vector<uint8_t> dst(skew + stride * 200, 0xab);
        tileEncoder te;
        std::vector<std::string> frames;
        bool lossy = false;
        ASSERT_TRUE(te.encodeRect(pic, r, 80, 80, pic.Bounds, frames, lossy, Copy{dst.data() + skew, stride}));
        for (int y = 0; y < 200; y++) {
          for (int x = 0; x < 300 + 5; x++) {
            const uint8_t* d = dst.data() + skew + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            const bool inside = y < r.Dy() && x < r.Dx();
            for (int b = 0; b < 4; b++) {
              ASSERT_EQ(d[b], inside ? pic.At(r.Min.X + x, r.Min.Y + y)[b] : 0xab) << x << "," << y << " skew " << skew;
            }
          }
        }
        // The frames are the same as without the copy.
        std::vector<std::string> plain;
        ASSERT_TRUE(te.encodeRect(pic, r, 80, 80, pic.Bounds, plain, lossy));
        EXPECT_EQ(frames, plain);
      }
    }
  }
}

}  // namespace
}  // namespace quillowmar::screen
