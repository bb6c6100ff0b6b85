#include "agent/internal/screen/tile_encoder.hpp"

#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "agent/internal/screen/deflate_stream.hpp"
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

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"), always_inline)) inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// four packs 32 indices of two bits into the low bytes of eight words.
__attribute__((target("avx2"), always_inline)) inline __m256i four(const uint8_t* p) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(load256(p), _mm256_set1_epi16(0x0104)), _mm256_set1_epi32(0x00010010));
}

// packRowAVX2 packs the leading pixels of a row whose indices fit in depth
// bits (depth 1, 2 or 4) and returns how many it packed: a multiple of the
// pixels per byte, the rest is left to packRow.
__attribute__((target("avx2"))) int packRowAVX2(const uint8_t* src, int w, uint8_t* dst, int depth) {
  int x = 0;
  if (depth == 4) {
    // Pairs of bytes a, b become a·16 + b.
    const __m256i pair = _mm256_set1_epi16(0x0110);
    for (; x + 64 <= w; x += 64) {
      const __m256i p =
          _mm256_packus_epi16(_mm256_maddubs_epi16(load256(src + x), pair), _mm256_maddubs_epi16(load256(src + x + 32), pair));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x / 2), _mm256_permute4x64_epi64(p, 0xd8));
    }
  } else if (depth == 2) {
    // Pairs a, b become a·4 + b, then pairs of those c, d become c·16 + d.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; x + 128 <= w; x += 128) {
      const __m256i lo = _mm256_packus_epi32(four(src + x), four(src + x + 32));
      const __m256i hi = _mm256_packus_epi32(four(src + x + 64), four(src + x + 96));
      const __m256i p = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x / 4), p);
    }
  } else if (depth == 1) {
    // Each group of eight bytes reversed, their low bits moved to the top
    // and gathered: the first pixel ends up in the top bit.
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                             1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (; x + 32 <= w; x += 32) {
      const uint32_t bits = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_slli_epi16(_mm256_shuffle_epi8(load256(src + x), reverse), 7)));
      std::memcpy(dst + x / 8, &bits, 4);
    }
  }
  return x;
}
#endif

bool haveAVX2();

}  // namespace

size_t packRows(const Indexed& img, int depth, std::vector<uint8_t>& out) {
  static const bool avx2 = haveAVX2();
  return packRows(img, depth, out, avx2);
}

size_t packRows(const Indexed& img, int depth, std::vector<uint8_t>& out, [[maybe_unused]] bool simd) {
  const size_t rowBytes = (static_cast<size_t>(img.Width) * static_cast<size_t>(depth) + 7) / 8;
  const size_t total = (1 + rowBytes) * static_cast<size_t>(img.Height);
  if (out.size() < total) out.resize(total);
  for (int y = 0; y < img.Height; y++) {
    uint8_t* d = out.data() + static_cast<size_t>(y) * (1 + rowBytes);
    const uint8_t* s = img.Pix + static_cast<size_t>(y) * static_cast<size_t>(img.Stride);
    d[0] = 0;  // filter type None
    if (depth == 8) {
      std::memcpy(d + 1, s, static_cast<size_t>(img.Width));
      continue;
    }
    int x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (simd) x = packRowAVX2(s, img.Width, d + 1, depth);
#endif
    uint8_t* to = d + 1 + static_cast<size_t>(x) * static_cast<size_t>(depth) / 8;
    switch (depth) {
      case 1: packRow<1>(s + x, img.Width - x, to); break;
      case 2: packRow<2>(s + x, img.Width - x, to); break;
      default: packRow<4>(s + x, img.Width - x, to); break;
    }
  }
  return total;
}

namespace {

bool haveAVX2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// keyOf turns the colour bytes of a pixel loaded as a word (alpha masked
// out) into its colour key.
inline uint32_t keyOf(uint32_t raw) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(raw) >> 8;
  } else {
    return raw >> 8;
  }
}

// An impossible masked pixel word: the previous pixel before the first one.
constexpr uint32_t kNoPixel = 0xffffffffu;

}  // namespace

void copiesDone() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

void copyRow(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
  if (head + 16 > n) {
    std::memcpy(dst, src, n);
    return;
  }
  std::memcpy(dst, src, head);
  size_t i = head;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  for (; i + 16 <= n; i += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
  std::memcpy(dst + i, src + i, n - i);
#else
  std::memcpy(dst, src, n);
#endif
}

tileEncoder::tileEncoder() : simd(haveAVX2()) { slots.fill(-1); }

tileEncoder::~tileEncoder() {
  if (png) libdeflate_free_compressor(png);
  if (jpeg) tjDestroy(static_cast<tjhandle>(jpeg));
}

void tileEncoder::indexStart(int w, int h) {
  const size_t stride = static_cast<size_t>(w) + 1;
  slots.fill(-1);
  // Keys are 24-bit: an all-ones key marks an empty slot, so that a lookup
  // that hits at the first slot costs one comparison.
  keys.fill(0xffffffffu);
  if (pix.size() < stride * static_cast<size_t>(h)) pix.resize(stride * static_cast<size_t>(h));
  used = 0;
  cached = 0;
  nextCached = 0;
  misses = 0;
  cacheOff = 0;
  backoff = 0;
  tableWords.fill(kNoPixel);
  shiftA = 0;
  shiftB = 32;
  tableOn = true;
  tableWide = false;
}

void tileEncoder::buildTable() {
  if (!tableOn) return;
  tableOn = false;
  if (nextCached > 0) return;
  auto slot = [](uint32_t word, int a, int b, unsigned mask) {
    return ((word >> a) ^ (b < 32 ? word >> b : 0)) & mask;
  };
  auto fits = [&](int a, int b, unsigned mask) {
    unsigned seen = 0;
    for (int j = 0; j < cached; j++) {
      const unsigned bit = 1u << slot(cacheWords[static_cast<size_t>(j) * 8], a, b, mask);
      if (seen & bit) return false;
      seen |= bit;
    }
    return true;
  };
  // Eight slots while they do, else sixteen; the shifts in use first: they
  // usually still fit after one more colour. Then a few bits of the word,
  // or those xor the bits one, two, half a byte or more higher (32: none).
  for (const unsigned mask : {7u, 15u}) {
    if (cached > static_cast<int>(mask) + 1) continue;
    bool found = fits(shiftA, shiftB, mask);
    for (const int apart : {32, 8, 16, 4, 12}) {
      for (int a = 0; a < 22 && !found; a++) {
        const int b = apart == 32 ? 32 : a + apart;
        if (b < 32 && b > 24) continue;
        if (fits(a, b, mask)) {
          shiftA = a;
          shiftB = b;
          found = true;
        }
      }
    }
    if (!found) continue;
    tableWords.fill(kNoPixel);
    for (int j = 0; j < cached; j++) {
      const uint32_t word = cacheWords[static_cast<size_t>(j) * 8];
      tableWords[slot(word, shiftA, shiftB, mask)] = word;
      tableIndex[slot(word, shiftA, shiftB, mask)] = cacheMarks[static_cast<size_t>(j) * 8] - 1;
    }
    tableWide = mask == 15;
    tableOn = true;
    return;
  }
}

inline int tileEncoder::lookup(uint32_t k, const uint8_t* px) {
  uint32_t s = (k * 2654435761u) >> 23;
  if (keys[s] != k) [[unlikely]] {
    while (keys[s] != k && slots[s] >= 0) s = (s + 1) & 511;
    if (slots[s] < 0) {
      if (used == 256) return -1;
      keys[s] = k;
      slots[s] = static_cast<int16_t>(used);
      colors[static_cast<size_t>(used)] = {px[0], px[1], px[2], 255};
      used++;
    }
  }
  return slots[s];
}

bool tileEncoder::paletteReference(const Picture& pic, Rect r, Indexed& out) {
  const int w = r.Dx();
  const int h = r.Dy();
  indexStart(w, h);
  const size_t stride = static_cast<size_t>(w) + 1;
  for (int y = 0; y < h; y++) {
    const uint8_t* row = pic.At(r.Min.X, r.Min.Y + y);
    uint8_t* dst = pix.data() + static_cast<size_t>(y) * stride;
    *dst++ = 0;
    for (int x = 0; x < w; x++) {
      const uint8_t* p = row + x * 4;
      const uint32_t k = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      uint32_t s = (k * 2654435761u) >> 23;
      while (slots[s] >= 0 && keys[s] != k) s = (s + 1) & 511;
      if (slots[s] < 0) {
        if (used == 256) return false;
        keys[s] = k;
        slots[s] = static_cast<int16_t>(used);
        colors[static_cast<size_t>(used)] = {p[0], p[1], p[2], 255};
        used++;
      }
      dst[x] = static_cast<uint8_t>(slots[s]);
    }
  }
  out = Indexed{w, h, static_cast<int>(stride), pix.data() + 1, colors.data(), used};
  return true;
}

// indexRow indexes w pixels of one row into dst, one word at a time apart
// from runs: eight pixels of the previous colour are recognised with four
// word compares. last is the masked word of the previous pixel, lastIndex
// its index.
bool tileEncoder::indexRow(const uint8_t* row, int w, uint8_t* dst, uint32_t& last, uint8_t& lastIndex) {
  constexpr uint64_t kRGBMask2 = (uint64_t{kRGBMask} << 32) | kRGBMask;
  int x = 0;
  while (x < w) {
    if (x + 8 <= w) {
      const uint64_t last2 = (uint64_t{last} << 32) | last;
      uint64_t a, b, c, d;
      std::memcpy(&a, row + x * 4, 8);
      std::memcpy(&b, row + x * 4 + 8, 8);
      std::memcpy(&c, row + x * 4 + 16, 8);
      std::memcpy(&d, row + x * 4 + 24, 8);
      if ((((a & kRGBMask2) ^ last2) | ((b & kRGBMask2) ^ last2) | ((c & kRGBMask2) ^ last2) |
           ((d & kRGBMask2) ^ last2)) == 0) {
        std::memset(dst + x, lastIndex, 8);
        x += 8;
        continue;
      }
    }
    const int end = std::min(w, x + 8);
    for (; x < end; x++) {
      const int t = lookup(keyOf(load32(row + x * 4) & kRGBMask), row + x * 4);
      if (t < 0) return false;
      dst[x] = static_cast<uint8_t>(t);
    }
    lastIndex = dst[x - 1];
    last = load32(row + (x - 1) * 4) & kRGBMask;
  }
  return true;
}

#if defined(__x86_64__) || defined(__i386__)
// loadMasked reads the eight pixels at x with their alpha bytes cleared.
__attribute__((target("avx2"), always_inline)) inline __m256i loadMasked(const uint8_t* row, int x, __m256i mask) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x * 4)), mask);
}

// indexBlockAVX2 indexes the eight pixels at x through the colour cache;
// false for the 257th colour.
__attribute__((target("avx2"), always_inline)) inline bool tileEncoder::indexBlockAVX2(const uint8_t* row, int x,
                                                                                        uint8_t* dst,
                                                                                        uint8_t& lastIndex) {
  auto* words = reinterpret_cast<__m256i*>(cacheWords.data());
  auto* marks = reinterpret_cast<__m256i*>(cacheMarks.data());
  const auto* tableWordsV = reinterpret_cast<const __m256i*>(tableWords.data());
  const auto* tableIndexV = reinterpret_cast<const __m256i*>(tableIndex.data());
  const __m256i v = loadMasked(row, x, _mm256_set1_epi32(static_cast<int>(kRGBMask)));
  if (cacheOff == 0) {
    unsigned missing;
    __m256i idx;
    if (tableOn) {
      const __m256i slot = _mm256_xor_si256(_mm256_srl_epi32(v, _mm_cvtsi32_si128(shiftA)),
                                            _mm256_srl_epi32(v, _mm_cvtsi32_si128(shiftB)));
      __m256i want = _mm256_permutevar8x32_epi32(_mm256_load_si256(tableWordsV), slot);
      idx = _mm256_permutevar8x32_epi32(_mm256_load_si256(tableIndexV), slot);
      if (tableWide) {
        // Slot bit 3 picks the upper eight.
        const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(slot, 28));
        want = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(want),
            _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(tableWordsV + 1), slot)), upper));
        idx = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(idx),
            _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(tableIndexV + 1), slot)), upper));
      }
      missing = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(want, v)))) ^ 0xffu;
    } else {
      __m256i found = _mm256_setzero_si256();
      for (int j = 0; j < cached; j++) {
        found = _mm256_or_si256(found, _mm256_and_si256(_mm256_cmpeq_epi32(v, _mm256_load_si256(words + j)),
                                                        _mm256_load_si256(marks + j)));
      }
      missing = static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(found, _mm256_setzero_si256()))));
      idx = _mm256_sub_epi32(found, _mm256_set1_epi32(1));
    }
    if (missing == 0) [[likely]] {
      const __m256i p16 = _mm256_packus_epi32(idx, idx);
      const __m256i p8 = _mm256_packus_epi16(p16, p16);
      const uint64_t lo = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(p8)));
      const uint64_t hi = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(p8, 1)));
      const uint64_t bytes = lo | (hi << 32);
      std::memcpy(dst + x, &bytes, 8);
      lastIndex = static_cast<uint8_t>(hi >> 24);
      misses = 0;
      backoff = 0;
      return true;
    }
    int added = 0;
    for (int i = 0; i < 8; i++) {
      const uint8_t* p = row + (x + i) * 4;
      const uint32_t raw = load32(p) & kRGBMask;
      const int t = lookup(keyOf(raw), p);
      if (t < 0) return false;
      dst[x + i] = static_cast<uint8_t>(t);
      if ((missing >> i) & 1) {
        bool have = false;
        for (int j = 0; j < cached; j++) have |= cacheWords[static_cast<size_t>(j) * 8] == raw;
        if (!have) {
          const int j = cached < kCached ? cached++ : (nextCached++ % kCached);
          words[j] = _mm256_set1_epi32(static_cast<int>(raw));
          marks[j] = _mm256_set1_epi32(t + 1);
          added++;
        }
      }
    }
    // A block of many new colours is not content the table is for.
    if (added > 4) tableOn = false;
    if (added > 0 && tableOn) buildTable();
    // Content with more colours than the cache holds (photographic content
    // brings several new ones in every block): leave the cache alone for a
    // while, longer each time it keeps missing.
    if (++misses >= 4 || added > 4) {
      cacheOff = 64 << backoff;
      if (backoff < 6) backoff++;
      misses = 0;
    }
  } else {
    cacheOff--;
    for (int i = 0; i < 8; i++) {
      const uint8_t* p = row + (x + i) * 4;
      const int t = lookup(keyOf(load32(p) & kRGBMask), p);
      if (t < 0) return false;
      dst[x + i] = static_cast<uint8_t>(t);
    }
  }
  lastIndex = dst[x + 7];
  return true;
}

// tableLookup gives the slot table's index of each of the eight masked
// pixel words of v, and in hit the lanes whose word is in the table.
__attribute__((target("avx2"), always_inline)) inline __m256i tableLookup(__m256i v, __m128i a, __m128i b, bool wide,
                                                                          const __m256i* words, const __m256i* index,
                                                                          __m256i& hit) {
  const __m256i slot = _mm256_xor_si256(_mm256_srl_epi32(v, a), _mm256_srl_epi32(v, b));
  __m256i want = _mm256_permutevar8x32_epi32(_mm256_load_si256(words), slot);
  __m256i idx = _mm256_permutevar8x32_epi32(_mm256_load_si256(index), slot);
  if (wide) {
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(slot, 28));
    want = _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(want), _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(words + 1), slot)),
        upper));
    idx = _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(idx), _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(index + 1), slot)),
        upper));
  }
  hit = _mm256_cmpeq_epi32(want, v);
  return idx;
}

// indexTableAVX2 indexes the 32 pixels at p through the slot table alone;
// false, with nothing written, when one of them is not in it.
__attribute__((target("avx2"))) bool tileEncoder::indexTableAVX2(const uint8_t* p, uint8_t* dst) {
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(kRGBMask));
  const __m128i a = _mm_cvtsi32_si128(shiftA), b = _mm_cvtsi32_si128(shiftB);
  const bool wide = tableWide;
  const auto* words = reinterpret_cast<const __m256i*>(tableWords.data());
  const auto* index = reinterpret_cast<const __m256i*>(tableIndex.data());
  __m256i h0, h1, h2, h3;
  const __m256i i0 = tableLookup(_mm256_and_si256(load256(p), mask), a, b, wide, words, index, h0);
  const __m256i i1 = tableLookup(_mm256_and_si256(load256(p + 32), mask), a, b, wide, words, index, h1);
  const __m256i i2 = tableLookup(_mm256_and_si256(load256(p + 64), mask), a, b, wide, words, index, h2);
  const __m256i i3 = tableLookup(_mm256_and_si256(load256(p + 96), mask), a, b, wide, words, index, h3);
  const __m256i all = _mm256_and_si256(_mm256_and_si256(h0, h1), _mm256_and_si256(h2, h3));
  if (_mm256_movemask_epi8(all) != -1) return false;
  // Indices are below 256, so packing keeps them; it leaves groups of four
  // in the order 0a 1a 2a 3a 0b 1b 2b 3b (a, b: the halves of each input),
  // which one permute puts right.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(i0, i1), _mm256_packus_epi32(i2, i3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  return true;
}

// indexRowAVX2 is indexRow eight pixels at a time. Thirty-two pixels that
// continue the previous colour cost four compares. Other blocks of eight are
// matched against a cache of up to kCached recent colours held as broadcast
// vectors: every pixel that matches gets its colour's index plus one from
// that entry, so a block whose pixels are all cached is indexed without a
// table lookup; while the cache fits its slot table (buildTable), the block
// is matched by permutes from that table instead of entry by entry. A block
// with an uncached colour goes through the hash table pixel by pixel and
// brings its new colours into the cache.
__attribute__((target("avx2"))) bool tileEncoder::indexRowAVX2(const uint8_t* row, int w, uint8_t* dst,
                                                                uint32_t& lastWord, uint8_t& lastIdx) {
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(kRGBMask));
  uint32_t last = lastWord;
  uint8_t lastIndex = lastIdx;
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    // A run: the colour bytes of all 32 pixels xor the previous pixel's are
    // zero. Before the first pixel there is none (kNoPixel would match
    // white here).
    const __m256i l = _mm256_set1_epi32(static_cast<int>(last));
    const uint8_t* p = row + x * 4;
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(_mm256_xor_si256(load256(p), l), _mm256_xor_si256(load256(p + 32), l)),
        _mm256_or_si256(_mm256_xor_si256(load256(p + 64), l), _mm256_xor_si256(load256(p + 96), l)));
    if (_mm256_testz_si256(any, mask) && last != kNoPixel) {
      std::memset(dst + x, lastIndex, 32);
      continue;
    }
    last = load32(row + (x + 31) * 4) & kRGBMask;
    if (cacheOff == 0 && tableOn && indexTableAVX2(p, dst + x)) {
      lastIndex = dst[x + 31];
      misses = 0;
      backoff = 0;
      continue;
    }
    if (!indexBlockAVX2(row, x, dst, lastIndex) || !indexBlockAVX2(row, x + 8, dst, lastIndex) ||
        !indexBlockAVX2(row, x + 16, dst, lastIndex) || !indexBlockAVX2(row, x + 24, dst, lastIndex)) {
      return false;
    }
  }
  for (; x + 8 <= w; x += 8) {
    last = load32(row + (x + 7) * 4) & kRGBMask;
    if (!indexBlockAVX2(row, x, dst, lastIndex)) return false;
  }
  for (; x < w; x++) {
    const uint32_t raw = load32(row + x * 4) & kRGBMask;
    if (raw != last) {
      const int t = lookup(keyOf(raw), row + x * 4);
      if (t < 0) return false;
      lastIndex = static_cast<uint8_t>(t);
      last = raw;
    }
    dst[x] = lastIndex;
  }
  lastWord = last;
  lastIdx = lastIndex;
  return true;
}
#endif

bool tileEncoder::index(const Picture& pic, Rect r, Indexed& out, Copy keep) {
  const int w = r.Dx();
  const int h = r.Dy();
  const size_t stride = static_cast<size_t>(w) + 1;
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  indexStart(w, h);
  uint32_t last = kNoPixel;
  uint8_t lastIndex = 0;
#if defined(__x86_64__) || defined(__i386__)
  const bool avx2 = simd;
#endif
  if (h > 1) {
    const uint8_t* second = pic.At(r.Min.X, r.Min.Y + 1);
    for (size_t off = 0; off < rowBytes; off += 64) __builtin_prefetch(second + off);
  }
  for (int y = 0; y < h; y++) {
    const uint8_t* row = pic.At(r.Min.X, r.Min.Y + y);
    uint8_t* dst = pix.data() + static_cast<size_t>(y) * stride;
    *dst++ = 0;  // PNG filter type None
    if (y + 2 < h) {
      // Rows of a rectangle are far apart in the picture: fetch the one
      // after next while this one is indexed.
      const uint8_t* ahead = row + 2 * static_cast<ptrdiff_t>(pic.Stride);
      for (size_t off = 0; off < rowBytes; off += 64) __builtin_prefetch(ahead + off);
    }
    // Copying first brings the row into the cache for the palette test.
    if (keep.Pix) copyRow(keep.Pix + static_cast<size_t>(y) * keep.Stride, row, rowBytes);
    bool ok;
#if defined(__x86_64__) || defined(__i386__)
    if (avx2) {
      ok = indexRowAVX2(row, w, dst, last, lastIndex);
    } else {
      ok = indexRow(row, w, dst, last, lastIndex);
    }
#else
    ok = indexRow(row, w, dst, last, lastIndex);
#endif
    if (!ok) {
      if (keep.Pix) {
        for (int rest = y + 1; rest < h; rest++) {
          copyRow(keep.Pix + static_cast<size_t>(rest) * keep.Stride, pic.At(r.Min.X, r.Min.Y + rest), rowBytes);
        }
        copiesDone();
      }
      return false;
    }
  }
  if (keep.Pix) copiesDone();
  out = Indexed{w, h, static_cast<int>(stride), pix.data() + 1, colors.data(), used};
  return true;
}

base::Result<size_t> tileEncoder::encodePNG(const Indexed& img) {
  if (!pngInit) {
    png = libdeflate_alloc_compressor(kPNGLevel);
    pngInit = true;
  }
  if (!png) return base::Fail(base::Error("png: cannot allocate the compressor"));
  // Few colours are packed to fewer bits per pixel: less to deflate, and a
  // smaller file. Eight-bit rows are the index buffer itself.
  const int depth = pngBitDepth(img.Colors);
  const uint8_t* rowsData = img.Pix - 1;
  size_t raw = static_cast<size_t>(img.Stride) * static_cast<size_t>(img.Height);
  if (depth < 8) {
    raw = packRows(img, depth, packed, simd);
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
  p[19] = 0;  // adaptive filtering (every row uses None: Sub and Up make index rows larger)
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
  const int samp = settle ? TJSAMP_444 : TJSAMP_420;
  const unsigned long bound = tjBufSize(r.Dx(), r.Dy(), samp);
  if (bound == static_cast<unsigned long>(-1)) {
    return base::Fail(base::Error(base::Format("jpeg: %s", tjGetErrorStr2(nullptr))));
  }
  if (buf.size() < kHeader + bound) buf.resize(kHeader + bound);
  unsigned char* out = buf.data() + kHeader;
  unsigned long size = bound;
  if (tjCompress2(static_cast<tjhandle>(jpeg), pic.At(r.Min.X, r.Min.Y), r.Dx(), pic.Stride, r.Dy(), TJPF_RGBA,
                  &out, &size, samp, quality, TJFLAG_NOREALLOC) != 0) {
    return base::Fail(base::Error(base::Format("jpeg: %s", tjGetErrorStr2(static_cast<tjhandle>(jpeg)))));
  }
  return static_cast<size_t>(size);
}

size_t tileEncoder::rulePixels(Rect r, Rect frame) const {
  if (tileArea) {
    // The tiles the rectangle touches, cut at the frame's edge.
    auto down = [](int v, int o) { return o + (v - o) / 32 * 32; };
    auto up = [](int v, int o, int max) { return std::min(max, o + (v - o + 31) / 32 * 32); };
    r = MakeRect(down(r.Min.X, frame.Min.X), down(r.Min.Y, frame.Min.Y), up(r.Max.X, frame.Min.X, frame.Max.X),
                 up(r.Max.Y, frame.Min.Y, frame.Max.Y));
  }
  return static_cast<size_t>(r.Dx()) * static_cast<size_t>(r.Dy());
}

base::Status tileEncoder::encodeRect(const Picture& pic, Rect r, int quality, int full, Rect frame,
                                     std::vector<std::string>& frames, bool& lossy, Copy keep) {
  const int w = r.Dx();
  const int h = r.Dy();
  size_t size = 0;
  uint8_t type = protocol::kFrameJPEGTile;
  Indexed img;
  if (index(pic, r, img, keep)) {
    if (pieces != nullptr) {
      const int depth = pngBitDepth(img.Colors);
      const uint8_t* rowsData = img.Pix - 1;
      size_t rows = static_cast<size_t>(img.Stride) * static_cast<size_t>(img.Height);
      if (depth < 8) {
        rows = packRows(img, depth, packed, simd);
        rowsData = packed.data();
      }
      const size_t raw = 1 + 3 * static_cast<size_t>(img.Colors) + rows;
      if (DeflateStream::Bound(raw) + 1 > limit && !(w <= kMinSplit && h <= kMinSplit)) {
        // Compressed in the stream, it might not fit: halves (each indexed
        // again; the copy is done).
        const auto [a, b] = splitRect(r);
        if (auto st = encodeRect(pic, a, quality, full, frame, frames, lossy); !st) return st;
        return encodeRect(pic, b, quality, full, frame, frames, lossy);
      }
      bool streamed = settle || img.Colors <= kStreamAlwaysColors;
      if (!streamed) {
        auto n = encodePNG(img);
        if (!n) return base::Fail(std::move(n.error()));
        streamed = rulePixels(r, frame) * 3 >= 20 * *n;
      }
      if (streamed) {
        streamPiece p{r, {}};
        p.raw.resize(raw);
        auto* o = reinterpret_cast<uint8_t*>(p.raw.data());
        o[0] = static_cast<uint8_t>(img.Colors - 1);
        for (int i = 0; i < img.Colors; i++) std::memcpy(o + 1 + 3 * i, img.Palette[i].data(), 3);
        std::memcpy(o + 1 + 3 * img.Colors, rowsData, rows);
        pieces->push_back(std::move(p));
        frames.emplace_back();
        return base::Ok();
      }
    } else {
      auto n = encodePNG(img);
      if (!n) return base::Fail(std::move(n.error()));
      if (settle || rulePixels(r, frame) * 3 >= 20 * *n) {
        size = *n;
        type = protocol::kFramePNGTile;
      }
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
    if (type == protocol::kFrameJPEGTile) {
      sentJPEG = true;
      if (quality < full) lossy = true;
    }
    return base::Ok();
  }
  const auto [a, b] = splitRect(r);
  if (auto s = encodeRect(pic, a, quality, full, frame, frames, lossy); !s) return s;
  return encodeRect(pic, b, quality, full, frame, frames, lossy);
}

}  // namespace quillowmar::screen
