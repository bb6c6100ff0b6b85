#include "agent/internal/screen/tile_encoder.hpp"

#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::screen {

namespace {

constexpr size_t kHeader = protocol::kTileHeaderSize;
// The colour bytes of a pixel loaded as one word, alpha masked out.
constexpr uint32_t kRGBMask = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{255, 255, 255, 0});
constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// chunkEnd writes the length before and the CRC behind a chunk whose type
// starts at p + 4 and whose n data bytes follow the type; returns the end.
uint8_t* chunkEnd(uint8_t* p, size_t n) {
  put32(p, static_cast<uint32_t>(n));
  put32(p + 8 + n, libdeflate_crc32(0, p + 4, n + 4));
  return p + 12 + n;
}

}  // namespace

std::pair<Rect, Rect> splitRect(Rect r) {
  Rect a = r, b = r;
  if (r.Dy() > r.Dx()) {
    a.Max.Y = b.Min.Y = r.Min.Y + r.Dy() / 2;
  } else {
    a.Max.X = b.Min.X = r.Min.X + r.Dx() / 2;
  }
  return {a, b};
}

int pngBitDepth(int colors) { return colors <= 2 ? 1 : colors <= 4 ? 2 : colors <= 16 ? 4 : 8; }

namespace {
template <int depth>
void packRow(const uint8_t* src, int w, uint8_t* dst) {
  constexpr int per = 8 / depth;
  const int full = w / per;
  for (int b = 0; b < full; b++, src += per) {
    unsigned v = 0;
    for (int k = 0; k < per; k++) v = (v << depth) | src[k];
    dst[b] = static_cast<uint8_t>(v);
  }
  if (const int rest = w - full * per; rest > 0) {
    unsigned v = 0;
    for (int k = 0; k < rest; k++) v = (v << depth) | src[k];
    dst[full] = static_cast<uint8_t>(v << (depth * (per - rest)));
  }
}
}  // namespace

size_t packRows(const Indexed& img, int depth, std::vector<uint8_t>& out) {
  const size_t rowBytes = (static_cast<size_t>(img.Width) * static_cast<size_t>(depth) + 7) / 8;
  const size_t total = (1 + rowBytes) * static_cast<size_t>(img.Height);
  if (out.size() < total) out.resize(total);
  for (int y = 0; y < img.Height; y++) {
    uint8_t* d = out.data() + static_cast<size_t>(y) * (1 + rowBytes);
    const uint8_t* s = img.Pix + static_cast<size_t>(y) * static_cast<size_t>(img.Stride);
    d[0] = 0;  // filter type None
    switch (depth) {
      case 1: packRow<1>(s, img.Width, d + 1); break;
      case 2: packRow<2>(s, img.Width, d + 1); break;
      case 4: packRow<4>(s, img.Width, d + 1); break;
      default: std::memcpy(d + 1, s, static_cast<size_t>(img.Width)); break;
    }
  }
  return total;
}

tileEncoder::tileEncoder() { slots.fill(-1); }

tileEncoder::~tileEncoder() {
  if (png) libdeflate_free_compressor(png);
  if (jpeg) tjDestroy(static_cast<tjhandle>(jpeg));
}

// colourKey is R·65536 + G·256 + B of the pixel at p.
inline uint32_t colourKey(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff);
  } else {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
}

bool tileEncoder::palette(const Picture& pic, Rect r, Indexed& out) {
  const int w = r.Dx();
  const int h = r.Dy();
  const size_t stride = static_cast<size_t>(w) + 1;
  slots.fill(-1);
  // Keys are 24-bit: an all-ones key marks an empty slot, so that a lookup
  // that hits at the first slot costs one comparison.
  keys.fill(0xffffffffu);
  if (pix.size() < stride * static_cast<size_t>(h)) pix.resize(stride * static_cast<size_t>(h));
  int n = 0;
  // Screen content repeats the previous colour most of the time: eight
  // pixels of the previous colour are recognised with four word compares.
  constexpr uint64_t kRGBMask2 = (uint64_t{kRGBMask} << 32) | kRGBMask;
  uint64_t last2 = 0;
  uint8_t lastIndex = 0;
  bool first = true;
  for (int y = 0; y < h; y++) {
    const uint8_t* row = pic.At(r.Min.X, r.Min.Y + y);
    uint8_t* dst = pix.data() + static_cast<size_t>(y) * stride;
    *dst++ = 0;  // PNG filter type None
    if (y + 1 < h) {
      // Rows of a rectangle are far apart in the picture: fetch the next one
      // while this one is indexed.
      const uint8_t* nextRow = row + pic.Stride;
      for (int off = 0; off < w * 4; off += 64) __builtin_prefetch(nextRow + off);
    }
    int x = 0;
    while (x < w) {
      const int end = std::min(w, x + 8);
      if (end - x == 8 && !first) {
        uint64_t a, b, c, d;
        std::memcpy(&a, row + x * 4, 8);
        std::memcpy(&b, row + x * 4 + 8, 8);
        std::memcpy(&c, row + x * 4 + 16, 8);
        std::memcpy(&d, row + x * 4 + 24, 8);
        if ((((a ^ last2) | (b ^ last2) | (c ^ last2) | (d ^ last2)) & kRGBMask2) == 0) {
          std::memset(dst + x, lastIndex, 8);
          x = end;
          continue;
        }
      }
      for (; x < end; x++) {
        const uint8_t* src = row + x * 4;
        const uint32_t k = colourKey(src);
        uint32_t s = (k * 2654435761u) >> 23;
        if (keys[s] != k) [[unlikely]] {
          while (keys[s] != k && slots[s] >= 0) s = (s + 1) & 511;
          if (slots[s] < 0) {
            if (n == 256) return false;
            keys[s] = k;
            slots[s] = static_cast<int16_t>(n);
            colors[n] = {src[0], src[1], src[2], 255};
            n++;
          }
        }
        dst[x] = static_cast<uint8_t>(slots[s]);
      }
      first = false;
      lastIndex = dst[x - 1];
      uint32_t raw;
      std::memcpy(&raw, row + (x - 1) * 4, 4);
      raw &= kRGBMask;
      last2 = (uint64_t{raw} << 32) | raw;
    }
  }
  out = Indexed{w, h, static_cast<int>(stride), pix.data() + 1, colors.data(), n};
  return true;
}

base::Result<size_t> tileEncoder::encodePNG(const Indexed& img) {
  if (!pngInit) {
    png = libdeflate_alloc_compressor(1);
    pngInit = true;
  }
  if (!png) return base::Fail(base::Error("png: cannot allocate the compressor"));
  // Few colours are packed to fewer bits per pixel: less to deflate, and a
  // smaller file. Eight-bit rows are the index buffer itself.
  const int depth = pngBitDepth(img.Colors);
  const uint8_t* rowsData = img.Pix - 1;
  size_t raw = static_cast<size_t>(img.Stride) * static_cast<size_t>(img.Height);
  if (depth < 8) {
    raw = packRows(img, depth, packed);
    rowsData = packed.data();
  }
  const size_t bound = libdeflate_zlib_compress_bound(png, raw);
  const size_t plte = static_cast<size_t>(img.Colors) * 3;
  const size_t total = 8 + 25 + (12 + plte) + (12 + bound) + 12;
  if (buf.size() < kHeader + total) buf.resize(kHeader + total);

  uint8_t* const start = buf.data() + kHeader;
  uint8_t* p = start;
  std::memcpy(p, kPNGSignature, 8);
  p += 8;

  std::memcpy(p + 4, "IHDR", 4);
  put32(p + 8, static_cast<uint32_t>(img.Width));
  put32(p + 12, static_cast<uint32_t>(img.Height));
  p[16] = static_cast<uint8_t>(depth);
  p[17] = 3;  // colour type: palette
  p[18] = 0;  // deflate
  p[19] = 0;  // adaptive filtering (every row uses None)
  p[20] = 0;  // no interlace
  p = chunkEnd(p, 13);

  std::memcpy(p + 4, "PLTE", 4);
  uint8_t* c = p + 8;
  for (int i = 0; i < img.Colors; i++, c += 3) std::memcpy(c, img.Palette[i].data(), 3);
  p = chunkEnd(p, plte);

  std::memcpy(p + 4, "IDAT", 4);
  const size_t z = libdeflate_zlib_compress(png, rowsData, raw, p + 8, bound);
  if (z == 0) return base::Fail(base::Error("png: deflate output does not fit"));
  p = chunkEnd(p, z);

  std::memcpy(p + 4, "IEND", 4);
  p = chunkEnd(p, 0);
  return static_cast<size_t>(p - start);
}

base::Result<size_t> tileEncoder::encodeJPEG(const Picture& pic, Rect r, int quality) {
  if (!jpeg) {
    jpeg = tjInitCompress();
    if (!jpeg) return base::Fail(base::Error(base::Format("jpeg: %s", tjGetErrorStr2(nullptr))));
  }
  const unsigned long bound = tjBufSize(r.Dx(), r.Dy(), TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) {
    return base::Fail(base::Error(base::Format("jpeg: %s", tjGetErrorStr2(nullptr))));
  }
  if (buf.size() < kHeader + bound) buf.resize(kHeader + bound);
  unsigned char* out = buf.data() + kHeader;
  unsigned long size = bound;
  if (tjCompress2(static_cast<tjhandle>(jpeg), pic.At(r.Min.X, r.Min.Y), r.Dx(), pic.Stride, r.Dy(), TJPF_RGBA,
                  &out, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return base::Fail(base::Error(base::Format("jpeg: %s", tjGetErrorStr2(static_cast<tjhandle>(jpeg)))));
  }
  return static_cast<size_t>(size);
}

base::Status tileEncoder::encodeRect(const Picture& pic, Rect r, int quality, int full, Rect frame,
                                     std::vector<std::string>& frames, bool& lossy) {
  const int w = r.Dx();
  const int h = r.Dy();
  size_t size = 0;
  uint8_t type = protocol::kFrameJPEGTile;
  Indexed img;
  if (palette(pic, r, img)) {
    auto n = encodePNG(img);
    if (!n) return base::Fail(std::move(n.error()));
    if (static_cast<size_t>(w) * static_cast<size_t>(h) * 3 >= 20 * *n) {
      size = *n;
      type = protocol::kFramePNGTile;
    }
  }
  if (type == protocol::kFrameJPEGTile) {
    auto n = encodeJPEG(pic, r, quality);
    if (!n) return base::Fail(std::move(n.error()));
    size = *n;
  }
  if (size <= limit || (w <= kMinSplit && h <= kMinSplit)) {
    protocol::PutTileHeader(buf.data(), type, r.Min.X - frame.Min.X, r.Min.Y - frame.Min.Y, w, h, frame.Dx(),
                            frame.Dy());
    frames.emplace_back(reinterpret_cast<const char*>(buf.data()), kHeader + size);
    if (type == protocol::kFrameJPEGTile && quality < full) lossy = true;
    return base::Ok();
  }
  const auto [a, b] = splitRect(r);
  if (auto s = encodeRect(pic, a, quality, full, frame, frames, lossy); !s) return s;
  return encodeRect(pic, b, quality, full, frame, frames, lossy);
}

}  // namespace quillowmar::screen
