#include "agent/internal/screen/encoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <zlib.h>

#include "agent/internal/screen/decode_testutil.hpp"
#include "agent/internal/screen/testdata.hpp"

namespace quillowmar::screen {
namespace {

using testutil::ParseTile;

// Canvas plays the viewer: it decodes every tile frame and draws it.
struct Canvas {
  int W = 0, H = 0;
  std::vector<uint8_t> pix;
  int pngTiles = 0, jpegTiles = 0;

  // The viewer's one inflater for the tiles of type 6.
  z_stream zs{};
  bool zinit = false;
  int zgen = 0;
  int streamTiles = 0;
  int copies = 0;
  ~Canvas() {
    if (zinit) inflateEnd(&zs);
  }
  // inflateTile decodes a tile of type 6 into RGBA.
  testutil::Decoded inflateTile(std::string_view f, int w, int h) {
    testutil::Decoded d;
    const int gen = static_cast<uint8_t>(f[13]);
    if (gen != zgen) {
      if (zinit) inflateEnd(&zs);
      zs = z_stream{};
      zinit = inflateInit(&zs) == Z_OK;
      zgen = gen;
    }
    std::string out(1 + 768 + static_cast<size_t>(h) * (1 + static_cast<size_t>(w)), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.data() + 14));
    zs.avail_in = static_cast<uInt>(f.size() - 14);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || zs.avail_in != 0) {
      d.Err = "inflate failed";
      return d;
    }
    const size_t got = out.size() - zs.avail_out;
    const auto* o = reinterpret_cast<const uint8_t*>(out.data());
    const int n = o[0] + 1;
    const int depth = pngBitDepth(n);
    const size_t rowBytes = (static_cast<size_t>(w) * depth + 7) / 8;
    if (got != 1 + 3 * static_cast<size_t>(n) + static_cast<size_t>(h) * (1 + rowBytes)) {
      d.Err = "inflated size " + std::to_string(got);
      return d;
    }
    d.W = w;
    d.H = h;
    d.RGBA.resize(static_cast<size_t>(w) * h * 4);
    const uint8_t* rows = o + 1 + 3 * n;
    for (int y = 0; y < h; y++) {
      const uint8_t* row = rows + static_cast<size_t>(y) * (1 + rowBytes) + 1;
      for (int x = 0; x < w; x++) {
        const int bit = x * depth;
        const int idx = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
        uint8_t* px = d.RGBA.data() + (static_cast<size_t>(y) * w + x) * 4;
        std::memcpy(px, o + 1 + 3 * idx, 3);
        px[3] = 255;
      }
    }
    d.Ok = true;
    return d;
  }

  void apply(const std::vector<std::string>& frames) {
    for (const auto& f : frames) {
      ASSERT_LE(f.size(), 61440u);
      const auto t = ParseTile(f);
      if (t.Type == 7) {
        // A copy within the picture: rows from the source y to t.Y.
        ASSERT_EQ(f.size(), 15u);
        ASSERT_EQ(W, t.FrameW);
        const int sy = (static_cast<uint8_t>(f[13]) << 8) | static_cast<uint8_t>(f[14]);
        ASSERT_LE(sy + t.H, H);
        ASSERT_LE(t.Y + t.H, H);
        std::vector<uint8_t> src(pix);
        for (int y = 0; y < t.H; y++) {
          std::memcpy(pix.data() + (static_cast<size_t>(t.Y + y) * W + t.X) * 4,
                      src.data() + (static_cast<size_t>(sy + y) * W + t.X) * 4, static_cast<size_t>(t.W) * 4);
        }
        copies++;
        continue;
      }
      ASSERT_TRUE(t.Type == 1 || t.Type == 4 || t.Type == 6);
      if (W != t.FrameW || H != t.FrameH) {
        W = t.FrameW;
        H = t.FrameH;
        pix.assign(static_cast<size_t>(W) * H * 4, 0);
      }
      ASSERT_LE(t.X + t.W, W);
      ASSERT_LE(t.Y + t.H, H);
      const auto d = t.Type == 6 ? inflateTile(f, t.W, t.H) : testutil::Decode(t);
      ASSERT_TRUE(d.Ok) << d.Err;
      ASSERT_EQ(d.W, t.W);
      ASSERT_EQ(d.H, t.H);
      (t.Type == 6 ? streamTiles : t.Type == 4 ? pngTiles : jpegTiles)++;
      for (int y = 0; y < t.H; y++) {
        std::memcpy(pix.data() + (static_cast<size_t>(t.Y + y) * W + t.X) * 4,
                    d.RGBA.data() + static_cast<size_t>(y) * t.W * 4, static_cast<size_t>(t.W) * 4);
      }
    }
  }
  // meanDiff compares the colour channels with the picture.
  double meanDiff(const Picture& pic) const {
    double s = 0;
    for (int y = 0; y < H; y++) {
      const uint8_t* a = pic.At(pic.Bounds.Min.X, pic.Bounds.Min.Y + y);
      const uint8_t* b = pix.data() + static_cast<size_t>(y) * W * 4;
      for (int i = 0; i < W * 4; i++) {
        if (i % 4 != 3) s += std::abs(int{a[i]} - int{b[i]});
      }
    }
    return s / (static_cast<double>(W) * H * 3);
  }
};

std::vector<std::string> encodeOK(Encoder& e, const Picture& pic, const ChangeHint& hint = {}) {
  auto r = e.Encode(pic, hint);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : std::vector<std::string>{};
}

// tilesOf counts the tiles covered by the frames.
int tilesOf(const std::vector<std::string>& frames) {
  int n = 0;
  for (const auto& f : frames) {
    const auto t = ParseTile(f);
    n += ((t.W + 31) / 32) * ((t.H + 31) / 32);
  }
  return n;
}

TEST(Encoder, GridOf1920x1080) {
  const auto img = testdata::Solid(1920, 1080, {0, 0, 0, 255});
  Encoder e(80);
  encodeOK(e, View(img));
  EXPECT_EQ(e.Cols(), 60);
  EXPECT_EQ(e.Rows(), 34);
  EXPECT_EQ(e.section(0), MakeRect(0, 0, 32, 32));
  EXPECT_EQ(e.section(61), MakeRect(32, 32, 64, 64));
  EXPECT_EQ(e.section(60 * 33), MakeRect(0, 1056, 32, 1080));
  EXPECT_EQ(e.section(60 * 34 - 1), MakeRect(1888, 1056, 1920, 1080));
}

TEST(Encoder, GridFollowsTheBounds) {
  const auto img = testdata::Solid(100, 50, {0, 0, 0, 255});
  Encoder e(80);
  encodeOK(e, View(img, {-40, 300}));
  EXPECT_EQ(e.Cols(), 4);
  EXPECT_EQ(e.Rows(), 2);
  EXPECT_EQ(e.section(3), MakeRect(56, 300, 60, 332));
  EXPECT_EQ(e.section(7), MakeRect(56, 332, 60, 350));
  std::vector<int> touched;
  e.forEachSection(MakeRect(-8, 331, 30, 333), [&](int i) { touched.push_back(i); });
  EXPECT_EQ(touched, (std::vector<int>{1, 2, 5, 6}));
}

TEST(Encoder, Changed) {
  auto a = testdata::Photo(64, 64, 1);
  auto b = a;
  const Rect r = MakeRect(32, 32, 64, 64);
  EXPECT_FALSE(Encoder::changed(View(a), View(b), r));
  b.Pix[(40 * 64 + 40) * 4 + 3] ^= 1;  // alpha counts here
  EXPECT_TRUE(Encoder::changed(View(a), View(b), r));
  EXPECT_FALSE(Encoder::changed(View(a), View(b), MakeRect(0, 0, 32, 32)));
}

TEST(Encoder, Cover) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> marked;  // col, row
    std::vector<Rect> want;                   // in tiles
  };
  auto run = [](int c0, int c1, int r) {
    std::vector<std::pair<int, int>> v;
    for (int c = c0; c < c1; c++) v.push_back({c, r});
    return v;
  };
  auto column = [](int c, int r0, int r1) {
    std::vector<std::pair<int, int>> v;
    for (int r = r0; r < r1; r++) v.push_back({c, r});
    return v;
  };
  auto block = [](int c0, int c1, int r0, int r1) {
    std::vector<std::pair<int, int>> v;
    for (int r = r0; r < r1; r++) {
      for (int c = c0; c < c1; c++) v.push_back({c, r});
    }
    return v;
  };
  auto lshape = column(0, 0, 3);
  for (int c = 1; c < 4; c++) lshape.push_back({c, 2});
  const std::vector<Case> cases = {
      {"one tile", {{3, 4}}, {MakeRect(3, 4, 4, 5)}},
      {"run of 20 is 16 + 4", run(2, 22, 1), {MakeRect(2, 1, 18, 2), MakeRect(18, 1, 22, 2)}},
      {"column of 20 is 8, 8, 4", column(5, 0, 20),
       {MakeRect(5, 0, 6, 8), MakeRect(5, 8, 6, 16), MakeRect(5, 16, 6, 20)}},
      {"gap splits a run", {{0, 0}, {1, 0}, {3, 0}}, {MakeRect(0, 0, 2, 1), MakeRect(3, 0, 4, 1)}},
      // Spans stop growing when the next row's span differs; emitted by the
      // row where they stopped, then the last row's spans.
      {"L shape", lshape, {MakeRect(0, 0, 1, 2), MakeRect(0, 2, 4, 3)}},
      {"block 20×10", block(0, 20, 0, 10),
       {MakeRect(0, 0, 16, 8), MakeRect(16, 0, 20, 8), MakeRect(0, 8, 16, 10), MakeRect(16, 8, 20, 10)}},
      {"stopped spans before open ones", [&] {
         auto v = block(0, 2, 0, 2);
         v.push_back({5, 0});
         return v;
       }(),
       {MakeRect(5, 0, 6, 1), MakeRect(0, 0, 2, 2)}},
  };
  const auto img = testdata::Solid(24 * 32, 24 * 32 - 5, {0, 0, 0, 255});
  Encoder e(80);
  encodeOK(e, View(img, {10, 20}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> mask(static_cast<size_t>(e.Cols()) * e.Rows(), 0);
    for (auto [col, row] : c.marked) mask[static_cast<size_t>(row) * e.Cols() + col] = 1;
    std::vector<Rect> got;
    e.cover(mask, got);
    std::vector<Rect> want;
    for (const Rect& t : c.want) {
      want.push_back(MakeRect(10 + t.Min.X * 32, 20 + t.Min.Y * 32, std::min(10 + 24 * 32, 10 + t.Max.X * 32),
                              std::min(20 + 24 * 32 - 5, 20 + t.Max.Y * 32)));
    }
    EXPECT_EQ(got, want);
  }
  // The last row is cut at the picture's edge.
  std::vector<uint8_t> mask(static_cast<size_t>(e.Cols()) * e.Rows(), 0);
  mask.back() = 1;
  std::vector<Rect> got;
  e.cover(mask, got);
  EXPECT_EQ(got, (std::vector<Rect>{MakeRect(10 + 23 * 32, 20 + 23 * 32, 10 + 24 * 32, 20 + 24 * 32 - 5)}));
}

TEST(Encoder, IdenticalPicturesGiveNoFrames) {
  const auto img = testdata::Desktop(1920, 1080, 1);
  Encoder e(80);
  Canvas cv;
  cv.apply(encodeOK(e, View(img)));
  EXPECT_EQ(cv.W, 1920);
  EXPECT_EQ(e.LossyCount(), 0);
  const auto copy = img;
  EXPECT_TRUE(encodeOK(e, View(copy)).empty());
  EXPECT_TRUE(encodeOK(e, View(img)).empty());
}

TEST(Encoder, SmallChangeSendsItsTiles) {
  struct Case {
    Rect change;
    Rect sent;
  };
  for (const auto& c : {Case{MakeRect(64, 32, 96, 64), MakeRect(64, 32, 96, 64)},
                        Case{MakeRect(60, 60, 70, 70), MakeRect(32, 32, 96, 96)},
                        Case{MakeRect(1900, 1070, 1901, 1071), MakeRect(1888, 1056, 1920, 1080)}}) {
    auto img = testdata::Desktop(1920, 1080, 2);
    Encoder e(80);
    Canvas cv;
    cv.apply(encodeOK(e, View(img)));
    for (int y = c.change.Min.Y; y < c.change.Max.Y; y++) {
      for (int x = c.change.Min.X; x < c.change.Max.X; x++) img.Pix[(static_cast<size_t>(y) * 1920 + x) * 4] ^= 0x55;
    }
    const auto frames = encodeOK(e, View(img));
    ASSERT_EQ(frames.size(), 1u);
    const auto t = ParseTile(frames[0]);
    EXPECT_EQ(MakeRect(t.X, t.Y, t.X + t.W, t.Y + t.H), c.sent);
    cv.apply(frames);
    EXPECT_EQ(cv.meanDiff(View(img)), 0);
  }
}

// With exact rectangles a change goes out as the bounding box of its
// changed pixels, losslessly where its tile would have been; a whole frame
// stays whole.
TEST(Encoder, ExactRectsShrinkToTheChangedPixels) {
  struct Case {
    std::vector<Rect> changes;
    std::vector<Rect> sent;
  };
  const Case cases[] = {
      {{MakeRect(60, 60, 70, 70)}, {MakeRect(60, 60, 70, 70)}},
      {{MakeRect(1900, 1070, 1901, 1071)}, {MakeRect(1900, 1070, 1901, 1071)}},
      // Two changes in one cover rectangle: their common box.
      {{MakeRect(40, 40, 45, 41), MakeRect(50, 60, 51, 62)}, {MakeRect(40, 40, 51, 62)}},
      // Two rectangles of tiles apart: each its own box.
      {{MakeRect(3, 5, 4, 6), MakeRect(700, 300, 705, 302)}, {MakeRect(3, 5, 4, 6), MakeRect(700, 300, 705, 302)}},
  };
  for (const Case& c : cases) {
    auto img = testdata::Desktop(1920, 1080, 2);
    Encoder e(80);
    e.Ext.ExactRects = true;
    Canvas cv;
    const auto first = encodeOK(e, View(img));
    EXPECT_EQ(tilesOf(first), e.Cols() * e.Rows());  // the first frame is whole
    cv.apply(first);
    for (const Rect& ch : c.changes) {
      for (int y = ch.Min.Y; y < ch.Max.Y; y++) {
        for (int x = ch.Min.X; x < ch.Max.X; x++) img.Pix[(static_cast<size_t>(y) * 1920 + x) * 4] ^= 0x55;
      }
    }
    const auto frames = encodeOK(e, View(img));
    std::vector<Rect> got;
    for (const auto& f : frames) {
      const auto t = ParseTile(f);
      got.push_back(MakeRect(t.X, t.Y, t.X + t.W, t.Y + t.H));
    }
    EXPECT_EQ(got, c.sent);
    cv.apply(frames);
    EXPECT_EQ(cv.meanDiff(View(img)), 0);
    EXPECT_TRUE(encodeOK(e, View(img)).empty());
  }
}

// A tile sent lossy stays lossy when a later exact rectangle covers only
// part of it, and is refined; covered whole losslessly, it is not.
TEST(Encoder, ExactRectsKeepLossyMarksOfTheRestOfATile) {
  auto img = testdata::Photo(256, 256, 7);
  Encoder e(80);
  e.Ext.ExactRects = true;
  Canvas cv;
  cv.apply(encodeOK(e, View(img)));
  ASSERT_EQ(e.LossyCount(), e.Cols() * e.Rows());
  // A flat 4×4 patch inside tile 0: a lossless rectangle of 4×4.
  for (int y = 4; y < 8; y++) {
    for (int x = 4; x < 8; x++) std::memcpy(&img.Pix[(static_cast<size_t>(y) * 256 + x) * 4], "\x10\x20\x30\xff", 4);
  }
  auto frames = encodeOK(e, View(img));
  cv.apply(frames);
  EXPECT_TRUE(e.Lossy(0));
  // The quiet frames refine every tile, tile 0 included.
  for (int i = 0; i < 10 && e.LossyCount() > 0; i++) cv.apply(encodeOK(e, View(img)));
  EXPECT_EQ(e.LossyCount(), 0);
  EXPECT_LT(cv.meanDiff(View(img)), 3);
}

// With the deflate stream, palette rectangles come as tiles of type 6 that
// one inflater decodes in order, exactly; lines that repeat (but for a
// number) scrolling by cost a fraction of a PNG file per rectangle, photos
// still go as JPEG, and a reset starts a new stream generation.
TEST(Encoder, DeflateStreamCarriesThePaletteTiles) {
  const auto line = testdata::Desktop(1280, 16, 5);
  // Line n: the same text with its number as a few pixels at the left.
  auto putLine = [&](platform::Image& img, int row, int n) {
    std::memcpy(img.Pix.data() + static_cast<size_t>(row) * 16 * 1280 * 4, line.Pix.data(), line.Pix.size());
    for (int b = 0; b < 12; b++) {
      uint8_t* p = img.Pix.data() + ((static_cast<size_t>(row) * 16 + 4) * 1280 + 4 + 3 * b) * 4;
      const uint8_t v = (n >> b) & 1 ? 255 : 0;
      p[0] = p[1] = p[2] = v;
    }
  };
  int64_t bytes[2] = {0, 0};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "png");
    platform::Image img = testdata::Solid(1280, 720, {0, 0, 0, 255});
    for (int r = 0; r < 45; r++) putLine(img, r, r);
    Encoder e(80);
    e.Ext.ExactRects = true;
    e.Ext.DeflateStream = stream;
    Canvas cv;
    for (int f = 0; f < 12; f++) {
      if (f > 0) {
        std::memmove(img.Pix.data(), img.Pix.data() + 16 * 1280 * 4, (720 - 16) * 1280 * 4);
        putLine(img, 44, 44 + f);
      }
      const auto frames = encodeOK(e, View(img));
      if (f > 0) {
        for (const auto& fr : frames) bytes[stream] += static_cast<int64_t>(fr.size());
      }
      cv.apply(frames);
      ASSERT_EQ(cv.meanDiff(View(img)), 0) << "frame " << f;
    }
    EXPECT_EQ(cv.pngTiles == 0, stream);
    EXPECT_EQ(cv.streamTiles > 0, stream);
    if (stream) {
      const int gen = cv.zgen;
      e.Reset();
      cv.apply(encodeOK(e, View(img)));
      EXPECT_EQ(cv.zgen, gen + 1);
      EXPECT_EQ(cv.meanDiff(View(img)), 0);
      // A photo is no palette: JPEG as before.
      const auto photo = testdata::Photo(1280, 720, 2);
      cv.apply(encodeOK(e, View(photo)));
      EXPECT_GT(cv.jpegTiles, 0);
    }
  }
  EXPECT_LT(bytes[1], bytes[0] / 2) << "stream " << bytes[1] << " png " << bytes[0];
}

// Settling: after a heavy change the quiet frames refine every tile into
// its last form, text that went out as JPEG exact, a photo as JPEG at 4:4:4
// and quality 95 (a mean difference below 1 per channel).
TEST(Encoder, SettleMakesTheStillPictureLossless) {
  struct Case {
    const char* name;
    platform::Image img;
    double most;  // mean difference once settled
  };
  // Dense small text of many shades: a palette, but no PNG small enough.
  auto dense = testdata::Solid(1280, 720, {0, 0, 0, 255});
  uint32_t seed = 9;
  for (size_t i = 0; i < dense.Pix.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    const uint8_t v = static_cast<uint8_t>((seed >> 26) * 4);
    dense.Pix[i] = dense.Pix[i + 1] = dense.Pix[i + 2] = v;
  }
  Case cases[] = {{"dense text", dense, 0}, {"photo", testdata::Photo(1280, 720, 3), 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stream : {false, true}) {
      Encoder e(80);
      e.Ext.ExactRects = true;
      e.Ext.DeflateStream = stream;
      e.Ext.Settle = true;
      Canvas cv;
      cv.apply(encodeOK(e, View(c.img)));
      EXPECT_GT(cv.jpegTiles, 0);  // the heavy change fell to JPEG at 60
      EXPECT_GT(e.LossyCount(), 0);
      int frames = 0;
      while (e.LossyCount() > 0 || e.UnsettledCount() > 0) {
        // Quiet frames: first the refinement at full quality, then, once
        // still for kSettleFrames frames, the last form.
        cv.apply(encodeOK(e, View(c.img)));
        ASSERT_LT(++frames, 80);
      }
      const int tiles = e.Cols() * e.Rows();
      EXPECT_LE(frames, 2 * ((tiles + 95) / 96) + kSettleFrames);
      EXPECT_FALSE(e.Settling());
      EXPECT_TRUE(encodeOK(e, View(c.img)).empty());
      EXPECT_LE(cv.meanDiff(View(c.img)), c.most);
    }
  }
}

// A terminal that scrolls goes as a copy of the rows that moved and the
// new line: a fraction of the bytes, the same picture; scrolling back down
// too; and a picture that did not scroll sends no copy.
TEST(Encoder, ScrollCopySendsWhatMovedAsACopy) {
  int64_t bytes[2] = {0, 0};
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "tiles");
    auto img = testdata::Terminal(1280, 720, 4);
    Encoder e(80);
    e.Ext.ExactRects = true;
    e.Ext.DeflateStream = true;
    e.Ext.ScrollCopy = copy;
    Canvas cv;
    cv.apply(encodeOK(e, View(img)));
    for (int f = 1; f <= 12; f++) {
      // Up one 16-pixel line (a new one below), and every fourth frame back
      // down one (a new one above), in the terminal's box 40…680 × 32…712.
      const bool down = f % 4 == 0;
      const auto fresh = testdata::Terminal(640, 16, 200 + f);
      for (int y = 0; y < 680 - 16; y++) {
        const int dst = down ? 711 - y : 32 + y;
        const int src = down ? dst - 16 : dst + 16;
        std::memcpy(&img.Pix[(static_cast<size_t>(dst) * 1280 + 40) * 4], &img.Pix[(static_cast<size_t>(src) * 1280 + 40) * 4], 640 * 4);
      }
      const int line = down ? 32 : 712 - 16;
      for (int y = 0; y < 16; y++) {
        std::memcpy(&img.Pix[(static_cast<size_t>(line + y) * 1280 + 40) * 4], &fresh.Pix[static_cast<size_t>(y) * 640 * 4], 640 * 4);
      }
      const auto frames = encodeOK(e, View(img));
      for (const auto& fr : frames) bytes[copy] += static_cast<int64_t>(fr.size());
      cv.apply(frames);
      ASSERT_EQ(cv.meanDiff(View(img)), 0) << "frame " << f;
    }
    EXPECT_EQ(cv.copies, copy ? 12 : 0);
  }
  EXPECT_LT(bytes[1], bytes[0] / 4) << "copy " << bytes[1] << " tiles " << bytes[0];
  // No scroll, no copy: a photo replaced by another.
  Encoder e(80);
  e.Ext.ScrollCopy = true;
  Canvas cv;
  cv.apply(encodeOK(e, View(testdata::Photo(640, 480, 1))));
  cv.apply(encodeOK(e, View(testdata::Photo(640, 480, 2))));
  EXPECT_EQ(cv.copies, 0);
}

// Scrolls says whether a copy would bring most of a change into place: a
// terminal scrolled by a line, not a new photo, not a small change, and
// only for a viewer that decodes copies.
TEST(Encoder, ScrollsTellsAScrollFromOtherChanges) {
  auto img = testdata::Terminal(1280, 720, 4);
  Encoder e(80);
  e.Ext.ScrollCopy = true;
  EXPECT_FALSE(e.Scrolls(View(img))) << "nothing sent yet";
  encodeOK(e, View(img));
  EXPECT_FALSE(e.Scrolls(View(img))) << "unchanged";
  auto scrolled = img;
  for (int y = 32; y < 712 - 16; y++) {
    std::memcpy(&scrolled.Pix[(static_cast<size_t>(y) * 1280 + 40) * 4], &img.Pix[(static_cast<size_t>(y + 16) * 1280 + 40) * 4], 640 * 4);
  }
  EXPECT_TRUE(e.Scrolls(View(scrolled)));
  auto small = img;
  small.Pix[(100 * 1280 + 100) * 4] ^= 0xFF;
  EXPECT_FALSE(e.Scrolls(View(small)));
  const auto photo = testdata::Photo(1280, 720, 5);
  EXPECT_FALSE(e.Scrolls(View(photo)));
  e.Ext.ScrollCopy = false;
  EXPECT_FALSE(e.Scrolls(View(scrolled)));
  // Asking changes nothing of what Encode sends.
  e.Ext.ScrollCopy = true;
  Encoder plain(80);
  plain.Ext.ScrollCopy = true;
  encodeOK(plain, View(img));
  EXPECT_TRUE(encodeOK(e, View(scrolled)) == encodeOK(plain, View(scrolled)));
}

TEST(Encoder, HeavyChangeIsRefinedOverQuietFrames) {
  const auto img = testdata::Photo(1920, 1080, 3);
  const Picture pic = View(img);
  Encoder e(80);
  Canvas cv;
  const auto first = encodeOK(e, pic);
  cv.apply(first);
  EXPECT_GT(cv.jpegTiles, 0);
  // The first rectangle went out at quality 60, as the tile encoder makes it.
  {
    tileEncoder te;
    std::vector<std::string> want;
    bool lossy = false;
    ASSERT_TRUE(te.encodeRect(pic, MakeRect(0, 0, 512, 256), 60, 80, pic.Bounds, want, lossy));
    EXPECT_TRUE(lossy);
    ASSERT_LE(want.size(), first.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(first[i] == want[i]) << i;
  }
  const int n = e.Cols() * e.Rows();
  EXPECT_EQ(e.LossyCount(), n);
  const double reduced = cv.meanDiff(pic);

  int frames = 0;
  int lossy = e.LossyCount();
  while (lossy > 0) {
    const auto out = encodeOK(e, pic);
    ASSERT_FALSE(out.empty());
    if (frames == 0) {
      // Refinement starts at tile 0 (a 16-tile span at rows 0 and 1) at 80.
      tileEncoder te;
      std::vector<std::string> want;
      bool l = false;
      ASSERT_TRUE(te.encodeRect(pic, MakeRect(0, 0, 512, 64), 80, 80, pic.Bounds, want, l));
      EXPECT_FALSE(l);
      bool found = false;
      for (const auto& f : out) found = found || f == want[0];
      EXPECT_TRUE(found);
    }
    EXPECT_EQ(tilesOf(out), std::min(96, lossy));
    cv.apply(out);
    EXPECT_EQ(e.LossyCount(), lossy - std::min(96, lossy));
    lossy = e.LossyCount();
    ASSERT_LT(++frames, 30);
  }
  EXPECT_EQ(frames, (2040 + 95) / 96);
  EXPECT_TRUE(encodeOK(e, pic).empty());
  EXPECT_LT(cv.meanDiff(pic), reduced);  // refined at 80, better than 60
}

TEST(Encoder, RefinementWaitsForQuietFrames) {
  auto img = testdata::Photo(640, 480, 4);
  Encoder e(80);
  encodeOK(e, View(img));
  const int n = e.Cols() * e.Rows();  // 300 tiles
  ASSERT_EQ(e.LossyCount(), n);
  // 40 of 300 tiles change (more than one in eight): no refinement, and the
  // changed tiles go out at reduced quality again.
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 640; x++) img.Pix[(static_cast<size_t>(y) * 640 + x) * 4 + 1] ^= 0x20;
  }
  const auto out = encodeOK(e, View(img));
  EXPECT_EQ(tilesOf(out), 40);
  EXPECT_EQ(e.LossyCount(), n);
  // 20 tiles change: quiet enough, so 96 lossy tiles are refined besides.
  for (int y = 64; y < 96; y++) {
    for (int x = 0; x < 640; x++) img.Pix[(static_cast<size_t>(y) * 640 + x) * 4 + 1] ^= 0x20;
  }
  const auto out2 = encodeOK(e, View(img));
  EXPECT_EQ(tilesOf(out2), 20 + 96);
  EXPECT_EQ(e.LossyCount(), n - 20 - 96);
}

TEST(Encoder, LowQualityIsNeverLossy) {
  const auto img = testdata::Photo(1920, 1080, 5);
  Encoder e(50);
  Canvas cv;
  cv.apply(encodeOK(e, View(img)));
  EXPECT_EQ(cv.jpegTiles, static_cast<int>(cv.jpegTiles + cv.pngTiles));
  EXPECT_EQ(e.LossyCount(), 0);
  EXPECT_TRUE(encodeOK(e, View(img)).empty());
}

TEST(Encoder, QualityIsClamped) {
  // 200 is used as 95: a heavy change is sent reduced and refined.
  const auto img = testdata::Photo(256, 256, 6);
  Encoder e(200);
  encodeOK(e, View(img));
  EXPECT_EQ(e.LossyCount(), 64);
  Encoder low(-5);  // 10: below the reduced quality, never lossy
  encodeOK(low, View(img));
  EXPECT_EQ(low.LossyCount(), 0);
}

TEST(Encoder, SizeChangeResendsEverything) {
  const auto big = testdata::Photo(1920, 1080, 7);
  Encoder e(80);
  encodeOK(e, View(big));
  ASSERT_GT(e.LossyCount(), 0);
  const auto small = testdata::Desktop(1280, 720, 7);
  Canvas cv;
  const auto out = encodeOK(e, View(small));
  cv.apply(out);
  EXPECT_EQ(e.Cols(), 40);
  EXPECT_EQ(e.Rows(), 23);
  EXPECT_EQ(tilesOf(out), 40 * 23);
  EXPECT_EQ(cv.W, 1280);
  EXPECT_EQ(cv.meanDiff(View(small)), 0);
  EXPECT_EQ(e.LossyCount(), 0);
}

TEST(Encoder, MovedBoundsResendEverything) {
  const auto img = testdata::Desktop(320, 200, 8);
  Encoder e(80);
  encodeOK(e, View(img));
  const auto out = encodeOK(e, View(img, {1920, 0}));
  EXPECT_EQ(tilesOf(out), 10 * 7);
  // Positions are relative to the picture's corner.
  const auto t = ParseTile(out.front());
  EXPECT_EQ(t.X, 0);
  EXPECT_EQ(t.Y, 0);
  EXPECT_EQ(t.FrameW, 320);
  EXPECT_TRUE(encodeOK(e, View(img, {1920, 0})).empty());
}

TEST(Encoder, ResetSendsEverything) {
  const auto img = testdata::Desktop(320, 200, 9);
  Encoder e(80);
  encodeOK(e, View(img));
  EXPECT_TRUE(encodeOK(e, View(img)).empty());
  e.Reset();
  EXPECT_EQ(tilesOf(encodeOK(e, View(img))), 70);
  EXPECT_TRUE(encodeOK(e, View(img)).empty());
}

TEST(Encoder, WorkersGiveTheSameFrames) {
  const auto a = testdata::Desktop(1920, 1080, 10);
  auto b = testdata::Photo(1920, 1080, 10);
  for (int y = 0; y < 1080; y += 2) std::memcpy(&b.Pix[static_cast<size_t>(y) * 1920 * 4], &a.Pix[static_cast<size_t>(y) * 1920 * 4], 1920 * 4);
  std::vector<std::vector<std::string>> results;
  for (int procs : {1, 2, 3, 4, 64}) {
    Encoder e(80);
    e.Processors = procs;
    std::vector<std::string> all;
    for (const platform::Image* img : {&a, static_cast<const platform::Image*>(&b), &a, &a}) {
      auto out = encodeOK(e, View(*img));
      all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_EQ(e.LastWorkers(), std::min(procs, 4));
    results.push_back(all);
  }
  for (size_t i = 1; i < results.size(); i++) EXPECT_TRUE(results[i] == results[0]) << i;
}

TEST(Encoder, BadPictures) {
  Encoder e(80);
  platform::Image img = testdata::Solid(64, 64, {1, 2, 3, 255});
  Picture p = View(img);
  p.Stride = 100;  // shorter than a row
  EXPECT_FALSE(e.Encode(p));
  p = View(img);
  p.Pix = nullptr;
  EXPECT_FALSE(e.Encode(p));
  p = Picture{img.Pix.data(), 4, MakeRect(0, 0, 70000, 1)};
  auto r = e.Encode(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "screen: picture size 70000x1 out of range");
  // A good picture still encodes afterwards.
  EXPECT_EQ(tilesOf(encodeOK(e, View(img))), 4);
  // An empty picture has no tiles.
  platform::Image empty;
  EXPECT_TRUE(encodeOK(e, View(empty)).empty());
}

}  // namespace
}  // namespace quillowmar::screen

namespace quillowmar::screen {
namespace {

TEST(Encoder, PaddedRows) {
  // A 64×64 picture inside rows of 100 pixels: the padding is not part of it.
  auto img = testdata::Desktop(100, 64, 11);
  Picture pic{img.Pix.data(), img.Stride(), MakeRect(0, 0, 64, 64)};
  Encoder e(80);
  Canvas cv;
  cv.apply(encodeOK(e, pic));
  EXPECT_EQ(cv.W, 64);
  EXPECT_EQ(cv.meanDiff(pic), 0);
  auto copy = img;
  Picture pic2{copy.Pix.data(), copy.Stride(), MakeRect(0, 0, 64, 64)};
  copy.Pix[(10 * 100 + 80) * 4] ^= 1;  // in the padding
  EXPECT_TRUE(encodeOK(e, pic2).empty());
  copy.Pix[(40 * 100 + 40) * 4] ^= 1;  // in tile 3
  const auto out = encodeOK(e, pic2);
  ASSERT_EQ(out.size(), 1u);
  const auto t = ParseTile(out[0]);
  EXPECT_EQ(t.X, 32);
  EXPECT_EQ(t.Y, 32);
  cv.apply(out);
  EXPECT_EQ(cv.meanDiff(pic2), 0);
}

}  // namespace
}  // namespace quillowmar::screen

namespace quillowmar::screen {
namespace {

// recorded is a sequence of screens and, from the second on, the
// rectangles that were drawn since the one before (empty: nothing drawn).
struct recorded {
  std::vector<platform::Image> screens;
  std::vector<std::vector<Rect>> drawn;
};

recorded record() {
  const int w = 320, h = 200;
  const auto photo = testdata::Photo(w, h, 5);
  recorded r;
  auto screen = testdata::Desktop(w, h, 4);
  auto step = [&](std::vector<Rect> boxes, bool paint) {
    for (const Rect& b : boxes) {
      for (int y = b.Min.Y; paint && y < b.Max.Y; y++) {
        const size_t o = (static_cast<size_t>(y) * w + b.Min.X) * 4;
        std::memcpy(&screen.Pix[o], &photo.Pix[o], static_cast<size_t>(b.Dx()) * 4);
      }
    }
    r.screens.push_back(screen);
    r.drawn.push_back(std::move(boxes));
  };
  step({}, false);
  step({}, false);
  step({MakeRect(40, 40, 50, 50)}, true);
  step({MakeRect(60, 10, 130, 40), MakeRect(300, 190, 320, 200)}, true);
  step({}, false);
  step({MakeRect(0, 0, 320, 120)}, true);  // heavy: sent at reduced quality, refined afterwards
  for (int i = 0; i < 4; i++) step({}, false);
  step({MakeRect(200, 150, 260, 180)}, false);  // drawn again with the same pixels
  step({MakeRect(0, 150, 5, 200)}, true);
  return r;
}

ChangeHint hintOf(const std::vector<Rect>& drawn) {
  if (drawn.empty()) return ChangeHint{ChangeHint::Kind::Unchanged, {}};
  return ChangeHint{ChangeHint::Kind::Rects, drawn};
}

// A hint that names every change gives the frames of the plain compare.
TEST(EncoderHint, SameFramesAsThePlainCompare) {
  const recorded rec = record();
  Encoder plain(80), hinted(80);
  int sent = 0;
  for (size_t i = 0; i < rec.screens.size(); i++) {
    const Picture pic = View(rec.screens[i]);
    const auto want = encodeOK(plain, pic);
    const auto got = encodeOK(hinted, pic, i == 0 ? ChangeHint{} : hintOf(rec.drawn[i]));
    EXPECT_TRUE(got == want) << "screen " << i;
    sent += want.empty() ? 0 : 1;
  }
  EXPECT_GE(sent, 6);
}

// A hint that misses a change delays it until the next full compare, which
// comes on the kFullCompareEvery-th hinted frame.
TEST(EncoderHint, MissedChangeIsFoundByTheFullCompare) {
  struct Case {
    const char* name;
    ChangeHint hint;  // for the frame with the change
  };
  const Rect box = MakeRect(20, 20, 80, 40);  // three tiles wide
  const Case cases[] = {
      {"nothing reported", ChangeHint{ChangeHint::Kind::Unchanged, {}}},
      {"part reported", ChangeHint{ChangeHint::Kind::Rects, {MakeRect(20, 20, 30, 40)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = testdata::Desktop(320, 200, 6);
    Encoder plain(80), hinted(80);
    Canvas seen, want;
    want.apply(encodeOK(plain, View(screen)));
    seen.apply(encodeOK(hinted, View(screen)));
    for (int y = box.Min.Y; y < box.Max.Y; y++) {
      for (int x = box.Min.X; x < box.Max.X; x++) screen.Pix[(static_cast<size_t>(y) * 320 + x) * 4 + 1] ^= 0x3c;
    }
    const auto full = encodeOK(plain, View(screen));
    want.apply(full);
    const auto first = encodeOK(hinted, View(screen), c.hint);
    EXPECT_LT(tilesOf(first), tilesOf(full));
    seen.apply(first);
    EXPECT_FALSE(seen.pix == want.pix);
    int caught = 0;
    for (int frame = 2; frame <= kFullCompareEvery && caught == 0; frame++) {
      const auto out = encodeOK(hinted, View(screen), ChangeHint{ChangeHint::Kind::Unchanged, {}});
      if (!out.empty()) caught = frame;
      seen.apply(out);
    }
    EXPECT_EQ(caught, kFullCompareEvery);
    EXPECT_TRUE(seen.pix == want.pix);
    // Unchanged afterwards: nothing to send.
    EXPECT_TRUE(encodeOK(hinted, View(screen), ChangeHint{ChangeHint::Kind::Unchanged, {}}).empty());
  }
}

}  // namespace
}  // namespace quillowmar::screen
