// bench_stream runs a whole session (session::run with the real clock, its
// screen loop, the encoder and the WebSocket) against a viewer in the same
// process on 127.0.0.1 that acknowledges every frame-end with "fa" as soon as
// it arrives, on one 1920×1080 monitor, and prints at the end:
//   session_unchanged_cpu_ms_per_s   process CPU time (user + system) per
//       second of wall time while the same desktop picture is captured again
//       and again and nothing is sent. What it costs: the loop's 100 wake-ups
//       per second, and at each frame time one capture and the encoder's
//       comparison of the whole picture with the one it remembers, which
//       finds no changed tile. The 33 ms frame interval is only looked at
//       when the loop wakes every 10 ms, so there are about 24 such captures
//       per second, not 30.
//   session_full_change_cpu_ms_per_frame  process CPU time per acknowledged
//       frame while every capture returns a different photographic picture.
//       Most of it is the JPEG compression of the whole picture on the
//       encoder's workers, then copying the picture into the encoder's memory
//       of it (which also pays for reading it from main memory); the rest is
//       the WebSocket (masking and writing the tiles on the agent's side,
//       reading them on the viewer's side, both in this process), thread
//       wake-ups and the loop itself.
//   session_full_change_fps          acknowledged frames per wall second. On
//       loopback the pacing stays at its fastest level (33 ms), and the
//       encoder needs well under that (see capture_to_end_ms), so the limit is
//       the interval rounded up to the loop's 10 ms wake-ups after the frame
//       has been sent: about 38 ms, 26 frames per second.
// Beside them: captures per second and frames sent while unchanged, the
// bytes per full-change frame, the time from a capture to its frame-end at
// the viewer, and the CPU time of the viewer's reader thread per frame (part
// of the figure above, not the agent's own work).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/session/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/screen/testdata.hpp"
#include "internal/protocol/frames.hpp"
#include "agent/internal/platform/fake_platform.hpp"
#include "agent/client/ws/test_server.hpp"

namespace client = quillowmar::client;
namespace base = quillowmar::base;
namespace platform = quillowmar::platform;
namespace protocol = quillowmar::protocol;
namespace testdata = quillowmar::screen::testdata;
namespace ws = quillowmar::ws;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
constexpr auto kMeasure = 3s;
constexpr auto kQuiet = 500ms;       // no frame this long: the unchanged screen has settled
constexpr auto kWarmUp = 500ms;      // full change: frames before the measurement starts
constexpr auto kSettleLimit = 10s;   // give up waiting for either

double processCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// screenDesktop is the fake desktop with a 1920×1080 monitor whose captures
// return one desktop picture, or, once moving, the next of a few precomputed
// photographic pictures at every capture.
class screenDesktop : public quillowmar::testsupport::FakeDesktop {
 public:
  screenDesktop() {
    protocol::Monitor m;
    m.Width = kW;
    m.Height = kH;
    m.Primary = true;
    m.Name = "Bildschirm 1";
    SetMonitors({m});
    still_ = std::make_shared<const platform::Image>(testdata::Desktop(kW, kH, 1));
    for (uint32_t seed = 1; seed <= 3; seed++) {
      moving_.push_back(std::make_shared<const platform::Image>(testdata::Photo(kW, kH, seed)));
    }
  }
  base::Result<std::shared_ptr<const platform::Image>> Capture(int) override {
    captures.fetch_add(1, std::memory_order_relaxed);
    lastCaptureNs = steady::now().time_since_epoch().count();
    if (!moving.load(std::memory_order_relaxed)) return still_;
    return moving_[next_++ % moving_.size()];
  }

  std::atomic<bool> moving{false};
  std::atomic<uint64_t> captures{0};
  std::atomic<int64_t> lastCaptureNs{0};  // steady clock of the last capture

 private:
  std::shared_ptr<const platform::Image> still_;
  std::vector<std::shared_ptr<const platform::Image>> moving_;
  size_t next_ = 0;  // the screen loop's thread only
};

// viewer reads everything the session sends and answers each frame-end at
// once with its "fa".
class viewer {
 public:
  viewer(std::unique_ptr<ws::Conn> c, const screenDesktop& desk) : conn_(std::move(c)), desk_(desk) {
    std::tie(ctx_, stop_) = base::WithCancel(base::Background());
    reader_ = std::thread([this] { loop(); });
  }
  ~viewer() {
    stop_();  // closes the connection, which ends the session's read
    reader_.join();
  }

  std::atomic<uint64_t> frames{0};  // frame-ends acknowledged
  std::atomic<uint64_t> bytes{0};   // binary bytes received
  std::atomic<int64_t> lastFrameNs{0};  // steady clock of the last frame-end
  std::atomic<double> cpuMs{0};     // the reader thread's CPU time so far
  std::atomic<int64_t> latencyNs{0};    // sum over frames: capture to frame-end received
  std::atomic<bool> failed{false};

 private:
  void loop() {
    for (;;) {
      auto m = conn_->Read(ctx_);
      if (!m) break;
      if (m->type == ws::MessageType::kBinary) {
        bytes.fetch_add(m->data.size(), std::memory_order_relaxed);
        if (m->data.size() == protocol::kFrameEndSize && static_cast<uint8_t>(m->data[0]) == protocol::kFrameEnd) {
          const auto* p = reinterpret_cast<const uint8_t*>(m->data.data());
          const uint32_t seq = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
          const std::string fa = R"({"t":"fa","seq":)" + std::to_string(seq) + "}";
          if (!conn_->Write(ctx_, ws::MessageType::kText, fa)) {
            failed = true;
            break;
          }
          const int64_t now = steady::now().time_since_epoch().count();
          // The loop captures the next picture only after this frame is sent.
          latencyNs.fetch_add(now - desk_.lastCaptureNs.load(), std::memory_order_relaxed);
          lastFrameNs = now;
          frames.fetch_add(1, std::memory_order_relaxed);
        }
      }
      cpuMs = threadCPUms();
    }
    cpuMs = threadCPUms();
  }

  std::unique_ptr<ws::Conn> conn_;
  const screenDesktop& desk_;
  base::Ctx ctx_;
  base::CancelFunc stop_;
  std::thread reader_;
};

// streamSession is one session on the real clock connected to the viewer.
struct streamSession {
  streamSession() {
    client::sessionEnv env;
    env.mode = "quicksupport";
    env.version = "1.0.36";
    env.hostname = "bench-1";
    env.desktop = desk;
    env.ui = std::make_shared<quillowmar::testsupport::FakeUI>();

    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    std::shared_ptr<ws::Conn> agentSide;
    std::thread dialer([&] {
      auto c = ws::Dial(ctx, server.WsURL("/ws/agent/session?sid=s1"), {});
      if (c) agentSide = std::shared_ptr<ws::Conn>(std::move(*c));
    });
    auto got = server.Accept(ctx);
    dialer.join();
    stop();
    if (!got || !agentSide) {
      std::fprintf(stderr, "bench_stream: loopback connection failed\n");
      std::exit(1);
    }
    agentSide->SetReadLimit(4 << 20);
    protocol::Control req;
    req.Type = "session";
    req.SessionID = "s1";
    req.Technician = "Tina";
    s = std::make_shared<client::session>(env, agentSide, req);
    view = std::make_unique<viewer>(std::move(got->first), *desk);
    runner = std::thread([this] { s->run(base::Background()); });
  }
  ~streamSession() {
    view.reset();
    runner.join();
  }

  // waitUntil polls pred every 10 ms for at most kSettleLimit.
  template <class F>
  bool waitUntil(F pred) {
    const auto end = steady::now() + kSettleLimit;
    while (!pred()) {
      if (steady::now() > end || view->failed) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  quillowmar::testsupport::WsTestServer server;
  std::shared_ptr<screenDesktop> desk = std::make_shared<screenDesktop>();
  std::shared_ptr<client::session> s;
  std::unique_ptr<viewer> view;
  std::thread runner;
};

std::unique_ptr<streamSession> gSession;

streamSession& theSession() {
  if (!gSession) gSession = std::make_unique<streamSession>();
  return *gSession;
}

struct figures {
  double unchangedCPUmsPerS = 0, unchangedCapturesPerS = 0, unchangedFrames = 0;
  double fullCPUmsPerFrame = 0, fullFPS = 0, fullKBPerFrame = 0, viewerCPUmsPerFrame = 0, fullLatencyMs = 0;
} fig;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Unchanged(benchmark::State& st) {
  auto& ss = theSession();
  ss.desk->moving = false;
  // The first frames (the full picture and whatever refines it) go out and
  // are acknowledged; then the stream falls silent.
  const bool settled = ss.waitUntil([&] {
    const int64_t last = ss.view->lastFrameNs.load();
    return ss.view->frames.load() > 0 && steady::now().time_since_epoch().count() - last >=
                                             std::chrono::nanoseconds(kQuiet).count();
  });
  if (!settled) {
    st.SkipWithError("the unchanged screen did not settle");
    return;
  }
  for (auto _ : st) {
    const uint64_t f0 = ss.view->frames, c0 = ss.desk->captures;
    const double cpu0 = processCPUms();
    const auto t0 = steady::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu1 = processCPUms();
    const double wall = seconds(steady::now() - t0);
    fig.unchangedCPUmsPerS = (cpu1 - cpu0) / wall;
    fig.unchangedCapturesPerS = static_cast<double>(ss.desk->captures - c0) / wall;
    fig.unchangedFrames = static_cast<double>(ss.view->frames - f0);
  }
  st.counters["cpu_ms_per_s"] = fig.unchangedCPUmsPerS;
  st.counters["captures_per_s"] = fig.unchangedCapturesPerS;
  st.counters["frames"] = fig.unchangedFrames;
}

void BM_FullChange(benchmark::State& st) {
  auto& ss = theSession();
  ss.desk->moving = true;
  const uint64_t start = ss.view->frames;
  const auto warm = steady::now() + kWarmUp;
  if (!ss.waitUntil([&] { return ss.view->frames.load() > start && steady::now() >= warm; })) {
    st.SkipWithError("no frames of the changing screen");
    return;
  }
  for (auto _ : st) {
    const uint64_t f0 = ss.view->frames, b0 = ss.view->bytes;
    const int64_t l0 = ss.view->latencyNs;
    const double cpu0 = processCPUms(), v0 = ss.view->cpuMs;
    const auto t0 = steady::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu1 = processCPUms(), v1 = ss.view->cpuMs;
    const uint64_t f1 = ss.view->frames, b1 = ss.view->bytes;
    const int64_t l1 = ss.view->latencyNs;
    const double wall = seconds(steady::now() - t0);
    const double n = static_cast<double>(f1 - f0);
    if (n > 0) {
      fig.fullCPUmsPerFrame = (cpu1 - cpu0) / n;
      fig.fullKBPerFrame = static_cast<double>(b1 - b0) / n / 1024;
      fig.viewerCPUmsPerFrame = (v1 - v0) / n;
      fig.fullLatencyMs = static_cast<double>(l1 - l0) / 1e6 / n;
    }
    fig.fullFPS = n / wall;
  }
  ss.desk->moving = false;
  st.counters["cpu_ms_per_frame"] = fig.fullCPUmsPerFrame;
  st.counters["fps"] = fig.fullFPS;
  st.counters["kb_per_frame"] = fig.fullKBPerFrame;
  st.counters["capture_to_end_ms"] = fig.fullLatencyMs;
}

}  // namespace

int main(int argc, char** argv) {
  using benchmark::kMillisecond;
  benchmark::RegisterBenchmark("session/unchanged", BM_Unchanged)->Iterations(1)->UseRealTime()->Unit(kMillisecond);
  benchmark::RegisterBenchmark("session/full_change", BM_FullChange)->Iterations(1)->UseRealTime()->Unit(kMillisecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gSession.reset();

  std::printf("session_unchanged_cpu_ms_per_s: %.2f\n", fig.unchangedCPUmsPerS);
  std::printf("session_unchanged_captures_per_s: %.1f\n", fig.unchangedCapturesPerS);
  std::printf("session_unchanged_frames_sent: %.0f\n", fig.unchangedFrames);
  std::printf("session_full_change_cpu_ms_per_frame: %.2f\n", fig.fullCPUmsPerFrame);
  std::printf("session_full_change_fps: %.1f\n", fig.fullFPS);
  std::printf("session_full_change_kb_per_frame: %.0f\n", fig.fullKBPerFrame);
  std::printf("session_full_change_capture_to_end_ms: %.2f\n", fig.fullLatencyMs);
  std::printf("session_full_change_viewer_cpu_ms_per_frame: %.2f\n", fig.viewerCPUmsPerFrame);
  return 0;
}
