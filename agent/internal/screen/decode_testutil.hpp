// Independent decoders for the tests: tile frames are read back with libpng
// and TurboJPEG's decompressor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/screen/picture.hpp"

namespace quillowmar::screen::testutil {

struct Tile {
  int Type = 0;
  int X = 0, Y = 0, W = 0, H = 0, FrameW = 0, FrameH = 0;
  std::string_view Image;
};

// ParseTile reads the 13-byte tile header; Type is 0 for a short frame.
Tile ParseTile(std::string_view frame);

struct Decoded {
  bool Ok = false;
  std::string Err;
  int W = 0, H = 0;
  bool Indexed = false;  // PNG with a colour map
  int Colors = 0;        // colour map entries
  std::vector<uint8_t> RGBA;
};

Decoded DecodePNG(std::string_view png);
Decoded DecodeJPEG(std::string_view jpeg);
// Decode picks the decoder by the tile's type.
Decoded Decode(const Tile& t);

// MaxDiff is the largest difference of one colour channel (alpha ignored)
// between the decoded pixels and the picture's rectangle at (x, y);
// MeanDiff the mean over all colour channels.
int MaxDiff(const Decoded& d, const Picture& pic, int x, int y);
double MeanDiff(const Decoded& d, const Picture& pic, int x, int y);

}  // namespace quillowmar::screen::testutil
