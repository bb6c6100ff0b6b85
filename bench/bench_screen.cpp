// bench_screen measures the screen encoder against the work it cannot avoid
// and prints one line per figure at the end:
//   full_change_photo_ratio, full_change_desktop_ratio  Encode of a fully
//       changed 1920×1080 frame ÷ compressing the same rectangles directly
//       with the codecs on the same number of workers: tjCompress2 on the
//       RGBA rectangle for JPEG frames, libdeflate on the ready PNG scanlines
//       for PNG frames (so the palette pass, the PNG container, the frame
//       copies and remembering the picture are what the ratio shows); the
//       encoder holds on to the picture, as with the X11 desktop's
//   full_change_photo_copy_ratio, full_change_desktop_copy_ratio  the same
//       with the picture copied into the encoder's own (a desktop that
//       reuses its image)
//   full_change_photo_floor_ratio, full_change_desktop_floor_ratio  what
//       the full-change ratios cannot go below: 1 + the time of reading the
//       same rectangles once and storing them into a remembered picture
//       (streaming stores, same workers) ÷ the bare codecs
//   unchanged_ratio        Encode of an unchanged frame ÷ one memcmp of both
//   unchanged_hinted_ratio the same with the desktop's "unchanged" hint (a
//                          full compare every kFullCompareEvery-th frame)
//   small_change_us, small_change_bytes  one changed 32×32 region per frame
//   palette_bailout_ratio  palette test of a photographic 512×256 rectangle
//                          ÷ reading its pixels once
//   palette_desktop_us     palette test of the 20 rectangles of a desktop
//   palette_desktop_portable_us  the same without AVX2
//   png_<picture>_level<n>_bytes  (and /png/… times) deflate of the PNG
//                          scanlines of a whole terminal or desktop frame
//                          at level n: what a higher level would save
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "agent/internal/screen/encoder.hpp"
#include "agent/internal/screen/testdata.hpp"

namespace screen = quillowmar::screen;
namespace testdata = quillowmar::screen::testdata;
using quillowmar::platform::Image;

namespace {

constexpr int kW = 1920, kH = 1080;

const Image& photo() {
  static const Image img = testdata::Photo(kW, kH, 1);
  return img;
}
const Image& desktop() {
  static const Image img = testdata::Desktop(kW, kH, 1);
  return img;
}
const Image& terminal() {
  static const Image img = testdata::Terminal(kW, kH, 1);
  return img;
}

// Gang runs fn(w) for w in 0…k−1, worker 0 on the calling thread, with
// helper threads kept between rounds as the encoder keeps its own.
class Gang {
 public:
  explicit Gang(int k) : k_(k) {
    for (int w = 1; w < k; w++) threads_.emplace_back([this, w] { loop(w); });
  }
  ~Gang() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void run(const std::function<void(int)>& fn) {
    {
      std::lock_guard l(mu_);
      fn_ = &fn;
      pending_ = k_ - 1;
      gen_++;
    }
    cv_.notify_all();
    fn(0);
    std::unique_lock l(mu_);
    done_.wait(l, [this] { return pending_ == 0; });
  }

 private:
  void loop(int w) {
    uint64_t seen = 0;
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || gen_ != seen; });
      if (stop_) return;
      seen = gen_;
      const auto* fn = fn_;
      l.unlock();
      (*fn)(w);
      l.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
  int k_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  const std::function<void(int)>* fn_ = nullptr;
  uint64_t gen_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

// codecJob is one frame of a full-change Encode, redone directly with the
// codec that made it: TurboJPEG for type 1, libdeflate over the ready index
// rows for type 4.
struct codecJob {
  screen::Rect r;
  bool png = false;
  std::vector<uint8_t> rows;  // PNG: filter byte + indices per row
};

struct FullChange {
  std::unique_ptr<screen::Encoder> enc;
  std::vector<codecJob> jobs;  // one per Encode job, frames in job order
  int workers = 1;
  int quality = 60;
};

int get16(const std::string& f, size_t i) { return (static_cast<uint8_t>(f[i]) << 8) | static_cast<uint8_t>(f[i + 1]); }

FullChange prepare(const Image& img) {
  FullChange fc;
  fc.enc = screen::NewEncoder(80);
  auto out = fc.enc->Encode(img);
  if (!out) {
    std::fprintf(stderr, "encode: %s\n", out.error().Message().c_str());
    std::exit(1);
  }
  fc.workers = fc.enc->LastWorkers();
  for (const auto& f : *out) {
    codecJob j;
    j.r = screen::MakeRect(get16(f, 1), get16(f, 3), get16(f, 1) + get16(f, 5), get16(f, 3) + get16(f, 7));
    j.png = f[0] == 4;
    if (j.png) {
      screen::tileEncoder te;
      screen::Indexed ix;
      te.palette(screen::View(img), j.r, ix);
      // The PNG scanlines as the encoder deflates them.
      j.rows.resize(screen::packRows(ix, screen::pngBitDepth(ix.Colors), j.rows));
    }
    fc.jobs.push_back(std::move(j));
  }
  return fc;
}

// BM_FullChangeEncode encodes a fully changed frame, as from a desktop that
// keeps a picture it handed out unchanged (the X11 one: the encoder holds on
// to the picture) or, with copy, into the encoder's own previous picture.
void BM_FullChangeEncode(benchmark::State& st, const Image& img, bool copy) {
  auto fc = prepare(img);
  // An owner that owns nothing: the image outlives the benchmark.
  const std::shared_ptr<const void> owner(std::shared_ptr<const void>{}, &img);
  for (auto _ : st) {
    fc.enc->Reset();
    auto out = copy ? fc.enc->Encode(img) : fc.enc->Encode(screen::View(img), screen::ChangeHint{}, owner);
    benchmark::DoNotOptimize(out);
  }
  st.counters["workers"] = fc.workers;
  st.counters["frames"] = static_cast<double>(fc.jobs.size());
}

void BM_FullChangeCodecs(benchmark::State& st, const Image& img) {
  auto fc = prepare(img);
  const int k = fc.workers;
  struct worker {
    tjhandle tj = tjInitCompress();
    libdeflate_compressor* z = libdeflate_alloc_compressor(screen::kPNGLevel);
    std::vector<uint8_t> buf;
    ~worker() {
      tjDestroy(tj);
      libdeflate_free_compressor(z);
    }
  };
  std::vector<worker> ws(static_cast<size_t>(k));
  const screen::Picture pic = screen::View(img);
  const std::function<void(int)> fn = [&](int w) {
    worker& wk = ws[static_cast<size_t>(w)];
    for (size_t j = static_cast<size_t>(w); j < fc.jobs.size(); j += static_cast<size_t>(k)) {
      const codecJob& cj = fc.jobs[j];
      if (cj.png) {
        const size_t bound = libdeflate_zlib_compress_bound(wk.z, cj.rows.size());
        if (wk.buf.size() < bound) wk.buf.resize(bound);
        benchmark::DoNotOptimize(libdeflate_zlib_compress(wk.z, cj.rows.data(), cj.rows.size(), wk.buf.data(), bound));
      } else {
        const unsigned long bound = tjBufSize(cj.r.Dx(), cj.r.Dy(), TJSAMP_420);
        if (wk.buf.size() < bound) wk.buf.resize(bound);
        unsigned char* p = wk.buf.data();
        unsigned long size = bound;
        tjCompress2(wk.tj, pic.At(cj.r.Min.X, cj.r.Min.Y), cj.r.Dx(), pic.Stride, cj.r.Dy(), TJPF_RGBA, &p, &size,
                    TJSAMP_420, fc.quality, TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(size);
      }
    }
  };
  Gang gang(k);
  for (auto _ : st) gang.run(fn);
  st.counters["workers"] = k;
}

// BM_FullChangeRemember reads every rectangle of a fully changed frame once
// and stores it into a remembered picture, on the same workers in the same
// job order, with stores that go around the cache: the memory traffic any
// encoder of these rules has on top of the bare codecs (the PNG side of
// which never reads the picture).
void BM_FullChangeRemember(benchmark::State& st, const Image& img) {
  auto fc = prepare(img);
  const int k = fc.workers;
  const screen::Picture pic = screen::View(img);
  std::vector<uint8_t> prev(img.Pix.size() + 64);
  uint8_t* base = prev.data() + ((64 - (reinterpret_cast<uintptr_t>(prev.data()) & 63)) & 63);
  const size_t stride = static_cast<size_t>(img.Width) * 4;
  const std::function<void(int)> fn = [&](int w) {
    for (size_t j = static_cast<size_t>(w); j < fc.jobs.size(); j += static_cast<size_t>(k)) {
      const screen::Rect r = fc.jobs[j].r;
      const size_t n = static_cast<size_t>(r.Dx()) * 4;
      for (int y = r.Min.Y; y < r.Max.Y; y++) {
        const uint8_t* src = pic.At(r.Min.X, y);
        uint8_t* dst = base + static_cast<size_t>(y) * stride + static_cast<size_t>(r.Min.X) * 4;
        screen::copyRow(dst, src, n);
      }
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
  };
  Gang gang(k);
  for (auto _ : st) gang.run(fn);
  st.counters["workers"] = k;
}

void BM_UnchangedEncode(benchmark::State& st) {
  const Image& a = desktop();
  const Image b = a;
  auto enc = screen::NewEncoder(80);
  (void)enc->Encode(a);
  size_t frames = 0;
  for (auto _ : st) {
    auto out = enc->Encode(b);
    frames += out ? out->size() : 1;
  }
  st.counters["frames"] = static_cast<double>(frames);
}

void BM_UnchangedHinted(benchmark::State& st) {
  const Image& a = desktop();
  const Image b = a;
  auto enc = screen::NewEncoder(80);
  (void)enc->Encode(a);
  const screen::ChangeHint same{screen::ChangeHint::Kind::Unchanged, {}};
  size_t frames = 0;
  for (auto _ : st) {
    auto out = enc->Encode(screen::View(b), same);
    frames += out ? out->size() : 1;
  }
  st.counters["frames"] = static_cast<double>(frames);
}

void BM_UnchangedMemcmp(benchmark::State& st) {
  const Image& a = desktop();
  const Image b = a;
  for (auto _ : st) {
    benchmark::DoNotOptimize(std::memcmp(a.Pix.data(), b.Pix.data(), a.Pix.size()));
  }
}

double gSmallBytes = 0;

void BM_SmallChange(benchmark::State& st) {
  Image a = desktop();
  auto enc = screen::NewEncoder(80);
  (void)enc->Encode(a);
  // One 32×32 region, aligned to the tile grid, alternates between two
  // contents: the changed rectangle of a typing or blinking area.
  Image b = a;
  for (int y = 320; y < 352; y++) {
    for (int x = 640; x < 672; x++) b.Pix[(static_cast<size_t>(y) * kW + x) * 4] ^= 0xff;
  }
  size_t bytes = 0, n = 0;
  for (auto _ : st) {
    auto out = enc->Encode((n & 1) ? a : b);
    for (const auto& f : *out) bytes += f.size();
    n++;
  }
  gSmallBytes = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
  st.counters["bytes"] = gSmallBytes;
}

const screen::Rect kPaletteRect = screen::MakeRect(700, 400, 1212, 656);

// frameRects are the rectangles a fully changed frame is encoded in.
std::vector<screen::Rect> frameRects() {
  std::vector<screen::Rect> rs;
  for (int y = 0; y < kH; y += 256) {
    for (int x = 0; x < kW; x += 512) {
      rs.push_back(screen::MakeRect(x, y, std::min(kW, x + 512), std::min(kH, y + 256)));
    }
  }
  return rs;
}

void BM_PaletteDesktop(benchmark::State& st, bool simd) {
  const screen::Picture pic = screen::View(desktop());
  const auto rs = frameRects();
  screen::tileEncoder te;
  te.simd = te.simd && simd;
  screen::Indexed ix;
  for (auto _ : st) {
    for (const auto r : rs) benchmark::DoNotOptimize(te.palette(pic, r, ix));
  }
}

std::map<std::string, double> gPNGBytes;

// BM_PNGLevel deflates the PNG scanlines of every rectangle of a frame at
// one level.
void BM_PNGLevel(benchmark::State& st, const char* name, const Image& img, int level) {
  const screen::Picture pic = screen::View(img);
  std::vector<std::vector<uint8_t>> rows;
  screen::tileEncoder te;
  for (const auto r : frameRects()) {
    screen::Indexed ix;
    if (!te.palette(pic, r, ix)) continue;
    std::vector<uint8_t> v;
    v.resize(screen::packRows(ix, screen::pngBitDepth(ix.Colors), v));
    rows.push_back(std::move(v));
  }
  libdeflate_compressor* z = libdeflate_alloc_compressor(level);
  std::vector<uint8_t> out;
  size_t bytes = 0;
  for (auto _ : st) {
    bytes = 0;
    for (const auto& v : rows) {
      const size_t bound = libdeflate_zlib_compress_bound(z, v.size());
      if (out.size() < bound) out.resize(bound);
      bytes += libdeflate_zlib_compress(z, v.data(), v.size(), out.data(), bound);
    }
  }
  libdeflate_free_compressor(z);
  gPNGBytes[std::string("png_") + name + "_level" + std::to_string(level) + "_bytes"] = static_cast<double>(bytes);
  st.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PaletteBailout(benchmark::State& st) {
  const screen::Picture pic = screen::View(photo());
  screen::tileEncoder te;
  screen::Indexed ix;
  for (auto _ : st) benchmark::DoNotOptimize(te.palette(pic, kPaletteRect, ix));
}

void BM_PaletteRead(benchmark::State& st) {
  const screen::Picture pic = screen::View(photo());
  for (auto _ : st) {
    uint32_t sum = 0;
    for (int y = kPaletteRect.Min.Y; y < kPaletteRect.Max.Y; y++) {
      const uint8_t* p = pic.At(kPaletteRect.Min.X, y);
      for (int x = 0; x < kPaletteRect.Dx() * 4; x += 4) {
        uint32_t v;
        std::memcpy(&v, p + x, 4);
        sum += v;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}

// recorder keeps the real time per iteration of every run, in microseconds.
// With --benchmark_repetitions it keeps the median of the repetitions.
class recorder : public benchmark::ConsoleReporter {
 public:
  recorder() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> us;  // by name without the run options
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        medians[name] = true;
      } else if (medians.count(name)) {
        continue;
      }
      us[name] = r.GetAdjustedRealTime();
    }
  }

 private:
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
  using benchmark::kMicrosecond;
  benchmark::RegisterBenchmark("full_change/photo/encode", [](benchmark::State& s) { BM_FullChangeEncode(s, photo(), false); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/photo/encode_copy",
                               [](benchmark::State& s) { BM_FullChangeEncode(s, photo(), true); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/photo/codecs", [](benchmark::State& s) { BM_FullChangeCodecs(s, photo()); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/desktop/encode",
                               [](benchmark::State& s) { BM_FullChangeEncode(s, desktop(), false); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/desktop/encode_copy",
                               [](benchmark::State& s) { BM_FullChangeEncode(s, desktop(), true); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/desktop/codecs", [](benchmark::State& s) { BM_FullChangeCodecs(s, desktop()); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/photo/remember", [](benchmark::State& s) { BM_FullChangeRemember(s, photo()); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("full_change/desktop/remember", [](benchmark::State& s) { BM_FullChangeRemember(s, desktop()); })
      ->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("unchanged/encode", BM_UnchangedEncode)->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("unchanged/hinted", BM_UnchangedHinted)->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("unchanged/memcmp", BM_UnchangedMemcmp)->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("small_change/encode", BM_SmallChange)->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
  benchmark::RegisterBenchmark("palette/photo_512x256", BM_PaletteBailout)->Unit(kMicrosecond)->MinTime(0.5);
  benchmark::RegisterBenchmark("palette/read_pixels", BM_PaletteRead)->Unit(kMicrosecond)->MinTime(0.5);
  benchmark::RegisterBenchmark("palette/desktop_frame", [](benchmark::State& s) { BM_PaletteDesktop(s, true); })
      ->Unit(kMicrosecond)->MinTime(0.5);
  benchmark::RegisterBenchmark("palette/desktop_frame_portable", [](benchmark::State& s) { BM_PaletteDesktop(s, false); })
      ->Unit(kMicrosecond)->MinTime(0.5);
  for (int level = 1; level <= 6; level++) {
    benchmark::RegisterBenchmark(("png/terminal/level" + std::to_string(level)).c_str(),
                                 [level](benchmark::State& s) { BM_PNGLevel(s, "terminal", terminal(), level); })
        ->Unit(kMicrosecond)->MinTime(0.2);
    benchmark::RegisterBenchmark(("png/desktop/level" + std::to_string(level)).c_str(),
                                 [level](benchmark::State& s) { BM_PNGLevel(s, "desktop", desktop(), level); })
        ->Unit(kMicrosecond)->MinTime(0.2);
  }

  benchmark::Initialize(&argc, argv);
  recorder rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  auto ratio = [&](const char* a, const char* b) {
    const auto ia = rep.us.find(a), ib = rep.us.find(b);
    if (ia == rep.us.end() || ib == rep.us.end() || ib->second <= 0) return 0.0;
    return ia->second / ib->second;
  };
  std::printf("full_change_photo_ratio: %.3f\n", ratio("full_change/photo/encode", "full_change/photo/codecs"));
  std::printf("full_change_desktop_ratio: %.3f\n", ratio("full_change/desktop/encode", "full_change/desktop/codecs"));
  std::printf("full_change_photo_copy_ratio: %.3f\n",
              ratio("full_change/photo/encode_copy", "full_change/photo/codecs"));
  std::printf("full_change_desktop_copy_ratio: %.3f\n",
              ratio("full_change/desktop/encode_copy", "full_change/desktop/codecs"));
  // The floor of the full-change ratios: the bare codecs plus reading and
  // remembering the picture.
  auto floor = [&](const char* pic) {
    const std::string p = std::string("full_change/") + pic + "/";
    const double codecs = ratio((p + "codecs").c_str(), (p + "codecs").c_str());
    return codecs > 0 ? 1 + ratio((p + "remember").c_str(), (p + "codecs").c_str()) : 0.0;
  };
  std::printf("full_change_photo_floor_ratio: %.3f\n", floor("photo"));
  std::printf("full_change_desktop_floor_ratio: %.3f\n", floor("desktop"));
  std::printf("unchanged_ratio: %.3f\n", ratio("unchanged/encode", "unchanged/memcmp"));
  std::printf("unchanged_hinted_ratio: %.3f\n", ratio("unchanged/hinted", "unchanged/memcmp"));
  std::printf("small_change_us: %.1f\n", rep.us.count("small_change/encode") ? rep.us["small_change/encode"] : 0.0);
  std::printf("small_change_bytes: %.0f\n", gSmallBytes);
  std::printf("palette_bailout_ratio: %.3f\n", ratio("palette/photo_512x256", "palette/read_pixels"));
  std::printf("palette_desktop_us: %.1f\n",
              rep.us.count("palette/desktop_frame") ? rep.us["palette/desktop_frame"] : 0.0);
  std::printf("palette_desktop_portable_us: %.1f\n",
              rep.us.count("palette/desktop_frame_portable") ? rep.us["palette/desktop_frame_portable"] : 0.0);
  for (const auto& [name, bytes] : gPNGBytes) std::printf("%s: %.0f\n", name.c_str(), bytes);
  return 0;
}
