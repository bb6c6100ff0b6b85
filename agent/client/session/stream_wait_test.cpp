// The screen loop on a desktop that reports its changes: it captures when
// the desktop reports a change, the start time of a frame comes or an
// acknowledgement lets a held frame go, and not on every tick of its clock.
#include <poll.h>

#include <mutex>
#include <span>
#include <thread>

#include "agent/client/session/session_testing.hpp"
#include "agent/client/video/video.hpp"
#include "internal/base/waker.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::client {
namespace {

// reportingDesktop says "unchanged" until the test draws; WaitForChange
// blocks until the test draws or the session wakes it (the limit, on the
// loop's own clock, is only recorded here, so nothing depends on real time).
class reportingDesktop : public FakeDesktop, public platform::ChangeReporter {
 public:
  base::Result<platform::ChangedCapture> CaptureChanges(int monitor) override {
    auto pic = Capture(monitor);
    if (!pic) return base::Fail(pic.error());
    std::lock_guard lk(mu_);
    platform::ChangedCapture c;
    c.Pic = *pic;
    c.Serial = ++serial_;
    c.Since = c.Serial - 1;
    c.What = std::exchange(drawn_, false) ? platform::ChangedCapture::Change::Unknown
                                          : platform::ChangedCapture::Change::Unchanged;
    ++captures_;
    draw_.Drain();
    return c;
  }
  bool WaitForChange(int wakeFd, base::Duration limit, uint64_t) override {
    {
      std::lock_guard lk(mu_);
      ++waits_;
      lastLimit_ = limit;
    }
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {draw_.Fd(), POLLIN, 0}};
    (void)::poll(fds, 2, -1);
    draw_.Drain();
    return true;
  }
  // Draw paints monitor 0 in one grey level and reports the change.
  void Draw(uint8_t level) {
    SetImage(0, SolidImage(64, 64, level, level, level));
    {
      std::lock_guard lk(mu_);
      drawn_ = true;
    }
    draw_.Wake();
  }
  int Captures() {
    std::lock_guard lk(mu_);
    return captures_;
  }
  int Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  base::Duration LastLimit() {
    std::lock_guard lk(mu_);
    return lastLimit_;
  }

 private:
  std::mutex mu_;
  bool drawn_ = false;
  uint64_t serial_ = 0;
  int captures_ = 0, waits_ = 0;
  base::Duration lastLimit_{};
  base::Waker draw_;
};

// readFrameEnd reads the viewer's side up to the next frame-end and returns
// its number (0: something else went wrong).
uint32_t readFrameEnd(Rig& r) {
  for (int i = 0; i < 100; ++i) {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto m = r.viewer->Read(ctx);
    stop();
    if (!m) return 0;
    if (m->type == ws::MessageType::kBinary && !m->data.empty() && m->data[0] == protocol::kFrameEnd) {
      const auto& d = m->data;
      return (uint32_t(uint8_t(d[1])) << 24) | (uint32_t(uint8_t(d[2])) << 16) | (uint32_t(uint8_t(d[3])) << 8) |
             uint8_t(d[4]);
    }
  }
  return 0;
}

// drawnDesktop is a 64×64 reporting desktop with a first picture drawn.
std::shared_ptr<reportingDesktop> drawnDesktop() {
  auto desk = std::make_shared<reportingDesktop>();
  protocol::Monitor m0;
  m0.Width = 64;
  m0.Height = 64;
  m0.Primary = true;
  desk->SetMonitors({m0});
  desk->Draw(10);
  return desk;
}

TEST(StreamWait, ReportingDesktopIsCapturedOnChangesStartTimesAndAcknowledgements) {
  auto desk = drawnDesktop();
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, 0,
        [&](sessionEnv& env) { env.desktop = desk; });
  auto clock = r.manual();

  // The first frame; then the loop sleeps to the next frame's start.
  ASSERT_TRUE(clock->WaitPending(2));  // the screen loop and the clipboard loop
  clock->Advance(10ms);
  ASSERT_EQ(readFrameEnd(r), 1u);
  ASSERT_TRUE(clock->WaitPending(2));
  EXPECT_EQ(desk->Captures(), 1);

  // At the start time nothing has changed: the loop waits for a change, not
  // for its clock, although frame 1 is still in flight.
  clock->Advance(40ms);
  ASSERT_TRUE(eventually([&] { return desk->Waits() == 1; }));
  EXPECT_EQ(desk->Captures(), 2);
  for (int i = 0; i < 50; ++i) clock->Advance(10ms);
  EXPECT_EQ(desk->Captures(), 2);
  EXPECT_EQ(desk->Waits(), 1);

  // Changes make frames 2 and 3, the second at its start time; with three
  // frames in flight the next change waits, whatever the clock says.
  desk->Draw(20);
  ASSERT_EQ(readFrameEnd(r), 2u);
  ASSERT_TRUE(clock->WaitPending(2));
  desk->Draw(30);
  clock->Advance(40ms);
  ASSERT_EQ(readFrameEnd(r), 3u);
  ASSERT_TRUE(clock->WaitPending(1));
  int captures = desk->Captures();
  desk->Draw(40);
  for (int i = 0; i < 20; ++i) clock->Advance(10ms);
  EXPECT_EQ(desk->Captures(), captures);

  // An acknowledgement lets it go at once, without a tick of the clock.
  r.Send(R"({"t":"fa","seq":1})");
  EXPECT_EQ(readFrameEnd(r), 4u);
  EXPECT_EQ(desk->Captures(), captures + 1);
}

// A look that found nothing does not hold the next frame back: a change
// right after it goes out at once, not a frame interval later (a key typed
// wakes the loop before the application has drawn it).
TEST(StreamWait, EmptyLookDoesNotDelayTheNextChange) {
  auto desk = drawnDesktop();
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, 0,
        [&](sessionEnv& env) { env.desktop = desk; });
  auto clock = r.manual();
  ASSERT_TRUE(clock->WaitPending(2));
  clock->Advance(10ms);
  ASSERT_EQ(readFrameEnd(r), 1u);
  ASSERT_TRUE(clock->WaitPending(2));
  // At the next start time the loop looks and finds nothing.
  clock->Advance(40ms);
  ASSERT_TRUE(eventually([&] { return desk->Waits() >= 1; }));
  desk->Draw(20);
  EXPECT_EQ(readFrameEnd(r), 2u);  // without a tick of the clock
}

// oneFrameEncoder answers every picture with an IDR access unit.
class oneFrameEncoder : public platform::VideoEncoder {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<std::string> Encode(std::span<const uint8_t>, bool, base::Duration) override {
    return std::string("\0\0\1\x65key", 7);
  }
  std::string Header() override { return std::string("\0\0\1\x67s\0\0\1\x68p", 10); }
  base::Status SetBitrate(int64_t) override { return base::Ok(); }
};

// A video session sleeps like a tile session once the picture has settled:
// it waits for the next change instead of converting the same picture
// every tick, and for longer than an instant although its last tile frame
// was long ago (each video capture compares the whole picture).
TEST(StreamWait, SettledVideoWaitsForTheNextChange) {
  Rig::videoEncoders = [](int, int, int, int64_t) -> base::Result<std::unique_ptr<platform::VideoEncoder>> {
    return std::unique_ptr<platform::VideoEncoder>(std::make_unique<oneFrameEncoder>());
  };
  auto desk = drawnDesktop();
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, 0,
        [&](sessionEnv& env) { env.desktop = desk; });
  Rig::videoEncoders = nullptr;
  auto clock = r.manual();

  // Every video frame is acknowledged as it arrives.
  std::mutex mu;
  std::vector<uint32_t> frames;
  std::thread viewer([&] {
    for (;;) {
      auto [ctx, stop] = base::WithTimeout(base::Background(), 20s);
      auto m = r.viewer->Read(ctx);
      stop();
      if (!m) return;
      const auto& d = m->data;
      if (m->type != ws::MessageType::kBinary || d.size() < protocol::kVideoHeaderSize || d[0] != protocol::kFrameVideo) {
        continue;
      }
      // type, flags, then the frame's number
      uint32_t seq = (uint32_t(uint8_t(d[2])) << 24) | (uint32_t(uint8_t(d[3])) << 16) |
                     (uint32_t(uint8_t(d[4])) << 8) | uint8_t(d[5]);
      {
        std::lock_guard lk(mu);
        if (!frames.empty() && frames.back() == seq) continue;  // another fragment of the same frame
        frames.push_back(seq);
      }
      (void)r.viewer->Write(base::Background(), ws::MessageType::kText, R"({"t":"fa","seq":)" + std::to_string(seq) + "}");
    }
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return frames.size();
  };

  r.Send(R"({"t":"codec","codec":"h264"})");
  // The loop runs frame by frame on its clock until the picture has settled
  // and it waits for a change.
  // (The tile frame before may have had the loop wait already.)
  for (int i = 0; i < 400 && count() == 0; ++i) {
    if (clock->WaitPending(2, 5ms)) clock->Advance(40ms);
  }
  // A while after the first video frame (and the last tile frame).
  clock->Advance(3s);
  const int waits = desk->Waits();
  for (int i = 0; i < 400 && desk->Waits() == waits; ++i) {
    if (clock->WaitPending(2, 5ms)) clock->Advance(40ms);
  }
  ASSERT_GT(desk->Waits(), waits) << desk->Captures() << " captures, " << count() << " frames";
  EXPECT_GE(desk->LastLimit(), 1s);
  // The first picture and the ones to settle.
  EXPECT_TRUE(eventually([&] { return count() > static_cast<size_t>(kVideoSettleFrames); })) << count();
  // Once the last acknowledgement is in, only the clock could wake the loop:
  // fifty ticks bring at most the wake-up of that message.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    auto ack = sessionProbe::ack(*r.s);
    return ack && !frames.empty() && ack->seq == frames.back();
  }));
  const size_t settled = count();
  int captures = desk->Captures();
  for (int i = 0; i < 50; ++i) clock->Advance(10ms);
  EXPECT_LE(desk->Captures(), captures + 1);

  // A change brings frames again.
  desk->Draw(90);
  EXPECT_TRUE(eventually([&] {
    clock->Advance(10ms);
    return count() > settled;
  }));
  r.viewer->CloseNow();
  viewer.join();
}

}  // namespace
}  // namespace quillowmar::client
