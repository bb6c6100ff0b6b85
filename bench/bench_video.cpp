// bench_video measures the video path beside the tile encoder:
//   BM_ConvertFull       RGBA → NV12 of a whole 1920×1080 desktop frame
//                        (every tile, on up to four workers)
//   BM_ConvertOneTile    the same frame with one changed pixel: the compare
//                        plus one reconverted tile
//   BM_Scene/h264        a desktop scene (a window dragged across a
//                        1920×1080 desktop, then typing in it) through the
//                        video pipe with the platform's H.264 encoder
//   BM_Scene/tiles       the same frames through the tile encoder
// Both scene benchmarks report frames_per_s and bytes_per_frame (the video
// fragments' or the tile frames' and frame end's bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "agent/client/video/video.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "agent/internal/screen/testdata.hpp"
#include "agent/internal/screen/yuv.hpp"
#include "internal/protocol/frames.hpp"

namespace screen = quillowmar::screen;
namespace testdata = quillowmar::screen::testdata;
namespace client = quillowmar::client;
using quillowmar::platform::Image;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kSceneFrames = 60;

const Image& desktop() {
  static const Image img = testdata::Desktop(kW, kH, 1);
  return img;
}

// scene is a window of 640×420 dragged 24 pixels a frame for 40 frames,
// then 20 frames of text typed into it, one glyph cell a frame.
const std::vector<Image>& scene() {
  static const std::vector<Image> frames = [] {
    std::vector<Image> out;
    const Image window = testdata::Desktop(640, 420, 2);
    const Image glyphs = testdata::Terminal(8 * 20, 16, 3);
    int wx = 100, wy = 120;
    auto paste = [](Image& dst, const Image& src, int x0, int y0, int sx, int sw) {
      for (int y = 0; y < src.Height && y0 + y < dst.Height; y++) {
        const int n = std::min(sw, dst.Width - x0);
        if (n <= 0) return;
        std::memcpy(dst.Pix.data() + (static_cast<size_t>(y0 + y) * dst.Width + x0) * 4,
                    src.Pix.data() + (static_cast<size_t>(y) * src.Width + sx) * 4, static_cast<size_t>(n) * 4);
      }
    };
    for (int f = 0; f < kSceneFrames; f++) {
      Image img = desktop();
      if (f < 40) {
        wx = 100 + f * 24;
        wy = 120 + f * 6;
      }
      paste(img, window, wx, wy, 0, window.Width);
      if (f >= 40) paste(img, glyphs, wx + 40, wy + 60, 0, 8 * (f - 39));
      out.push_back(std::move(img));
    }
    return out;
  }();
  return frames;
}

void BM_ConvertFull(benchmark::State& state) {
  screen::Converter conv(std::make_shared<screen::WorkerPool>(screen::kMaxWorkers - 1));
  conv.Processors = static_cast<int>(state.range(0));
  const Image& img = desktop();
  for (auto _ : state) {
    conv.Reset();
    benchmark::DoNotOptimize(conv.Update(img));
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_ConvertFull)->Arg(1)->Arg(4)->UseRealTime();

void BM_ConvertOneTile(benchmark::State& state) {
  screen::Converter conv(std::make_shared<screen::WorkerPool>(screen::kMaxWorkers - 1));
  Image img = desktop();
  (void)conv.Update(img);
  for (auto _ : state) {
    img.Pix[(500 * kW + 700) * 4] ^= 0x55;
    auto f = conv.Update(img);
    if (conv.Dirty().size() != 1) state.SkipWithError("not one tile");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ConvertOneTile)->UseRealTime();

void BM_SceneH264(benchmark::State& state) {
  if (!quillowmar::platform::VideoEncoderAvailable()) {
    state.SkipWithError("no video encoder");
    return;
  }
  const auto& frames = scene();
  // The screen loop's rate at level 0 and quality 90: 2 bits a pixel.
  const int64_t bps = 2LL * kW * kH;
  int64_t bytes = 0, n = 0;
  for (auto _ : state) {
    client::videoPipe pipe(client::videoGuard("", "bench"), std::make_shared<screen::WorkerPool>(screen::kMaxWorkers - 1),
                           nullptr);
    for (const auto& img : frames) {
      auto f = pipe.encode(screen::View(img), bps);
      if (!f) {
        state.SkipWithError(f.error().Message().c_str());
        return;
      }
      if (*f) {
        for (const auto& frag : client::videoFragments(1, **f)) bytes += static_cast<int64_t>(frag.size());
      }
      n++;
    }
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SceneH264)->Name("BM_Scene/h264")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneTiles(benchmark::State& state) {
  const auto& frames = scene();
  int64_t bytes = 0, n = 0;
  for (auto _ : state) {
    screen::Encoder enc(90, std::make_shared<screen::WorkerPool>(screen::kMaxWorkers - 1));
    for (const auto& img : frames) {
      auto tiles = enc.Encode(img);
      if (!tiles) {
        state.SkipWithError(tiles.error().Message().c_str());
        return;
      }
      if (!tiles->empty()) bytes += static_cast<int64_t>(quillowmar::protocol::kFrameEndSize);
      for (const auto& t : *tiles) bytes += static_cast<int64_t>(t.size());
      n++;
    }
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SceneTiles)->Name("BM_Scene/tiles")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
