// Synthetic screen pictures for the tests and benchmarks of the screen
// encoders.
#pragma once

#include <array>
#include <cstdint>

#include "agent/internal/platform/desktop.hpp"

namespace quillowmar::screen::testdata {

// Solid is one colour.
platform::Image Solid(int w, int h, std::array<uint8_t, 4> rgba);
// Noise is random bytes (opaque).
platform::Image Noise(int w, int h, uint32_t seed);
// Photo is smooth, many-coloured content in the manner of a photograph.
platform::Image Photo(int w, int h, uint32_t seed);
// Desktop is flat panels, window frames and lines of glyph-like text.
platform::Image Desktop(int w, int h, uint32_t seed);
// Terminal is a text console: lines of monospaced glyphs (8×16 cells, one
// bitmap per character, so that words repeat) in a few colours with
// anti-aliased edges on a dark background, as a scrolling terminal re-sends.
platform::Image Terminal(int w, int h, uint32_t seed);
// Colors fills the picture with n distinct colours in blocks of 8×8 pixels.
platform::Image Colors(int w, int h, int n);

}  // namespace quillowmar::screen::testdata
