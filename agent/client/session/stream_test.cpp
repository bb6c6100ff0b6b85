#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client/session/session_testing.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::client {
namespace {

// streamRig runs a session on a manual clock; Tick moves the screen loop
// one wake-up at a time.
struct streamRig {
  streamRig() {
    logPath = std::filesystem::temp_directory_path() / ("qm-stream-" + std::to_string(::getpid()) + ".log");
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log = std::make_shared<base::Logger>(fd, true);
    rig = std::make_unique<Rig>("quicksupport", nullptr, clock, log);
    protocol::Monitor m0, m1;
    m0.Width = 64;
    m0.Height = 64;
    m1.Index = 1;
    m1.X = 64;
    m1.Width = 32;
    m1.Height = 32;
    rig->desk->SetMonitors({m0, m1});
    Paint(10);
  }
  ~streamRig() {
    rig.reset();
    std::filesystem::remove(logPath);
  }
  // Paint puts a picture of one grey level (with a gradient so the tiles
  // differ) on monitor 0.
  void Paint(int level) {
    auto img = std::make_shared<platform::Image>();
    img->Width = 64;
    img->Height = 64;
    img->Pix.resize(64 * 64 * 4);
    for (size_t i = 0; i < img->Pix.size(); i += 4) {
      img->Pix[i] = static_cast<uint8_t>(level);
      img->Pix[i + 1] = static_cast<uint8_t>((i / 4) % 64);
      img->Pix[i + 2] = 0;
      img->Pix[i + 3] = 255;
    }
    rig->desk->SetImage(0, img);
  }
  void Tick(int n = 1, base::Duration step = 10ms) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock->WaitPending(2));  // the screen loop and the clipboard loop
      clock->Advance(step);
    }
    ASSERT_TRUE(clock->WaitPending(2));  // the loops are asleep again
  }
  // Drain returns what the session sent until now: Sync's marker follows
  // everything sent before it.
  struct Sent {
    std::vector<std::string> texts;
    std::vector<uint32_t> frameEnds;
    int tiles = 0;
  };
  Sent Drain() {
    rig->desk->Fail(DesktopOp::kSecureAttention, base::ErrNotSupported(), 1);
    rig->Send(R"({"t":"cad"})");
    Sent out;
    for (;;) {
      auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
      auto m = rig->viewer->Read(ctx);
      stop();
      if (!m) {
        ADD_FAILURE() << m.error().Message();
        return out;
      }
      if (m->type == ws::MessageType::kText) {
        if (m->data == R"({"t":"info","text":"Strg+Alt+Entf ist nur im Host-Modus verfügbar."})") return out;
        out.texts.push_back(m->data);
      } else if (m->data[0] == protocol::kFrameEnd) {
        auto& d = m->data;
        out.frameEnds.push_back((uint32_t(uint8_t(d[1])) << 24) | (uint32_t(uint8_t(d[2])) << 16) |
                                (uint32_t(uint8_t(d[3])) << 8) | uint8_t(d[4]));
      } else {
        ++out.tiles;
      }
    }
  }
  std::string Log() const {
    std::ifstream f(logPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::filesystem::path logPath;
  base::LoggerPtr log;
  std::unique_ptr<Rig> rig;
};

TEST(Stream, FirstFrameFollowsTheStreamSettings) {
  streamRig r;
  r.Tick();
  auto sent = r.Drain();
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_EQ(sent.texts[0], R"({"t":"stream","q":90,"fps":30,"codec":"tiles"})");
  EXPECT_GE(sent.tiles, 1);
  EXPECT_EQ(sent.frameEnds, std::vector<uint32_t>{1});
}

TEST(Stream, AtMostThreeFramesInFlightThenTheTimeout) {
  streamRig r;
  std::vector<uint32_t> ends;
  for (int i = 0; i < 10; ++i) {
    r.Paint(20 + 10 * i);
    r.Tick(4);  // past the 33 ms frame interval
  }
  auto sent = r.Drain();
  EXPECT_EQ(sent.frameEnds, (std::vector<uint32_t>{1, 2, 3}));
  // Nothing more until the oldest frame is 120 s old.
  r.Tick(1, 119s);
  EXPECT_TRUE(r.Drain().frameEnds.empty());
  r.Tick(1, 1s);
  r.Tick(4);
  sent = r.Drain();
  ASSERT_FALSE(sent.frameEnds.empty());
  EXPECT_EQ(sent.frameEnds[0], 4u);
  EXPECT_NE(r.Log().find("screen frame 1 acknowledgement timed out; resynchronizing"), std::string::npos) << r.Log();
}

TEST(Stream, BytesInFlightAlsoHoldFrames) {
  streamRig r;
  protocol::Monitor big;
  big.Width = 1600;
  big.Height = 1200;
  r.rig->desk->SetMonitors({big});
  uint32_t seed = 1;
  for (int f = 0; f < 4; ++f) {
    auto img = std::make_shared<platform::Image>();
    img->Width = 1600;
    img->Height = 1200;
    img->Pix.resize(1600 * 1200 * 4);
    for (auto& b : img->Pix) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    r.rig->desk->SetImage(0, img);
    r.Tick(4);
  }
  auto sent = r.Drain();
  // One noisy frame of this size exceeds the 524288-byte window by itself.
  EXPECT_EQ(sent.frameEnds, std::vector<uint32_t>{1});
}

TEST(Stream, AcknowledgementsRules) {
  streamRig r;
  for (int i = 0; i < 3; ++i) {
    r.Paint(30 + 40 * i);
    r.Tick(4);
  }
  ASSERT_EQ(r.Drain().frameEnds.size(), 3u);
  r.rig->Send(R"({"t":"fa","seq":9})");  // above sentSeq: ignored
  r.rig->Send(R"({"t":"fa","seq":2})");
  r.rig->Send(R"({"t":"fa","seq":1})");  // older than the stored one: ignored
  (void)r.Drain();
  ASSERT_TRUE(sessionProbe::ack(*r.rig->s));
  EXPECT_EQ(sessionProbe::ack(*r.rig->s)->seq, 2u);
  r.rig->Send(R"({"t":"fa","seq":3})");  // acknowledges all older frames too
  (void)r.Drain();
  r.Paint(200);
  r.Tick(4);
  EXPECT_EQ(r.Drain().frameEnds, std::vector<uint32_t>{4});
  // An unchanged screen sends nothing once everything is acknowledged.
  r.rig->Send(R"({"t":"fa","seq":4})");
  (void)r.Drain();
  r.Tick(50);
  auto quiet = r.Drain();
  EXPECT_TRUE(quiet.frameEnds.empty());
  EXPECT_EQ(quiet.tiles, 0);
}

TEST(Stream, ViewerRequests) {
  streamRig r;
  auto s = sessionProbe::of(*r.rig->s);
  struct Case {
    const char* msg;
    int quality;
    bool reset;
  } cases[] = {
      {R"({"t":"quality","q":5})", 10, false},
      {R"({"t":"quality","q":120})", 95, false},
      {R"({"t":"quality","q":95})", 95, true},  // the same value twice: full refresh
      {R"({"t":"quality","q":70,"d":true})", 70, true},
  };
  for (auto& c : cases) {
    s.reset = false;
    r.rig->Send(c.msg);
    (void)r.Drain();
    EXPECT_EQ(s.quality.load(), c.quality) << c.msg;
    EXPECT_EQ(s.reset.load(), c.reset) << c.msg;
  }
  s.reset = false;
  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  auto sent = r.Drain();
  EXPECT_EQ(sent.texts, std::vector<std::string>{R"({"t":"stream","codec":"tiles"})"});
  EXPECT_FALSE(s.videoWanted.load());
  EXPECT_TRUE(s.reset.exchange(false));

  r.rig->Send(R"({"t":"monitor","i":1})");
  sent = r.Drain();
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_NE(sent.texts[0].find(R"("i":1,)"), std::string::npos) << sent.texts[0];
  EXPECT_EQ(s.monitor, 1);
  r.rig->Send(R"({"t":"monitor","i":7})");
  sent = r.Drain();
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_EQ(sent.texts[0].rfind(R"({"t":"hello","i":7,"monitors":[)", 0), 0u) << sent.texts[0];
  EXPECT_EQ(sent.texts[0].find("caps"), std::string::npos);
  EXPECT_EQ(s.monitor, 1);  // out of range: the old one stays
  EXPECT_TRUE(s.reset.exchange(false));

  r.rig->Send(R"({"t":"display","caps":{"cursor":true}})");
  (void)r.Drain();
  EXPECT_TRUE(s.showCursor.load());
  EXPECT_TRUE(s.reset.exchange(false));
  r.rig->Send(R"({"t":"display","caps":{"cursor":true}})");
  (void)r.Drain();
  EXPECT_FALSE(s.reset.load());  // nothing changed
}

TEST(Stream, CaptureFailuresAreReportedOnceAtTheTwentieth) {
  streamRig r;
  auto& desk = *r.rig->desk;
  desk.Fail(DesktopOp::kCapture, base::Error("Bildschirm gesperrt"));
  // Captures are a frame interval (33 ms) apart: 10 ms steps see each one.
  auto until = [&](int calls) {
    for (int i = 0; i < 1000 && desk.CaptureCalls() < calls; ++i) r.Tick(1, 10ms);
    ASSERT_EQ(desk.CaptureCalls(), calls);
  };
  until(19);
  EXPECT_TRUE(r.Drain().texts.empty());
  until(20);
  auto sent = r.Drain();
  EXPECT_EQ(sent.texts,
            std::vector<std::string>{R"({"t":"info","text":"Bildschirmaufnahme derzeit nicht möglich (gesperrter Desktop?)."})"});
  until(50);
  EXPECT_TRUE(r.Drain().texts.empty());
  r.rig->desk->Heal(DesktopOp::kCapture);
  r.Tick(4);
  EXPECT_EQ(r.Drain().frameEnds, std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace quillowmar::client
