// Binary frames of the session channel. Integers are big-endian; byte 0 is
// the frame type. Each encoder returns a frame sized exactly once; the
// overloads taking `out` append to a caller-owned buffer instead, so that a
// sender can reuse one buffer for every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace quillowmar::protocol {

inline constexpr uint8_t kFrameJPEGTile = 1;
inline constexpr uint8_t kFrameEnd = 2;
inline constexpr uint8_t kFrameChunk = 3;
inline constexpr uint8_t kFramePNGTile = 4;
inline constexpr uint8_t kFrameVideo = 5;
// A palette tile through the session's deflate stream (for a viewer that
// announced it): the tile header, byte 13 the stream's generation, then the
// stream's bytes for this tile.
inline constexpr uint8_t kFrameStreamTile = 6;
inline constexpr size_t kStreamTileHeaderSize = 14;
// A copy within the viewer's picture (for a viewer that announced it): the
// tile header's rectangle is the destination, bytes 13–14 the source's y
// (same x, width and height): a region that scrolled vertically.
inline constexpr uint8_t kFrameCopy = 7;
inline constexpr size_t kCopyFrameSize = 15;
// Where the next video picture is drawn (for a viewer that announced it):
// bytes 1–2 the number of rectangles, then each as x, y, width, height
// (16 bits each) in the picture; the rest of the viewer's picture stays as
// it is.
inline constexpr uint8_t kFrameVideoArea = 8;
inline constexpr size_t kVideoAreaHeaderSize = 3;
inline constexpr size_t kMaxVideoAreaRects = 1024;

inline constexpr size_t kTileHeaderSize = 13;
inline constexpr size_t kFrameEndSize = 5;
inline constexpr size_t kChunkHeaderSize = 5;
inline constexpr size_t kVideoHeaderSize = 6;
// No tile frame and no video-fragment frame is longer than this.
inline constexpr size_t kMaxFrameSize = 61440;
// The agent sends at most this many data bytes per file chunk.
inline constexpr size_t kMaxChunkData = 49152;
inline constexpr size_t kMaxVideoFragmentData = kMaxFrameSize - kVideoHeaderSize;  // 61434

inline constexpr uint8_t kVideoFlagKey = 1;   // the access unit holds a key frame
inline constexpr uint8_t kVideoFlagLast = 2;  // last fragment of the access unit

inline std::string_view AsBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// PutTileHeader writes the 13-byte tile header at dst: type, then x, y,
// width, height, frame width, frame height as unsigned 16-bit. An encoder can
// compress straight behind a header reserved this way.
void PutTileHeader(uint8_t* dst, uint8_t type, int x, int y, int w, int h, int frameW, int frameH);

// encodeTile appends the tile header and the image bytes unchanged.
void encodeTile(std::string& out, uint8_t type, int x, int y, int w, int h, int frameW, int frameH,
                std::string_view image);
std::string encodeTile(uint8_t type, int x, int y, int w, int h, int frameW, int frameH, std::string_view image);

// EncodeTile returns a tile frame of type 1 (JPEG), EncodePNGTile one of
// type 4 (PNG), for the rectangle x, y, w, h in a frameW × frameH picture.
std::string EncodeTile(int x, int y, int w, int h, int frameW, int frameH, std::string_view jpeg);
void EncodeTile(std::string& out, int x, int y, int w, int h, int frameW, int frameH, std::string_view jpeg);
std::string EncodePNGTile(int x, int y, int w, int h, int frameW, int frameH, std::string_view png);
void EncodePNGTile(std::string& out, int x, int y, int w, int h, int frameW, int frameH, std::string_view png);

// AreaRect is one rectangle of a video-area frame.
struct AreaRect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const AreaRect&) const = default;
};
// EncodeVideoArea returns a video-area frame of at most kMaxVideoAreaRects
// rectangles (the caller merges more).
std::string EncodeVideoArea(std::span<const AreaRect> rects);

// EncodeFrameEnd returns the 5-byte frame-end frame.
std::string EncodeFrameEnd(uint32_t seq);

// EncodeChunk returns a file-chunk frame for transfer id.
std::string EncodeChunk(uint32_t id, std::string_view data);
void EncodeChunk(std::string& out, uint32_t id, std::string_view data);

// Chunk is a decoded file-chunk frame; Data views the message's bytes.
struct Chunk {
  uint32_t ID = 0;
  std::string_view Data;
};

// DecodeChunk reads a file-chunk frame: "invalid file chunk" when msg is
// shorter than 5 bytes or not of type 3.
base::Result<Chunk> DecodeChunk(std::string_view msg);

// EncodeVideoFragment returns one video-fragment frame; data holds at most
// kMaxVideoFragmentData bytes of the Annex-B stream (it is not cut here).
std::string EncodeVideoFragment(uint32_t seq, bool key, bool last, std::string_view data);
void EncodeVideoFragment(std::string& out, uint32_t seq, bool key, bool last, std::string_view data);

}  // namespace quillowmar::protocol
