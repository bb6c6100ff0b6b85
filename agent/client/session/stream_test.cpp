#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client/session/stream_testing.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::client {
namespace {

TEST(Stream, FirstFrameFollowsTheStreamSettings) {
  streamRig r;
  r.Tick();
  auto sent = r.Drain();
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_EQ(sent.texts[0], R"({"t":"stream","q":90,"fps":30,"codec":"tiles"})");
  EXPECT_GE(sent.tiles, 1);
  EXPECT_EQ(sent.frameEnds, std::vector<uint32_t>{1});
}

// A viewer that announces nothing gets the plain tile stream, byte for
// byte what a plain encoder makes of the same pictures; one that announces
// exact rectangles gets a small change as its own box.
TEST(Stream, TheStreamFollowsWhatTheViewerDecodes) {
  for (const bool announce : {false, true}) {
    SCOPED_TRACE(announce ? "announced" : "plain");
    streamRig r;
    screen::Encoder plain(90);
    plain.Ext.ExactRects = announce;
    auto img = std::make_shared<platform::Image>();
    img->Width = img->Height = 64;
    img->Pix.resize(64 * 64 * 4);
    for (size_t i = 0; i < img->Pix.size(); ++i) img->Pix[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (i * 7) % 13);
    r.rig->desk->SetImage(0, img);
    if (announce) {
      r.rig->Send(R"({"t":"decode","caps":{"rects":true}})");
      (void)r.Drain();
    }
    r.Tick();
    auto sent = r.Drain();
    auto want = plain.Encode(screen::View(*img));
    ASSERT_TRUE(want);
    ASSERT_EQ(sent.frameEnds.size(), 1u);
    EXPECT_TRUE(sent.tileFrames == *want);
    r.rig->Send(R"({"t":"fa","seq":1})");
    // Two pixels change, 20 pixels apart in one tile.
    auto next = std::make_shared<platform::Image>(*img);
    next->Pix[(5 * 64 + 3) * 4] ^= 0xFF;
    next->Pix[(9 * 64 + 23) * 4 + 1] ^= 0xFF;
    r.rig->desk->SetImage(0, next);
    r.Tick(4);
    sent = r.Drain();
    want = plain.Encode(screen::View(*next));
    ASSERT_TRUE(want);
    ASSERT_EQ(sent.frameEnds.size(), 1u);
    EXPECT_TRUE(sent.tileFrames == *want);
    ASSERT_EQ(sent.tileFrames.size(), 1u);
    const auto& t = sent.tileFrames[0];
    const int w = (uint8_t(t[5]) << 8) | uint8_t(t[6]), h = (uint8_t(t[7]) << 8) | uint8_t(t[8]);
    EXPECT_EQ(w, announce ? 21 : 32);
    EXPECT_EQ(h, announce ? 5 : 32);
  }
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

// The reader takes acknowledgements itself; everything else, and anything
// that merely mentions "fa", goes to the session's task.
TEST(Stream, OnlyAcknowledgementsSkipTheSessionsTask) {
  streamRig r;
  r.Tick(4);
  ASSERT_EQ(r.Drain().frameEnds.size(), 1u);
  struct row {
    bool text;
    std::string data;
    bool taken;
    uint32_t acked;  // the stored acknowledgement afterwards (0: none)
  };
  const row rows[] = {
      {false, R"({"t":"fa","seq":1})", false, 0},
      {true, R"({"t":"clip","text":"\"fa\""})", false, 0},
      {true, R"({"t":"fab","seq":1})", false, 0},
      {true, R"({"t":"fa","seq":1)", false, 0},
      {true, R"({"t":"fa","seq":1,"pad":")" + std::string(120, ' ') + "\"}", false, 0},
      {true, R"({"t":"fa","seq":7})", true, 0},  // above sentSeq: ignored, but taken
      {true, R"({ "seq": 1, "t": "fa" })", true, 1},
  };
  for (const row& c : rows) {
    EXPECT_EQ(sessionProbe::takeFrameAck(*r.rig->s, c.text, c.data), c.taken) << c.data;
    auto ack = sessionProbe::ack(*r.rig->s);
    EXPECT_EQ(ack ? ack->seq : 0u, c.acked) << c.data;
  }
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
  // Video switched off by the crash guard: "h264" is refused.
  std::ofstream(r.rig->tmp.File("quillowmar-h264-1.0.36.off")) << "native video encoder crashed\n";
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

// scriptedEncoder answers with an IDR access unit, then P slices, and fails
// from its failAt-th call on; it records whether each call forced a key frame.
struct encoderScript {
  int failAt = 1 << 30;
  std::vector<bool> forced;
  std::vector<std::pair<int, int>> sizes;
};

class scriptedEncoder : public platform::VideoEncoder {
 public:
  explicit scriptedEncoder(encoderScript& s) : s_(s) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<std::string> Encode(std::span<const uint8_t>, bool forceKey, base::Duration) override {
    s_.forced.push_back(forceKey);
    if (static_cast<int>(s_.forced.size()) >= s_.failAt) return base::Fail(base::Error("broken"));
    if (s_.forced.size() == 1 || forceKey) return std::string("\0\0\1\x65key", 7);
    return std::string("\0\0\1\x41p", 5);
  }
  std::string Header() override { return std::string("\0\0\1\x67s\0\0\1\x68p", 10); }
  base::Status SetBitrate(int64_t) override { return base::Ok(); }

 private:
  encoderScript& s_;
};

struct scriptedEncoders {
  explicit scriptedEncoders(encoderScript& s) {
    Rig::videoEncoders = [&s](int w, int h, int, int64_t) -> base::Result<std::unique_ptr<platform::VideoEncoder>> {
      s.sizes.emplace_back(w, h);
      return std::unique_ptr<platform::VideoEncoder>(std::make_unique<scriptedEncoder>(s));
    };
  }
  ~scriptedEncoders() { Rig::videoEncoders = nullptr; }
};

// The guard's folder is read for markers once per session (for the hello):
// a marker found there later waits for the next session instead of making
// every "codec" list the folder; the switch-off file, looked up by name,
// still counts at once.
TEST(Stream, TheGuardFolderIsReadOncePerSession) {
  encoderScript script;
  scriptedEncoders use(script);
  streamRig r;
  auto s = sessionProbe::of(*r.rig->s);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string marker = r.rig->tmp.File("quillowmar-h264-1.0.36-" + std::to_string(dead) + ".run");
  std::ofstream(marker).put('\0');
  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  (void)r.Drain();
  EXPECT_TRUE(s.videoWanted.load());
  EXPECT_TRUE(std::filesystem::exists(marker));
  // A new session's guard finds it.
  EXPECT_FALSE(videoGuard(r.rig->tmp.path(), "1.0.36").usable());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Stream, VideoKeyFramesAndTheFallbackToTiles) {
  encoderScript script;
  script.failAt = 3;
  scriptedEncoders use(script);
  streamRig r;
  auto s = sessionProbe::of(*r.rig->s);
  r.Paint(10, 65, 63);
  r.Tick();
  EXPECT_EQ(r.Drain().frameEnds, std::vector<uint32_t>{1});

  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  (void)r.Drain();
  EXPECT_TRUE(s.videoWanted.load());
  r.Tick(4);
  auto sent = r.Drain();
  // The stream's even size and bit rate: 2·65·63 is below the lowest base,
  // 800000 bit/s at level 0 and quality 90.
  EXPECT_EQ(sent.texts,
            std::vector<std::string>{R"({"t":"stream","q":90,"fps":30,"codec":"h264","kbps":800,"w":64,"h":62})"});
  ASSERT_EQ(sent.video.size(), 1u);
  // The bare IDR got the header in front; key and last fragment, seq 2.
  EXPECT_EQ(sent.video[0], std::string("\5\3\0\0\0\2", 6) + std::string("\0\0\1\x67s\0\0\1\x68p\0\0\1\x65key", 17));
  EXPECT_TRUE(sent.frameEnds.empty());
  ASSERT_EQ(script.sizes, (std::vector<std::pair<int, int>>{{64, 62}}));

  // A refresh asks for a key frame, which the encoder is forced to.
  r.rig->Send(R"({"t":"quality","q":90,"d":true})");
  (void)r.Drain();
  r.Tick(4);
  sent = r.Drain();
  ASSERT_EQ(sent.video.size(), 1u);
  EXPECT_EQ(sent.video[0][1], 3);
  EXPECT_EQ(script.forced, (std::vector<bool>{false, true}));
  r.rig->Send(R"({"t":"fa","seq":3})");
  (void)r.Drain();

  // The third encode fails: tiles for the rest, with the two messages.
  r.Paint(30, 65, 63);
  r.Tick(4);
  sent = r.Drain();
  EXPECT_EQ(sent.texts, (std::vector<std::string>{
                            R"({"t":"info","text":"Videoübertragung ist auf diesem Gerät nicht verfügbar – es werden Einzelbilder übertragen."})",
                            R"({"t":"stream","q":90,"fps":30,"codec":"tiles"})"}));
  EXPECT_TRUE(sent.video.empty());
  EXPECT_FALSE(s.videoWanted.load());
  EXPECT_NE(r.Log().find("H.264 encoder failed, using image tiles: broken"), std::string::npos) << r.Log();
  r.Tick(4);
  sent = r.Drain();
  EXPECT_GE(sent.tiles, 1);
  EXPECT_EQ(sent.frameEnds, std::vector<uint32_t>{4});
}

TEST(Stream, AnUnchangedPictureSettlesThenSendsNothing) {
  encoderScript script;
  scriptedEncoders use(script);
  streamRig r;
  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  (void)r.Drain();
  uint32_t acked = 0;
  int frames = 0;
  for (int i = 0; i < 15; i++) {
    r.Tick(4);
    auto sent = r.Drain();
    frames += static_cast<int>(sent.video.size());
    if (!sent.video.empty()) {
      acked = (uint32_t(uint8_t(sent.video.back()[4])) << 8) | uint8_t(sent.video.back()[5]);
      r.rig->Send(R"({"t":"fa","seq":)" + std::to_string(acked) + "}");
    }
  }
  EXPECT_EQ(frames, 9);  // the first picture and eight to settle
  EXPECT_EQ(script.forced.size(), 9u);
  // The new encoder armed the crash guard; the viewer's return to tiles
  // closes it and removes the marker.
  const std::string marker = r.rig->tmp.File("quillowmar-h264-1.0.36-" + std::to_string(::getpid()) + ".run");
  EXPECT_TRUE(std::filesystem::exists(marker));
  r.rig->Send(R"({"t":"codec","codec":"tiles"})");
  (void)r.Drain();
  r.Tick(4);
  EXPECT_GE(r.Drain().tiles, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A viewer that draws video only where a video-area frame says gets the
// changed area in front of each picture (the whole picture for a key
// frame), no pictures encoded again to settle, and once no picture was
// needed for a while the still picture as tiles, only where video drew.
TEST(Stream, VideoAreasAndTilesForTheStillPicture) {
  encoderScript script;
  scriptedEncoders use(script);
  streamRig r;
  r.rig->Send(R"({"t":"decode","caps":{"rects":true,"varea":true}})");
  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  (void)r.Drain();
  // Everything sent is acknowledged.
  auto ack = [&](const streamRig::Sent& sent) {
    for (const auto& v : sent.video) {
      r.rig->Send(R"({"t":"fa","seq":)" + std::to_string((uint8_t(v[4]) << 8) | uint8_t(v[5])) + "}");
    }
    for (uint32_t seq : sent.frameEnds) r.rig->Send(R"({"t":"fa","seq":)" + std::to_string(seq) + "}");
  };
  auto areas = [](const streamRig::Sent& sent) {
    std::vector<std::string> out;
    for (const auto& f : sent.tileFrames) {
      if (f[0] == protocol::kFrameVideoArea) out.push_back(f);
    }
    return out;
  };
  // The tiles' rectangles (x, y, w, h).
  auto tileRects = [](const streamRig::Sent& sent) {
    std::vector<std::array<int, 4>> out;
    for (const auto& f : sent.tileFrames) {
      if (f[0] == protocol::kFrameVideoArea) continue;
      auto u16 = [&](int at) { return (uint8_t(f[static_cast<size_t>(at)]) << 8) | uint8_t(f[static_cast<size_t>(at) + 1]); };
      out.push_back({u16(1), u16(3), u16(5), u16(7)});
    }
    return out;
  };

  r.Tick(4);
  auto sent = r.Drain();
  ASSERT_EQ(sent.video.size(), 1u);
  EXPECT_EQ(sent.video[0][1], 3) << "a key frame";
  const protocol::AreaRect whole{0, 0, 64, 64};
  EXPECT_EQ(areas(sent), std::vector<std::string>{protocol::EncodeVideoArea({&whole, 1})});
  ack(sent);
  // Still: no picture again, and no tiles before a quarter of a second.
  r.Tick(15);
  sent = r.Drain();
  EXPECT_TRUE(sent.video.empty());
  EXPECT_EQ(sent.tiles, 0);
  int tiles = 0;
  for (int i = 0; i < 40; i++) {
    r.Tick(1);
    sent = r.Drain();
    EXPECT_TRUE(sent.video.empty());
    tiles += static_cast<int>(tileRects(sent).size());
    ack(sent);
  }
  EXPECT_GE(tiles, 1);
  const size_t encodes = script.forced.size();
  EXPECT_EQ(encodes, 1u);

  // One tile changes: its area, a picture, then tiles there only.
  // (Paint's picture of level 10, with a short line in the last tile.)
  auto img = std::make_shared<platform::Image>();
  img->Width = img->Height = 64;
  img->Pix.resize(64 * 64 * 4);
  for (size_t i = 0; i < img->Pix.size(); i += 4) {
    img->Pix[i] = 10;
    img->Pix[i + 1] = static_cast<uint8_t>((i / 4) % 64);
    img->Pix[i + 3] = 255;
  }
  for (int y = 40; y < 50; y++) img->Pix[(static_cast<size_t>(y) * 64 + 40) * 4] ^= 0x80;
  r.rig->desk->SetImage(0, img);
  r.Tick(4);
  sent = r.Drain();
  ASSERT_EQ(sent.video.size(), 1u);
  EXPECT_EQ(sent.video[0][1], 2) << "not a key frame";
  const protocol::AreaRect one{32, 32, 32, 32};
  EXPECT_EQ(areas(sent), std::vector<std::string>{protocol::EncodeVideoArea({&one, 1})});
  ack(sent);
  std::vector<std::array<int, 4>> later;
  for (int i = 0; i < 60; i++) {
    r.Tick(1);
    sent = r.Drain();
    EXPECT_TRUE(sent.video.empty());
    for (const auto& t : tileRects(sent)) later.push_back(t);
    ack(sent);
  }
  ASSERT_FALSE(later.empty());
  for (const auto& t : later) {
    EXPECT_GE(t[0], 32);
    EXPECT_GE(t[1], 32);
  }
  EXPECT_EQ(script.forced.size(), encodes + 1);
}

// For such a viewer a small change goes as tiles and a large one as video.
TEST(Stream, VideoAreasSmallChangesGoAsTiles) {
  encoderScript script;
  scriptedEncoders use(script);
  streamRig r;
  // 256×128: 32 tiles, fewer than two of them are small.
  auto picture = [](int changed) {
    auto img = std::make_shared<platform::Image>();
    img->Width = 256;
    img->Height = 128;
    img->Pix.assign(256 * 128 * 4, 255);
    for (int t = 0; t < changed; t++) img->Pix[static_cast<size_t>(t) * 32 * 4] = 0;  // a pixel in each of the first tiles
    return img;
  };
  r.rig->desk->SetImage(0, picture(0));
  r.rig->Send(R"({"t":"decode","caps":{"rects":true,"varea":true}})");
  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  (void)r.Drain();
  auto step = [&](std::shared_ptr<platform::Image> img) {
    if (img) r.rig->desk->SetImage(0, img);
    r.Tick(4);
    auto sent = r.Drain();
    for (const auto& v : sent.video) {
      r.rig->Send(R"({"t":"fa","seq":)" + std::to_string((uint8_t(v[4]) << 8) | uint8_t(v[5])) + "}");
    }
    for (uint32_t seq : sent.frameEnds) r.rig->Send(R"({"t":"fa","seq":)" + std::to_string(seq) + "}");
    return sent;
  };
  auto sent = step(nullptr);
  ASSERT_EQ(sent.video.size(), 1u);  // the key frame
  sent = step(picture(1));
  EXPECT_TRUE(sent.video.empty());
  ASSERT_EQ(sent.frameEnds.size(), 1u);
  ASSERT_EQ(sent.tileFrames.size(), 1u);
  EXPECT_NE(sent.tileFrames[0][0], protocol::kFrameVideoArea);
  sent = step(picture(8));
  ASSERT_EQ(sent.video.size(), 1u);
  // The first tile went as tiles already.
  const protocol::AreaRect row{32, 0, 224, 32};
  ASSERT_FALSE(sent.tileFrames.empty());
  EXPECT_EQ(sent.tileFrames[0], protocol::EncodeVideoArea({&row, 1}));
}

}  // namespace
}  // namespace quillowmar::client
