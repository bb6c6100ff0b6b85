// The screen loop on a desktop that reports its changes: it captures when
// the desktop reports a change, the start time of a frame comes or an
// acknowledgement lets a held frame go, and not on every tick of its clock.
#include <poll.h>

#include <mutex>

#include "agent/client/session/session_testing.hpp"
#include "internal/base/waker.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::client {
namespace {

// reportingDesktop says "unchanged" until the test draws; WaitForChange
// blocks until the test draws or the session wakes it (the limit, on the
// loop's own clock, is ignored here, so nothing depends on real time).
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
  bool WaitForChange(int wakeFd, base::Duration) override {
    {
      std::lock_guard lk(mu_);
      ++waits_;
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

 private:
  std::mutex mu_;
  bool drawn_ = false;
  uint64_t serial_ = 0;
  int captures_ = 0, waits_ = 0;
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

TEST(StreamWait, ReportingDesktopIsCapturedOnChangesStartTimesAndAcknowledgements) {
  auto desk = std::make_shared<reportingDesktop>();
  protocol::Monitor m0;
  m0.Width = 64;
  m0.Height = 64;
  m0.Primary = true;
  desk->SetMonitors({m0});
  desk->Draw(10);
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

}  // namespace
}  // namespace quillowmar::client
