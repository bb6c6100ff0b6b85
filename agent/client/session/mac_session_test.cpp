// A session on the Mac's platform: the macOS desktop over the simulated
// frameworks and the Mac's video functions (this test links those, not the
// encoder of the machine it runs on).
#include <gtest/gtest.h>

#include "agent/client/session/session_testing.hpp"
#include "agent/internal/platform/macos/desktop.hpp"
#include "agent/internal/platform/macos/sim_world.hpp"
#include "agent/internal/platform/video.hpp"

namespace quillowmar::client {
namespace {

TEST(MacSession, HelloOffersNoVideo) {
  platform::mac::sim::World world;
  world.SetDisplays({{5, {{0, 0}, {1440, 900}}, 2}}, 5);
  platform::DesktopOptions opts;
  opts.ClipboardOnly = true;
  auto desk = platform::mac::newDesktop(world.fw(), opts, std::make_shared<base::ManualClock>());
  ASSERT_TRUE(desk) << desk.error().Message();
  std::shared_ptr<platform::Desktop> mac = *desk;

  // The Mac's video functions are the ones linked here.
  ASSERT_FALSE(platform::VideoEncoderAvailable());
  ASSERT_FALSE(platform::NewVideoEncoder(640, 480, 30, 1'000'000));

  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, 0,
        [&](sessionEnv& env) { env.desktop = mac; });
  EXPECT_EQ(r.hello,
            R"({"t":"hello","monitors":[{"i":0,"x":0,"y":0,"w":1440,"h":900,"primary":true,"name":"Bildschirm 1"}],)"
            R"("hostname":"mac-1",)" +
                (mac->UserName().empty() ? std::string() : R"("user":")" + mac->UserName() + R"(",)") +
                R"("mode":"quicksupport","version":"1.0.36",)"
                R"("caps":{"cad":false,"clipboard":true,"dragExport":false,"files":true,"h264":false,"record":true,"webrtc":true}})");
}

}  // namespace
}  // namespace quillowmar::client
