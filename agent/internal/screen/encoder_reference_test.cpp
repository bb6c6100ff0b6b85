// The encoder against a plain implementation of the same rules: one tile
// compared at a time, one pixel hashed at a time, one row packed at a time,
// no workers and no fused copies. Every frame of a sequence must come out
// byte for byte the same.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "agent/internal/screen/encoder.hpp"
#include "agent/internal/screen/testdata.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::screen {
namespace {

// plainTiles compresses rectangles the straightforward way.
class plainTiles {
 public:
  plainTiles() : z(libdeflate_alloc_compressor(kPNGLevel)), tj(tjInitCompress()) {}
  ~plainTiles() {
    libdeflate_free_compressor(z);
    tjDestroy(tj);
  }
  plainTiles(const plainTiles&) = delete;
  plainTiles& operator=(const plainTiles&) = delete;

  void encodeRect(const Picture& pic, Rect r, int q, int full, Rect frame, std::vector<std::string>& out,
                  bool& lossy) {
    const int w = r.Dx(), h = r.Dy();
    std::string img;
    uint8_t type = protocol::kFrameJPEGTile;
    if (palette(pic, r)) {
      std::string p = png(w, h);
      if (static_cast<size_t>(w) * static_cast<size_t>(h) * 3 >= 20 * p.size()) {
        img = std::move(p);
        type = protocol::kFramePNGTile;
      }
    }
    if (type == protocol::kFrameJPEGTile) img = jpeg(pic, r, q);
    if (img.size() <= kMaxTileImage || (w <= kMinSplit && h <= kMinSplit)) {
      std::string f(protocol::kTileHeaderSize, '\0');
      protocol::PutTileHeader(reinterpret_cast<uint8_t*>(f.data()), type, r.Min.X - frame.Min.X,
                              r.Min.Y - frame.Min.Y, w, h, frame.Dx(), frame.Dy());
      out.push_back(f + img);
      if (type == protocol::kFrameJPEGTile && q < full) lossy = true;
      return;
    }
    const auto [a, b] = splitRect(r);
    encodeRect(pic, a, q, full, frame, out, lossy);
    encodeRect(pic, b, q, full, frame, out, lossy);
  }

 private:
  bool palette(const Picture& pic, Rect r) {
    std::array<uint32_t, 512> keys{};
    std::array<int, 512> slots;
    slots.fill(-1);
    colors.clear();
    index.assign(static_cast<size_t>(r.Dx()) * static_cast<size_t>(r.Dy()), 0);
    size_t i = 0;
    for (int y = r.Min.Y; y < r.Max.Y; y++) {
      for (int x = r.Min.X; x < r.Max.X; x++, i++) {
        const uint8_t* p = pic.At(x, y);
        const uint32_t k = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        uint32_t s = (k * 2654435761u) >> 23;
        while (slots[s] >= 0 && keys[s] != k) s = (s + 1) % 512;
        if (slots[s] < 0) {
          if (colors.size() == 256) return false;
          keys[s] = k;
          slots[s] = static_cast<int>(colors.size());
          colors.push_back(k);
        }
        index[i] = static_cast<uint8_t>(slots[s]);
      }
    }
    return true;
  }

  static void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  }
  static void chunk(std::string& s, const char* type, const std::string& data) {
    put32(s, static_cast<uint32_t>(data.size()));
    const std::string body = type + data;
    s += body;
    put32(s, libdeflate_crc32(0, body.data(), body.size()));
  }

  std::string png(int w, int h) {
    const int n = static_cast<int>(colors.size());
    const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    std::string rows;
    for (int y = 0; y < h; y++) {
      rows.push_back('\0');
      int bits = 0, acc = 0;
      for (int x = 0; x < w; x++) {
        acc = (acc << depth) | index[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
        bits += depth;
        if (bits == 8) {
          rows.push_back(static_cast<char>(acc));
          bits = acc = 0;
        }
      }
      if (bits > 0) rows.push_back(static_cast<char>(acc << (8 - bits)));
    }
    std::string z(libdeflate_zlib_compress_bound(this->z, rows.size()), '\0');
    z.resize(libdeflate_zlib_compress(this->z, rows.data(), rows.size(), z.data(), z.size()));

    std::string f("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, static_cast<uint32_t>(w));
    put32(ihdr, static_cast<uint32_t>(h));
    ihdr += {static_cast<char>(depth), 3, 0, 0, 0};
    chunk(f, "IHDR", ihdr);
    std::string plte;
    for (uint32_t k : colors) plte += {static_cast<char>(k >> 16), static_cast<char>(k >> 8), static_cast<char>(k)};
    chunk(f, "PLTE", plte);
    chunk(f, "IDAT", z);
    chunk(f, "IEND", "");
    return f;
  }

  std::string jpeg(const Picture& pic, Rect r, int q) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, pic.At(r.Min.X, r.Min.Y), r.Dx(), pic.Stride, r.Dy(), TJPF_RGBA, &out, &size,
                          TJSAMP_420, q, 0),
              0);
    std::string s(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return s;
  }

  libdeflate_compressor* z;
  tjhandle tj;
  std::vector<uint32_t> colors;
  std::vector<uint8_t> index;
};

// plainEncoder follows the encoder's rules tile by tile on one thread.
class plainEncoder {
 public:
  std::vector<std::string> Encode(const Picture& pic, const ChangeHint& hint) {
    const int w = pic.Bounds.Dx(), h = pic.Bounds.Dy();
    const int nc = (w + kTileSize - 1) / kTileSize, nr = (h + kTileSize - 1) / kTileSize;
    const size_t n = static_cast<size_t>(nc) * static_cast<size_t>(nr);
    if (!havePrev || prevBounds != pic.Bounds || nc != cols || nr != rows) {
      force = true;
      cols = nc;
      rows = nr;
      lossy.assign(n, 0);
    }
    bounds = pic.Bounds;
    const bool hinted = !force && hint.What != ChangeHint::Kind::Unknown && ++hintedFrames < kFullCompareEvery;
    if (!hinted) hintedFrames = 0;
    std::vector<uint8_t> candidate(n, hinted ? 0 : 1);
    if (hinted && hint.What == ChangeHint::Kind::Rects) {
      for (int i = 0; i < static_cast<int>(n); i++) {
        const Rect t = section(i);
        for (const Rect& hr : hint.Rects) {
          if (hr.Min.X < t.Max.X && t.Min.X < hr.Max.X && hr.Min.Y < t.Max.Y && t.Min.Y < hr.Max.Y) {
            candidate[static_cast<size_t>(i)] = 1;
          }
        }
      }
    }
    std::vector<uint8_t> dirty(n, 0), refine(n, 0);
    size_t d = 0;
    for (size_t i = 0; i < n; i++) {
      dirty[i] = force || (candidate[i] && Encoder::changed(prevView(), pic, section(static_cast<int>(i))));
      d += dirty[i];
    }
    const int q = std::clamp(Quality, 10, 95);
    if (8 * d <= n) {
      int budget = kRefineBudget;
      for (size_t i = 0; i < n && budget > 0; i++) {
        if (lossy[i] && !dirty[i]) {
          refine[i] = 1;
          budget--;
        }
      }
    }
    std::vector<Rect> changedRects = cover(dirty), refined = cover(refine);
    std::vector<std::string> out;
    if (changedRects.empty() && refined.empty()) return out;
    auto run = [&](const std::vector<Rect>& rs, int quality) {
      for (const Rect& r : rs) {
        bool l = false;
        tiles.encodeRect(pic, r, quality, q, pic.Bounds, out, l);
        for (int i = 0; i < static_cast<int>(n); i++) {
          const Rect t = section(i);
          if (t.Min.X < r.Max.X && r.Min.X < t.Max.X && t.Min.Y < r.Max.Y && r.Min.Y < t.Max.Y) {
            lossy[static_cast<size_t>(i)] = l ? 1 : 0;
          }
        }
      }
    };
    run(changedRects, 8 * d > n ? std::min(q, kReducedQuality) : q);
    run(refined, q);
    // Remember what was sent.
    if (!havePrev || prevBounds != pic.Bounds) {
      prevBounds = pic.Bounds;
      prev.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
      havePrev = true;
    }
    for (size_t i = 0; i < n; i++) {
      if (!dirty[i]) continue;
      const Rect t = section(static_cast<int>(i));
      for (int y = t.Min.Y; y < t.Max.Y; y++) {
        std::memcpy(const_cast<uint8_t*>(prevView().At(t.Min.X, y)), pic.At(t.Min.X, y),
                    static_cast<size_t>(t.Dx()) * 4);
      }
    }
    force = false;
    return out;
  }

  int Quality = 80;

 private:
  Rect section(int i) const {
    const int x = bounds.Min.X + (i % cols) * kTileSize, y = bounds.Min.Y + (i / cols) * kTileSize;
    return MakeRect(x, y, std::min(bounds.Max.X, x + kTileSize), std::min(bounds.Max.Y, y + kTileSize));
  }
  // cover grows runs of at most 16 marked tiles downwards while the row
  // below has a run of the same columns, up to 8 rows.
  std::vector<Rect> cover(const std::vector<uint8_t>& mask) const {
    struct span {
      int x0, x1, y0;
    };
    std::vector<Rect> out;
    std::vector<span> open;
    auto emit = [&](const span& s, int y1) {
      out.push_back(MakeRect(bounds.Min.X + s.x0 * kTileSize, bounds.Min.Y + s.y0 * kTileSize,
                             std::min(bounds.Max.X, bounds.Min.X + s.x1 * kTileSize),
                             std::min(bounds.Max.Y, bounds.Min.Y + y1 * kTileSize)));
    };
    for (int r = 0; r <= rows; r++) {
      std::vector<span> next;
      for (int c = 0; r < rows && c < cols; c++) {
        if (!mask[static_cast<size_t>(r * cols + c)]) continue;
        int e = c;
        while (e < cols && e - c < kMaxSpanCols && mask[static_cast<size_t>(r * cols + e)]) e++;
        span s{c, e, r};
        for (size_t k = 0; k < open.size(); k++) {
          if (open[k].x0 == c && open[k].x1 == e && r - open[k].y0 < kMaxSpanRows) {
            s.y0 = open[k].y0;
            open.erase(open.begin() + static_cast<ptrdiff_t>(k));
            break;
          }
        }
        next.push_back(s);
        c = e - 1;
      }
      for (const span& s : open) emit(s, r);
      open = std::move(next);
    }
    return out;
  }
  Picture prevView() const { return Picture{prev.data(), prevBounds.Dx() * 4, prevBounds}; }

  std::vector<uint8_t> prev;
  Rect prevBounds, bounds;
  bool havePrev = false, force = false;
  int cols = 0, rows = 0, hintedFrames = 0;
  std::vector<uint8_t> lossy;
  plainTiles tiles;
};

// screenFrame is one capture: pixels in rows of stride bytes, the picture's
// bounds, and the hint the desktop would give with it.
struct screenFrame {
  std::vector<uint8_t> pix;
  int stride = 0;
  Rect bounds;
  ChangeHint hint;
  size_t source = 0;  // the frame whose pixels these are (itself, or one returned again)
};

// session builds a sequence of captures of one monitor of w×h pixels at
// origin, in rows padded by pad pixels.
class session {
 public:
  session(int w, int h, Point origin, int pad) : w(w), h(h), origin(origin), pad(pad) {
    set(testdata::Desktop(w, h, 21));
  }
  std::vector<screenFrame> frames;

  // shot records the screen with a hint.
  void shot(ChangeHint hint) {
    screenFrame f;
    f.stride = (w + pad) * 4;
    f.bounds = MakeRect(origin.X, origin.Y, origin.X + w, origin.Y + h);
    f.pix = screen;
    f.hint = std::move(hint);
    f.source = frames.size();
    frames.push_back(std::move(f));
  }
  // again records the previous capture once more, as a desktop returns the
  // same picture while nothing changed.
  void again(ChangeHint hint) {
    screenFrame f;
    f.stride = frames.back().stride;
    f.bounds = frames.back().bounds;
    f.hint = std::move(hint);
    f.source = frames.back().source;
    frames.push_back(std::move(f));
  }
  // pixels is the capture frame i shows; view shows it as a picture.
  const screenFrame& pixels(size_t i) const { return frames[frames[i].source]; }
  Picture view(size_t i) const { return Picture{pixels(i).pix.data(), frames[i].stride, frames[i].bounds}; }
  // paint copies the same rectangle of src (w×h) onto the screen.
  void paint(const platform::Image& src, Rect r) {
    for (int y = r.Min.Y; y < r.Max.Y; y++) {
      std::memcpy(at(r.Min.X, y), &src.Pix[(static_cast<size_t>(y) * w + r.Min.X) * 4], static_cast<size_t>(r.Dx()) * 4);
    }
  }
  // touch changes one byte of the pixel at x, y (channel c).
  void touch(int x, int y, int c) { at(x, y)[c] ^= 0x5a; }
  // moved is r in picture coordinates.
  Rect moved(Rect r) const { return MakeRect(r.Min.X + origin.X, r.Min.Y + origin.Y, r.Max.X + origin.X, r.Max.Y + origin.Y); }
  void set(const platform::Image& img) {
    screen.assign(static_cast<size_t>(w + pad) * static_cast<size_t>(h) * 4, 0xee);
    paint(img, MakeRect(0, 0, w, h));
  }

 private:
  uint8_t* at(int x, int y) { return &screen[(static_cast<size_t>(y) * (w + pad) + x) * 4]; }
  int w, h;
  Point origin;
  int pad;
  std::vector<uint8_t> screen;
};

ChangeHint unknown() { return ChangeHint{}; }
ChangeHint same() { return ChangeHint{ChangeHint::Kind::Unchanged, {}}; }
ChangeHint drawn(std::vector<Rect> rs) { return ChangeHint{ChangeHint::Kind::Rects, std::move(rs)}; }

// desktopSession is a working day in miniature: typing, a photo opened and
// left alone (sent at reduced quality, then refined), noise that has to be
// split, changes the desktop forgets to report, alpha-only changes.
session desktopSession(int w, int h, Point origin, int pad) {
  session s(w, h, origin, pad);
  const auto photo = testdata::Photo(w, h, 22);
  const auto noise = testdata::Noise(w, h, 23);
  const auto term = testdata::Terminal(w, h, 24);
  s.shot(unknown());
  s.shot(same());
  s.shot(unknown());
  // Typing, reported exactly.
  for (int i = 0; i < 3; i++) {
    const Rect r = MakeRect(40 + 8 * i, 60, 48 + 8 * i, 76);
    s.paint(term, r);
    s.shot(drawn({s.moved(r)}));
  }
  // A photo over most of the screen, then quiet frames to refine it.
  s.paint(photo, MakeRect(0, 0, w * 3 / 4, h * 3 / 4));
  s.shot(unknown());
  for (int i = 0; i < 4; i++) s.again(same());
  // Noise that does not fit one frame, reported.
  const Rect nz = MakeRect(w / 2, h / 3, std::min(w, w / 2 + 300), std::min(h, h / 3 + 200));
  s.paint(noise, nz);
  s.shot(drawn({s.moved(nz)}));
  // A change the desktop misses, one it reports in part, and one pixel's
  // alpha; the hinted frames find the missed ones at the next full compare.
  s.paint(term, MakeRect(10, h - 40, 200, h - 20));
  s.shot(same());
  s.paint(testdata::Desktop(w, h, 25), MakeRect(100, 100, 180, 140));
  s.shot(drawn({s.moved(MakeRect(100, 100, 110, 110))}));
  s.touch(w - 1, h - 1, 3);
  s.shot(drawn({s.moved(MakeRect(w - 1, h - 1, w, h))}));
  // Redrawn with the same pixels, a hint outside the picture, an empty one.
  s.shot(drawn({s.moved(MakeRect(0, 0, 64, 64))}));
  s.shot(drawn({MakeRect(-500, -500, -10, -10), MakeRect(origin.X + w, origin.Y, origin.X + w + 99, origin.Y + 9)}));
  for (int i = 0; i < kFullCompareEvery; i++) s.shot(same());
  s.touch(w / 2, h / 2, 0);
  s.shot(unknown());
  // Everything new, from a terminal.
  s.set(term);
  s.shot(drawn({s.moved(MakeRect(0, 0, w, h))}));
  s.shot(same());
  // A white page with text that starts a tile in.
  s.set(testdata::Solid(w, h, {255, 255, 255, 255}));
  s.paint(term, MakeRect(std::min(w, 32), 0, w, h / 2));
  s.shot(unknown());
  return s;
}

TEST(EncoderReference, SameBytesAsThePlainEncoder) {
  struct Case {
    const char* name;
    int w, h;
    Point origin;
    int pad;
    int procs;
    bool owned;  // the pictures come with an owner: the encoder may keep them
  };
  const Case cases[] = {
      {"small, one worker", 333, 201, {0, 0}, 0, 1, false},
      {"small, moved and padded, four workers", 333, 201, {1920, 40}, 13, 4, false},
      {"full HD, four workers", 1920, 1080, {0, 0}, 0, 4, false},
      {"narrow, two workers", 37, 300, {5, 5}, 3, 2, false},
      {"small, moved and padded, pictures kept", 333, 201, {1920, 40}, 13, 4, true},
      {"full HD, pictures kept", 1920, 1080, {0, 0}, 0, 4, true},
      {"narrow, one worker, pictures kept", 37, 300, {5, 5}, 3, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const session s = desktopSession(c.w, c.h, c.origin, c.pad);
    Encoder enc(80);
    enc.Processors = c.procs;
    plainEncoder plain;
    int sent = 0, kept = 0, copiedAfterKept = 0, keptAgain = 0;
    bool wasKept = false;
    for (size_t i = 0; i < s.frames.size(); i++) {
      const screenFrame& f = s.frames[i];
      if (i == 9) {
        // A lower full quality for one frame, as the pacing sets it.
        enc.Quality = plain.Quality = 55;
      } else {
        enc.Quality = plain.Quality = 80;
      }
      const auto want = plain.Encode(s.view(i), f.hint);
      // Each recorded frame has pixels of its own that stay as they are.
      auto got = c.owned ? enc.Encode(s.view(i), f.hint,
                                      std::shared_ptr<const void>(std::shared_ptr<const void>{}, &s.pixels(i)))
                         : enc.Encode(s.view(i), f.hint);
      ASSERT_TRUE(got) << got.error().Message();
      if (!got->empty()) {
        kept += enc.KeptPicture() ? 1 : 0;
        keptAgain += enc.KeptPicture() && f.source != i ? 1 : 0;
        copiedAfterKept += wasKept && !enc.KeptPicture() ? 1 : 0;
        wasKept = enc.KeptPicture();
      }
      ASSERT_EQ(got->size(), want.size()) << "frame " << i;
      for (size_t j = 0; j < want.size(); j++) ASSERT_TRUE((*got)[j] == want[j]) << "frame " << i << " tile frame " << j;
      sent += want.empty() ? 0 : 1;
    }
    EXPECT_GE(sent, 10);
    if (c.owned) {
      // Whole compares that find most of the picture changed keep it, the
      // same picture returned again stays kept while its tiles are
      // refined, and a hinted frame after one copies the kept picture into
      // the encoder's own first.
      EXPECT_GE(kept, 5);
      EXPECT_GE(keptAgain, 1);
      EXPECT_GE(copiedAfterKept, 2);
    } else {
      EXPECT_EQ(kept, 0);
    }
  }
}

}  // namespace
}  // namespace quillowmar::screen
