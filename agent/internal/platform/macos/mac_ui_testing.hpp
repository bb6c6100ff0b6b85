// Test rig for the macOS interface: a simulated framework world, a stand-in
// osascript first on PATH, a log the test reads, and the interface made
// over them with its exit callback counted.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "agent/internal/platform/dialogs/standin.hpp"
#include "agent/internal/platform/macos/mac_ui.hpp"
#include "agent/internal/platform/macos/sim_world.hpp"

namespace quillowmar::platform::mac {

// pipeLog is a logger writing into a pipe the test reads.
struct pipeLog {
  pipeLog() {
    int p[2];
    if (::pipe(p) == 0) {
      for (int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(p[0], F_SETFL, O_NONBLOCK);
      rd = p[0];
      log = std::make_shared<base::Logger>(p[1], true);
    }
  }
  ~pipeLog() {
    if (rd >= 0) ::close(rd);
  }
  std::string Text() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  // Wait polls until the log holds the text.
  bool Wait(const std::string& text) {
    for (int i = 0; i < 5000; ++i) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  int rd = -1;
  std::string all;
  base::LoggerPtr log;
};

struct uiRig {
  explicit uiRig(const std::string& mode, macUIOptions opts = {}) {
    ui = newMacUI(world.fw(), mode, log.log, std::move(opts));
    ui->OnExit([this] { ++exits; });
  }
  ~uiRig() { ui.reset(); }

  sim::World world;
  testsupport::StandIn tool{"osascript"};
  pipeLog log;
  std::atomic<int> exits{0};
  std::shared_ptr<macUI> ui;
};

}  // namespace quillowmar::platform::mac
