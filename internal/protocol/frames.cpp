#include "internal/protocol/frames.hpp"

#include <algorithm>
#include <cstring>

namespace quillowmar::protocol {
namespace {

inline void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>((static_cast<unsigned>(v) >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFF);
}

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// grow extends out by n bytes, which the caller then fills, and returns a
// pointer to the new space. (libstdc++ 12's resize_and_overwrite sets the
// wrong size when it reallocates, so the bytes are zeroed first.)
inline uint8_t* grow(std::string& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  return reinterpret_cast<uint8_t*>(out.data() + at);
}

}  // namespace

void PutTileHeader(uint8_t* dst, uint8_t type, int x, int y, int w, int h, int frameW, int frameH) {
  dst[0] = type;
  put16(dst + 1, x);
  put16(dst + 3, y);
  put16(dst + 5, w);
  put16(dst + 7, h);
  put16(dst + 9, frameW);
  put16(dst + 11, frameH);
}

void encodeTile(std::string& out, uint8_t type, int x, int y, int w, int h, int frameW, int frameH,
                std::string_view image) {
  uint8_t* p = grow(out, kTileHeaderSize + image.size());
  PutTileHeader(p, type, x, y, w, h, frameW, frameH);
  if (!image.empty()) std::memcpy(p + kTileHeaderSize, image.data(), image.size());
}

std::string encodeTile(uint8_t type, int x, int y, int w, int h, int frameW, int frameH, std::string_view image) {
  std::string out;
  encodeTile(out, type, x, y, w, h, frameW, frameH, image);
  return out;
}

std::string EncodeTile(int x, int y, int w, int h, int frameW, int frameH, std::string_view jpeg) {
  return encodeTile(kFrameJPEGTile, x, y, w, h, frameW, frameH, jpeg);
}

void EncodeTile(std::string& out, int x, int y, int w, int h, int frameW, int frameH, std::string_view jpeg) {
  encodeTile(out, kFrameJPEGTile, x, y, w, h, frameW, frameH, jpeg);
}

std::string EncodePNGTile(int x, int y, int w, int h, int frameW, int frameH, std::string_view png) {
  return encodeTile(kFramePNGTile, x, y, w, h, frameW, frameH, png);
}

void EncodePNGTile(std::string& out, int x, int y, int w, int h, int frameW, int frameH, std::string_view png) {
  encodeTile(out, kFramePNGTile, x, y, w, h, frameW, frameH, png);
}

std::string EncodeFrameEnd(uint32_t seq) {
  std::string out(kFrameEndSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = kFrameEnd;
  put32(p + 1, seq);
  return out;
}

void EncodeChunk(std::string& out, uint32_t id, std::string_view data) {
  uint8_t* p = grow(out, kChunkHeaderSize + data.size());
  p[0] = kFrameChunk;
  put32(p + 1, id);
  if (!data.empty()) std::memcpy(p + kChunkHeaderSize, data.data(), data.size());
}

std::string EncodeChunk(uint32_t id, std::string_view data) {
  std::string out;
  EncodeChunk(out, id, data);
  return out;
}

base::Result<Chunk> DecodeChunk(std::string_view msg) {
  if (msg.size() < kChunkHeaderSize || static_cast<uint8_t>(msg[0]) != kFrameChunk) {
    return base::Fail(base::Error("invalid file chunk"));
  }
  const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
  Chunk c;
  c.ID = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | uint32_t{p[4]};
  c.Data = msg.substr(kChunkHeaderSize);
  return c;
}

void EncodeVideoFragment(std::string& out, uint32_t seq, bool key, bool last, std::string_view data) {
  uint8_t* p = grow(out, kVideoHeaderSize + data.size());
  p[0] = kFrameVideo;
  p[1] = static_cast<uint8_t>((key ? kVideoFlagKey : 0) | (last ? kVideoFlagLast : 0));
  put32(p + 2, seq);
  if (!data.empty()) std::memcpy(p + kVideoHeaderSize, data.data(), data.size());
}

std::string EncodeVideoArea(std::span<const AreaRect> rects) {
  std::string out;
  const size_t n = std::min(rects.size(), kMaxVideoAreaRects);
  uint8_t* p = grow(out, kVideoAreaHeaderSize + 8 * n);
  p[0] = kFrameVideoArea;
  put16(p + 1, static_cast<int>(n));
  p += kVideoAreaHeaderSize;
  for (size_t i = 0; i < n; i++, p += 8) {
    put16(p, rects[i].X);
    put16(p + 2, rects[i].Y);
    put16(p + 4, rects[i].W);
    put16(p + 6, rects[i].H);
  }
  return out;
}

std::string EncodeVideoFragment(uint32_t seq, bool key, bool last, std::string_view data) {
  std::string out;
  EncodeVideoFragment(out, seq, key, last, data);
  return out;
}

}  // namespace quillowmar::protocol
