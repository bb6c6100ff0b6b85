// Test rig for the macOS interface: a simulated framework world, a stand-in
// osascript first on PATH, a log the test reads, and the interface made
// over them with its exit callback counted.
#pragma once

#include <atomic>

#include "agent/internal/platform/dialogs/standin.hpp"
#include "agent/internal/platform/macos/mac_ui.hpp"
#include "agent/internal/platform/macos/sim_world.hpp"
#include "internal/testsupport/captured_log.hpp"

namespace quillowmar::platform::mac {

struct uiRig {
  explicit uiRig(const std::string& mode, macUIOptions opts = {}) {
    ui = newMacUI(world.fw(), mode, log.log, std::move(opts));
    ui->OnExit([this] { ++exits; });
  }
  ~uiRig() { ui.reset(); }

  sim::World world;
  testsupport::StandIn tool{"osascript"};
  testsupport::CapturedLog log;
  std::atomic<int> exits{0};
  std::shared_ptr<macUI> ui;
};

}  // namespace quillowmar::platform::mac
