// Picture geometry shared by the screen encoders: rectangles in picture
// coordinates and a read-only view of RGBA pixels whose bounds need not
// start at 0,0.
#pragma once

#include <cstdint>

#include "agent/internal/platform/desktop.hpp"

namespace quillowmar::screen {

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

// Rect spans Min (inclusive) to Max (exclusive).
struct Rect {
  Point Min;
  Point Max;
  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Dx() <= 0 || Dy() <= 0; }
  bool operator==(const Rect&) const = default;
};

inline Rect MakeRect(int x0, int y0, int x1, int y1) { return Rect{{x0, y0}, {x1, y1}}; }

// Picture views RGBA pixels (R, G, B, A per pixel); the pixel at Bounds.Min
// is at Pix, rows are Stride bytes apart.
struct Picture {
  const uint8_t* Pix = nullptr;
  int Stride = 0;
  Rect Bounds;

  const uint8_t* At(int x, int y) const {
    return Pix + static_cast<ptrdiff_t>(y - Bounds.Min.Y) * Stride + static_cast<ptrdiff_t>(x - Bounds.Min.X) * 4;
  }
};

// View shows a captured image as a picture with its top-left corner at origin.
inline Picture View(const platform::Image& img, Point origin = {}) {
  return Picture{img.Pix.data(), img.Stride(),
                 Rect{origin, {origin.X + img.Width, origin.Y + img.Height}}};
}

}  // namespace quillowmar::screen
