#include "agent/internal/screen/decode_testutil.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillowmar::screen::testutil {

namespace {
int get16(std::string_view b, size_t i) {
  return (static_cast<uint8_t>(b[i]) << 8) | static_cast<uint8_t>(b[i + 1]);
}
}  // namespace

Tile ParseTile(std::string_view f) {
  Tile t;
  if (f.size() < 13) return t;
  t.Type = static_cast<uint8_t>(f[0]);
  t.X = get16(f, 1);
  t.Y = get16(f, 3);
  t.W = get16(f, 5);
  t.H = get16(f, 7);
  t.FrameW = get16(f, 9);
  t.FrameH = get16(f, 11);
  t.Image = f.substr(13);
  return t;
}

Decoded DecodePNG(std::string_view png) {
  Decoded d;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    d.Err = img.message;
    return d;
  }
  d.Indexed = (img.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  d.Colors = static_cast<int>(img.colormap_entries);
  img.format = PNG_FORMAT_RGBA;
  d.W = static_cast<int>(img.width);
  d.H = static_cast<int>(img.height);
  d.RGBA.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.RGBA.data(), 0, nullptr)) {
    d.Err = img.message;
    png_image_free(&img);
    return d;
  }
  d.Ok = true;
  return d;
}

Decoded DecodeJPEG(std::string_view jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, src, jpeg.size(), &w, &ht, &sub, &cs) != 0) {
    d.Err = tjGetErrorStr2(h);
    tjDestroy(h);
    return d;
  }
  d.W = w;
  d.H = ht;
  d.RGBA.resize(static_cast<size_t>(w) * ht * 4);
  if (tjDecompress2(h, src, jpeg.size(), d.RGBA.data(), w, w * 4, ht, TJPF_RGBA, 0) != 0) {
    d.Err = tjGetErrorStr2(h);
  } else {
    d.Ok = true;
  }
  tjDestroy(h);
  return d;
}

Decoded Decode(const Tile& t) {
  if (t.Type == 4) return DecodePNG(t.Image);
  if (t.Type == 1) return DecodeJPEG(t.Image);
  Decoded d;
  d.Err = "unknown tile type";
  return d;
}

int MaxDiff(const Decoded& d, const Picture& pic, int x, int y) {
  int m = 0;
  for (int j = 0; j < d.H; j++) {
    const uint8_t* s = pic.At(x, y + j);
    const uint8_t* p = d.RGBA.data() + static_cast<size_t>(j) * d.W * 4;
    for (int i = 0; i < d.W * 4; i++) {
      if (i % 4 == 3) continue;
      m = std::max(m, std::abs(int{s[i]} - int{p[i]}));
    }
  }
  return m;
}

double MeanDiff(const Decoded& d, const Picture& pic, int x, int y) {
  double sum = 0;
  for (int j = 0; j < d.H; j++) {
    const uint8_t* s = pic.At(x, y + j);
    const uint8_t* p = d.RGBA.data() + static_cast<size_t>(j) * d.W * 4;
    for (int i = 0; i < d.W * 4; i++) {
      if (i % 4 == 3) continue;
      sum += std::abs(int{s[i]} - int{p[i]});
    }
  }
  const double n = static_cast<double>(d.W) * d.H * 3;
  return n > 0 ? sum / n : 0;
}

}  // namespace quillowmar::screen::testutil
