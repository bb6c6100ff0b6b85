/*
 * Builds deterministic RGBA images from arithmetic and seeded generators, so that equal arguments
 * give equal pixels on each run of a build. Each builder allocates through blank or Solid, paints
 * in place with fill, which clips, or with put or direct writes, which don't, and returns the
 * image by value. The order of the random draws is part of the result: one added or dropped draw
 * changes what is drawn after it.
 */
#include "agent/internal/screen/testdata.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>

namespace quillowmar::screen::testdata {

namespace {

// Pixels start as zeros, alpha included, so a caller has to write every pixel that is to be
// opaque. Rows are packed without padding, which the offset in put relies on.
platform::Image blank(int w, int h) {
  platform::Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  return img;
}

// No bounds check: the callers' loop limits have to keep x and y inside the image.
void put(platform::Image& img, int x, int y, std::array<uint8_t, 4> c) {
  uint8_t* p = img.Pix.data() + (static_cast<size_t>(y) * img.Width + x) * 4;
  p[0] = c[0];
  p[1] = c[1];
  p[2] = c[2];
  p[3] = c[3];
}

// Clips to the image, so callers may pass rectangles that stick out; an empty or inverted one
// paints nothing.
void fill(platform::Image& img, int x0, int y0, int x1, int y1, std::array<uint8_t, 4> c) {
  for (int y = std::max(0, y0); y < std::min(img.Height, y1); y++) {
    for (int x = std::max(0, x0); x < std::min(img.Width, x1); x++) put(img, x, y, c);
  }
}

}  // namespace

platform::Image Solid(int w, int h, std::array<uint8_t, 4> rgba) {
  auto img = blank(w, h);
  fill(img, 0, 0, w, h, rgba);
  return img;
}

platform::Image Noise(int w, int h, uint32_t seed) {
  auto img = blank(w, h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    const uint32_t v = rng();
    img.Pix[i] = static_cast<uint8_t>(v);
    img.Pix[i + 1] = static_cast<uint8_t>(v >> 8);
    img.Pix[i + 2] = static_cast<uint8_t>(v >> 16);
    img.Pix[i + 3] = 255;
  }
  return img;
}

platform::Image Photo(int w, int h, uint32_t seed) {
  auto img = blank(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0, 6.28);
  // The seed shifts only the first wave of each channel; the second term is the same for every
  // seed.
  const double a = phase(rng), b = phase(rng), c = phase(rng);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const double r = 128 + 70 * std::sin(x / 37.0 + a) + 40 * std::sin((x + y) / 11.0);
      const double g = 128 + 70 * std::sin(y / 29.0 + b) + 30 * std::cos((x - y) / 17.0);
      const double bl = 128 + 60 * std::sin((x * 0.7 + y) / 23.0 + c) + 25 * std::sin(x / 5.0) * std::cos(y / 7.0);
      // One grain value from -4 to 4 is shared by the three channels. Red spans 18 to 238 before
      // it, so 14 to 242 after.
      const int grain = static_cast<int>(rng() % 9) - 4;
      auto clamp = [grain](double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255)); };
      put(img, x, y, {clamp(r), clamp(g), clamp(bl), 255});
    }
  }
  return img;
}

platform::Image Desktop(int w, int h, uint32_t seed) {
  auto img = Solid(w, h, {58, 110, 165, 255});  // wallpaper
  std::mt19937 rng(seed);
  fill(img, 0, h - 40, w, h, {32, 32, 36, 255});  // task bar
  const int windows = 5;
  for (int i = 0; i < windows; i++) {
    // The max keeps the modulus above zero on small pictures: with w at 200 or less, x0 is 0.
    const int x0 = static_cast<int>(rng() % static_cast<uint32_t>(std::max(1, w - 200)));
    const int y0 = static_cast<int>(rng() % static_cast<uint32_t>(std::max(1, h - 200)));
    const int x1 = std::min(w, x0 + 300 + static_cast<int>(rng() % 700));
    // Ends above the task bar, which is already painted.
    const int y1 = std::min(h - 40, y0 + 200 + static_cast<int>(rng() % 500));
    fill(img, x0, y0, x1, y1, {200, 200, 204, 255});           // frame
    fill(img, x0, y0, x1, y0 + 28, {60, 90, 140, 255});        // title bar
    fill(img, x0 + 4, y0 + 32, x1 - 4, y1 - 4, {255, 255, 255, 255});  // client area
    // Lines of text: glyph cells of 7×12 pixels with dark strokes, each
    // stroke with an anti-aliased edge pixel.
    for (int ty = y0 + 40; ty + 12 < y1 - 4; ty += 18) {
      for (int tx = x0 + 10; tx + 7 < x1 - 10; tx += 8) {
        if (rng() % 6 == 0) continue;  // blank between words
        const uint32_t glyph = rng();
        for (int gy = 0; gy < 12; gy++) {
          for (int gx = 0; gx < 6; gx++) {
            // Rows overlap in the 32 bits: a row's column 3 reads the same bit as the next row's
            // column 0. The second test leaves out every third diagonal.
            if ((glyph >> ((gy * 3 + gx) % 32)) & 1 && ((gx + gy) % 3 != 0)) {
              put(img, tx + gx, ty + gy, {20, 20, 24, 255});
              // The next stroke pixel overwrites this one, so only the right end of a run keeps
              // its edge.
              if (tx + gx + 1 < w) put(img, tx + gx + 1, ty + gy, {140, 140, 150, 255});
            }
          }
        }
      }
    }
  }
  return img;
}

platform::Image Terminal(int w, int h, uint32_t seed) {
  constexpr std::array<uint8_t, 4> kBack{24, 24, 28, 255};
  constexpr std::array<std::array<uint8_t, 4>, 4> kInk{{{204, 204, 204, 255},   // text
                                                        {80, 200, 90, 255},     // prompt
                                                        {90, 140, 230, 255},    // names
                                                        {230, 190, 80, 255}}};  // highlights
  auto img = Solid(w, h, kBack);
  // One 7×12 bitmap per character; the same for every seed, as a font is.
  std::mt19937 font(7);
  std::array<std::array<uint8_t, 12>, 64> glyphs{};
  for (auto& g : glyphs) {
    // The mask leaves columns 1 to 6, so a stroke's edge pixel falls in column 7 at most and stays
    // inside its 8-pixel cell.
    for (auto& row : g) row = static_cast<uint8_t>(font() & 0x7e);
  }
  std::mt19937 rng(seed);
  const std::string_view words[] = {"ls", "-la", "total", "drwxr-xr-x", "root", "user", "4096", "Dec", "21",
                                    "src", "build", "include", "main.cpp", "README.md", "make", "[100%]",
                                    "Linking", "CXX", "executable", "bin/agent", "$", "git", "status", "ok"};
  for (int cy = 0; cy + 16 <= h; cy += 16) {
    int cx = 0;
    const int cols = w / 8;
    const int len = static_cast<int>(rng() % static_cast<uint32_t>(std::max(1, cols)));
    size_t colour = rng() % 3 == 0 ? 1 : 0;
    while (cx < len) {
      const std::string_view word = words[rng() % std::size(words)];
      // Adds 1 to 3 modulo 4, so a change never lands on the current colour.
      if (rng() % 5 == 0) colour = (colour + 1 + rng() % 3) % kInk.size();
      const auto ink = kInk[colour];
      const std::array<uint8_t, 4> edge{static_cast<uint8_t>((ink[0] + kBack[0]) / 2),
                                        static_cast<uint8_t>((ink[1] + kBack[1]) / 2),
                                        static_cast<uint8_t>((ink[2] + kBack[2]) / 2), 255};
      for (char ch : word) {
        // A word may start before len and run past it; this stop at the last whole cell keeps put
        // inside the row.
        if (cx >= cols) break;
        // The mask keeps the index within 0 to 63, so characters 64 apart share a bitmap: 'm'
        // (109) and '-' (45) both give 13.
        const auto& g = glyphs[static_cast<size_t>((ch - 32) & 63)];
        for (int gy = 0; gy < 12; gy++) {
          for (int gx = 0; gx < 7; gx++) {
            const unsigned bits = g[static_cast<size_t>(gy)];
            if ((bits >> gx) & 1) {
              put(img, cx * 8 + gx, cy + 2 + gy, ink);
              if (!((bits >> (gx + 1)) & 1)) put(img, cx * 8 + gx + 1, cy + 2 + gy, edge);
            }
          }
        }
        cx++;
      }
      cx++;  // space
      // The prompt colour lasts one word, while the name and highlight colours stay until the next
      // change.
      colour = colour == 1 ? 0 : colour;
    }
  }
  return img;
}

// n must be above zero, and all n colours appear only if there are at least n blocks: 64×64 pixels
// hold 64. The blue byte repeats after 256 colours, where the green one tells them apart: 0 gives
// 0, 0, 255 and 256 gives 0, 32, 255.
platform::Image Colors(int w, int h, int n) {
  auto img = blank(w, h);
  int i = 0;
  for (int by = 0; by < h; by += 8) {
    for (int bx = 0; bx < w; bx += 8, i++) {
      const int c = i % n;
      fill(img, bx, by, bx + 8, by + 8,
           {static_cast<uint8_t>(c * 7), static_cast<uint8_t>(c >> 3), static_cast<uint8_t>(255 - c), 255});
    }
  }
  return img;
}

}  // namespace quillowmar::screen::testdata
