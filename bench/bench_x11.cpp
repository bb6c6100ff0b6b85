// bench_x11 measures the X11 desktop against an Xvfb of its own (1920×1080,
// 24 bit) showing a synthetic desktop picture, and prints at the end:
//   x11_capture_fps              captures of the monitor per second (XShm)
//   capture_encode_unchanged_ms  capture + Encoder::Encode of a frame that
//                                did not change since the last one
//   changes_encode_unchanged_ms  the same through CaptureChanges and its hint
//                                (DAMAGE), as the screen loop does
//   changes_encode_small_ms      CaptureChanges + Encode with a 32×32 square
//                                drawn before each frame
//   changes_redrawn_cpu_us       CaptureChanges alone (this process's CPU)
//                                of an 800×600 area drawn again unchanged
//                                but for one 8×16 cell (a terminal that
//                                redraws its lines): the read, conversion
//                                and compare of the damaged area
// Without Xvfb it says so and prints nothing else.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "agent/internal/screen/testdata.hpp"
#include "internal/testsupport/xvfb.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#undef Status
#undef Always

namespace platform = quillowmar::platform;
namespace screen = quillowmar::screen;

namespace {

constexpr int kW = 1920, kH = 1080;

// Paint puts the synthetic desktop picture on the root window.
bool Paint(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  const platform::Image pic = screen::testdata::Desktop(kW, kH, 1);
  int s = DefaultScreen(dpy);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, s), static_cast<unsigned>(DefaultDepth(dpy, s)), ZPixmap, 0,
                             nullptr, kW, kH, 32, 0);
  std::vector<char> data(static_cast<size_t>(img->bytes_per_line) * kH);
  img->data = data.data();
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = pic.Pix.data() + (static_cast<size_t>(y) * kW + x) * 4;
      XPutPixel(img, x, y, (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]);
    }
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, kW, kH);
  XSync(dpy, False);
  img->data = nullptr;
  XDestroyImage(img);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);  // the root window keeps the picture
  return true;
}

std::shared_ptr<platform::X11Desktop> gDesk;

void BM_Capture(benchmark::State& st) {
  for (auto _ : st) {
    auto img = gDesk->Capture(0);
    if (!img) {
      st.SkipWithError(img.error().What().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->get());
  }
}

void BM_CaptureEncodeUnchanged(benchmark::State& st) {
  screen::Encoder enc(80);
  {
    auto first = gDesk->Capture(0);
    if (!first || !enc.Encode(**first)) {
      st.SkipWithError("first frame failed");
      return;
    }
  }
  // Let the refinement of the first frame finish, so that what is measured
  // is the frame with nothing to send.
  for (int i = 0; i < 200; ++i) {
    auto out = enc.Encode(**gDesk->Capture(0));
    if (out && out->empty()) break;
  }
  for (auto _ : st) {
    auto img = gDesk->Capture(0);
    if (!img) {
      st.SkipWithError(img.error().What().c_str());
      return;
    }
    auto out = enc.Encode(**img);
    benchmark::DoNotOptimize(out);
  }
}

// settle encodes captures until the refinement of the first frame is done,
// so that what is measured is the frame with nothing to send.
bool settle(screen::Encoder& enc) {
  auto first = gDesk->CaptureChanges(0);
  if (!first || !enc.Encode(screen::View(*first->Pic))) return false;
  for (int i = 0; i < 200; ++i) {
    auto c = gDesk->CaptureChanges(0);
    if (!c) return false;
    auto out = enc.Encode(screen::View(*c->Pic));
    if (out && out->empty()) return true;
  }
  return true;
}

screen::ChangeHint hintOf(const platform::ChangedCapture& c) {
  screen::ChangeHint h;
  if (c.What == platform::ChangedCapture::Change::Unchanged) h.What = screen::ChangeHint::Kind::Unchanged;
  if (c.What == platform::ChangedCapture::Change::Rects) {
    h.What = screen::ChangeHint::Kind::Rects;
    for (const auto& r : c.Rects) h.Rects.push_back(screen::MakeRect(r.X, r.Y, r.X + r.W, r.Y + r.H));
  }
  return h;
}

void BM_ChangesEncode(benchmark::State& st, Display* painter) {
  screen::Encoder enc(80);
  if (!settle(enc)) {
    st.SkipWithError("first frame failed");
    return;
  }
  GC gc = painter ? XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr) : nullptr;
  unsigned long n = 0;
  for (auto _ : st) {
    if (painter) {
      XSetForeground(painter, gc, (n++ & 1) ? 0xffffff : 0x000000);
      XFillRectangle(painter, DefaultRootWindow(painter), gc, 640, 320, 32, 32);
      XSync(painter, False);
    }
    auto c = gDesk->CaptureChanges(0);
    if (!c) {
      st.SkipWithError(c.error().What().c_str());
      break;
    }
    auto out = enc.Encode(screen::View(*c->Pic), hintOf(*c));
    benchmark::DoNotOptimize(out);
  }
  if (gc) XFreeGC(painter, gc);
}

// BM_ChangesRedrawn has the painter copy an 800×600 area onto itself (its
// damage is the whole area, its pixels stay) with one 8×16 cell in it
// flipped, as a terminal redrawing its lines does, before each capture of
// changes.
void BM_ChangesRedrawn(benchmark::State& st, Display* painter) {
  GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
  if (auto c = gDesk->CaptureChanges(0); !c) {
    st.SkipWithError(c.error().What().c_str());
    XFreeGC(painter, gc);
    return;
  }
  unsigned long n = 0;
  size_t changed = 0;
  for (auto _ : st) {
    XCopyArea(painter, DefaultRootWindow(painter), DefaultRootWindow(painter), gc, 400, 200, 800, 600, 400, 200);
    XSetForeground(painter, gc, (n++ & 1) ? 0xffffff : 0x000000);
    XFillRectangle(painter, DefaultRootWindow(painter), gc, 808, 496, 8, 16);
    XSync(painter, False);
    auto c = gDesk->CaptureChanges(0);
    if (!c) {
      st.SkipWithError(c.error().What().c_str());
      break;
    }
    changed += c->Rects.size();
    benchmark::DoNotOptimize(c->Pic);
  }
  st.counters["rects"] = benchmark::Counter(static_cast<double>(changed), benchmark::Counter::kAvgIterations);
  XFreeGC(painter, gc);
}

class recorder : public benchmark::ConsoleReporter {
 public:
  recorder() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> us, cpu_us;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      us[name.substr(0, name.find("/min_time"))] = r.GetAdjustedRealTime();
      cpu_us[name.substr(0, name.find("/min_time"))] = r.GetAdjustedCPUTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto server = quillowmar::testsupport::Xvfb::Start();
  if (!server) {
    std::printf("bench_x11: Xvfb is not available, nothing measured\n");
    return 0;
  }
  const std::string display = server->Display();
  int rc = 0;
  if (!Paint(display)) {
    std::fprintf(stderr, "bench_x11: cannot draw on %s\n", display.c_str());
    rc = 1;
  } else if (auto d = platform::X11Desktop::Open({}, {.display = display}); !d) {
    std::fprintf(stderr, "bench_x11: %s\n", d.error().What().c_str());
    rc = 1;
  } else {
    gDesk = *d;
    if (!gDesk->UsesSharedMemory()) std::fprintf(stderr, "bench_x11: XShm is not available, plain requests\n");
    using benchmark::kMicrosecond;
    benchmark::RegisterBenchmark("x11/capture", BM_Capture)->Unit(kMicrosecond)->UseRealTime()->MinTime(1);
    benchmark::RegisterBenchmark("x11/capture_encode_unchanged", BM_CaptureEncodeUnchanged)
        ->Unit(kMicrosecond)
        ->UseRealTime()
        ->MinTime(1);
    benchmark::RegisterBenchmark("x11/changes_encode_unchanged",
                                 [](benchmark::State& s) { BM_ChangesEncode(s, nullptr); })
        ->Unit(kMicrosecond)
        ->UseRealTime()
        ->MinTime(1);
    Display* painter = XOpenDisplay(display.c_str());
    if (painter != nullptr) {
      benchmark::RegisterBenchmark("x11/changes_encode_small",
                                   [painter](benchmark::State& s) { BM_ChangesEncode(s, painter); })
          ->Unit(kMicrosecond)
          ->UseRealTime()
          ->MinTime(1);
      benchmark::RegisterBenchmark("x11/changes_redrawn",
                                   [painter](benchmark::State& s) { BM_ChangesRedrawn(s, painter); })
          ->Unit(kMicrosecond)
          ->MinTime(1);
    }
    benchmark::Initialize(&argc, argv);
    recorder rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    gDesk.reset();
    if (painter != nullptr) XCloseDisplay(painter);
    auto ms = [&](const char* name) { return rep.us.count(name) ? rep.us[name] / 1000.0 : 0.0; };
    const double cap = rep.us.count("x11/capture") ? rep.us["x11/capture"] : 0.0;
    const double enc = rep.us.count("x11/capture_encode_unchanged") ? rep.us["x11/capture_encode_unchanged"] : 0.0;
    std::printf("x11_capture_fps: %.1f\n", cap > 0 ? 1e6 / cap : 0.0);
    std::printf("capture_encode_unchanged_ms: %.3f\n", enc / 1000.0);
    std::printf("changes_encode_unchanged_ms: %.3f\n", ms("x11/changes_encode_unchanged"));
    std::printf("changes_encode_small_ms: %.3f\n", ms("x11/changes_encode_small"));
    std::printf("changes_redrawn_cpu_us: %.1f\n",
                rep.cpu_us.count("x11/changes_redrawn") ? rep.cpu_us["x11/changes_redrawn"] : 0.0);
  }
  return rc;
}
