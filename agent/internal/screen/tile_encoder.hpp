// tileEncoder compresses one rectangle of a picture into tile frames: an
// indexed PNG for rectangles of few colours, a baseline JPEG otherwise,
// split into halves until each frame fits into one message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/screen/picture.hpp"
#include "internal/base/result.hpp"

struct libdeflate_compressor;

namespace quillowmar::screen {

// A rectangle's compressed frame must not exceed this many bytes (61440
// minus the 13-byte tile header).
inline constexpr size_t kMaxTileImage = 61427;
// Rectangles of at most this many pixels each way are never split.
inline constexpr int kMinSplit = 8;
// Deflate level of the PNG tiles: the fastest. Higher levels save 7–18 % of
// a text console's bytes at 1.2–2.3 times the deflate time, and a rectangle
// that changes keeps being re-sent.
inline constexpr int kPNGLevel = 1;

// Indexed is the palette image of the last palette() call. Index bytes of
// row y start at Pix + y·Stride; Palette holds opaque RGBA colours in order
// of first appearance.
struct Indexed {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  const uint8_t* Pix = nullptr;
  const std::array<uint8_t, 4>* Palette = nullptr;
  int Colors = 0;
};

// pngBitDepth is the PNG bit depth for a palette of n colours: 1, 2, 4 or 8.
int pngBitDepth(int colors);
// packRows writes the PNG scanlines of img (filter byte None, then the
// indices at depth bits per pixel) into out and returns their size.
size_t packRows(const Indexed& img, int depth, std::vector<uint8_t>& out);
// With simd false packRows packs one pixel at a time (the tests compare).
size_t packRows(const Indexed& img, int depth, std::vector<uint8_t>& out, bool simd);

// Copy names where encodeRect also stores the rectangle's pixels: Pix is the
// place of its top-left pixel, rows are Stride bytes apart. Pix null: nowhere.
struct Copy {
  uint8_t* Pix = nullptr;
  size_t Stride = 0;
};

// streamPiece is a palette rectangle whose compression waits for the
// session's deflate stream (the Encoder takes the pieces in frame order).
// raw is what the viewer inflates: the number of colours minus one, the
// colours as R, G, B, then the PNG scanlines of the indices (filter byte 0,
// then pngBitDepth bits per pixel).
struct streamPiece {
  Rect r;
  std::string raw;
};
// Palette rectangles of at most this many colours go into the stream
// without the PNG size test (text, window chrome).
inline constexpr int kStreamAlwaysColors = 16;

// splitRect cuts r into two halves: top and bottom when it is taller than
// wide, else left and right.
std::pair<Rect, Rect> splitRect(Rect r);

class tileEncoder {
 public:
  tileEncoder();
  ~tileEncoder();
  tileEncoder(const tileEncoder&) = delete;
  tileEncoder& operator=(const tileEncoder&) = delete;

  // palette indexes the rectangle's colours (alpha ignored); false when it
  // holds more than 256 of them. The result stays valid until the next call.
  bool palette(const Picture& pic, Rect r, Indexed& out) { return index(pic, r, out, Copy{}); }
  // paletteReference is palette() one pixel at a time, without shortcuts:
  // the tests hold the fast paths against it.
  bool paletteReference(const Picture& pic, Rect r, Indexed& out);

  // encodeRect appends the tile frames of rectangle r to frames. quality is
  // the JPEG quality for this rectangle, full the encoder's full quality and
  // frame the bounds of the whole picture. lossy is set when a JPEG at a
  // quality below full went out.
  // With keep set, the rectangle's pixels are also copied there, in the same
  // pass over the picture as the palette test (which, when it gives up,
  // copies the rest at once: a streaming copy reads main memory faster than
  // the JPEG encoder, which then finds the rows in the cache).
  base::Status encodeRect(const Picture& pic, Rect r, int quality, int full, Rect frame,
                          std::vector<std::string>& frames, bool& lossy, Copy keep = {});

  // Largest compressed image that goes out as one frame; tests lower it to
  // exercise the split.
  size_t limit = kMaxTileImage;
  // A PNG is kept when it takes at most 15 % of the raw 24-bit size of the
  // rectangle; with tileArea, of the tiles it touches (a rectangle exact to
  // its changed pixels then stays lossless where its tiles would have).
  bool tileArea = false;
  // The last refinement of a still picture: palette rectangles lossless
  // whatever their size, JPEG at 4:4:4 (its quality the caller's).
  bool settle = false;
  // Set by encodeRect when a JPEG frame went out (the caller clears it).
  bool sentJPEG = false;
  // Where palette rectangles go instead of PNG frames, each leaving an empty
  // frame in its place; none: PNG frames.
  std::vector<streamPiece>* pieces = nullptr;
  // Use the AVX2 palette pass (where the processor has it); tests turn it
  // off to check the portable pass.
  bool simd;

 private:
  // index is the palette test; it copies every row to keep before reading
  // it, and the rest of the rectangle when it gives up.
  bool index(const Picture& pic, Rect r, Indexed& out, Copy keep);
  void indexStart(int w, int h);
  // lookup finds or adds the colour with key k; −1 for the 257th colour.
  int lookup(uint32_t k, const uint8_t* px);
  bool indexRow(const uint8_t* row, int w, uint8_t* dst, uint32_t& last, uint8_t& lastIndex);
  bool indexRowAVX2(const uint8_t* row, int w, uint8_t* dst, uint32_t& last, uint8_t& lastIndex);
  bool indexBlockAVX2(const uint8_t* row, int x, uint8_t* dst, uint8_t& lastIndex);
  bool indexTableAVX2(const uint8_t* p, uint8_t* dst);
  // encodePNG writes the PNG file of the last palette image behind the tile
  // header space of buf; returns its size.
  base::Result<size_t> encodePNG(const Indexed& img);
  base::Result<size_t> encodeJPEG(const Picture& pic, Rect r, int quality);
  // rulePixels is the size the PNG rule measures a rectangle by.
  size_t rulePixels(Rect r, Rect frame) const;

  std::vector<uint8_t> buf;  // tile header space, then the compressed image
  std::vector<uint8_t> pix;  // per row: PNG filter byte 0, then one index per pixel
  std::vector<uint8_t> packed;  // PNG scanlines below 8 bits per pixel
  std::array<uint32_t, 512> keys{};
  std::array<int16_t, 512> slots{};
  std::array<std::array<uint8_t, 4>, 256> colors{};
  int used = 0;  // palette entries so far
  // Recent colours of the AVX2 pass: entry j is the masked pixel word at
  // cacheWords[8j…8j+7] and its palette index plus one at cacheMarks[8j…].
  static constexpr int kCached = 16;
  alignas(32) std::array<uint32_t, 8 * kCached> cacheWords{};
  alignas(32) std::array<int32_t, 8 * kCached> cacheMarks{};
  int cached = 0, nextCached = 0, misses = 0, cacheOff = 0, backoff = 0;
  // The cache is also a table of eight slots (one register) or, beyond eight
  // colours, sixteen (two): a colour's slot is the low three or four bits of
  // (word >> shiftA) ^ (word >> shiftB), with shifts chosen so that no two
  // cached colours share a slot. A block is then indexed by a few permutes
  // whatever the number of colours. Off for the rest of the rectangle when
  // no shifts fit or the cache has begun to replace colours.
  void buildTable();
  alignas(32) std::array<uint32_t, 16> tableWords{};
  alignas(32) std::array<int32_t, 16> tableIndex{};
  int shiftA = 0, shiftB = 32;
  bool tableOn = false, tableWide = false;
  libdeflate_compressor* png = nullptr;
  bool pngInit = false;
  void* jpeg = nullptr;  // TurboJPEG compressor, made on first use
};

// copyRow copies one row of a rectangle into the remembered picture. That
// copy is read again only by the next frame's comparison, so on x86 it is
// written around the cache: no line of it is fetched before being
// overwritten, and the rectangle being compressed stays cached.
void copyRow(uint8_t* dst, const uint8_t* src, size_t n);
// copiesDone orders the rows copyRow streamed before whatever the thread
// does next.
void copiesDone();

}  // namespace quillowmar::screen
