// The screen loop's test rig: a session on a manual clock whose loop moves
// one wake-up at a time, and what it sent.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client/session/session_testing.hpp"
#include "internal/protocol/frames.hpp"

namespace quillowmar::client {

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
  void Paint(int level, int w = 64, int h = 64) {
    auto img = std::make_shared<platform::Image>();
    img->Width = w;
    img->Height = h;
    img->Pix.resize(static_cast<size_t>(w) * h * 4);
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
    std::vector<std::string> tileFrames;  // the tile frames themselves
    std::vector<std::string> video;       // video-fragment frames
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
      } else if (m->data[0] == protocol::kFrameVideo) {
        out.video.push_back(m->data);
      } else if (m->data[0] == protocol::kFrameEnd) {
        auto& d = m->data;
        out.frameEnds.push_back((uint32_t(uint8_t(d[1])) << 24) | (uint32_t(uint8_t(d[2])) << 16) |
                                (uint32_t(uint8_t(d[3])) << 8) | uint8_t(d[4]));
      } else {
        ++out.tiles;
        out.tileFrames.push_back(m->data);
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

}  // namespace quillowmar::client
