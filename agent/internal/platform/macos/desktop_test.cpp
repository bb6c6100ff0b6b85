#include "agent/internal/platform/macos/desktop.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "agent/internal/platform/macos/sim_world.hpp"
#include "agent/internal/platform/video.hpp"
#include "internal/base/format.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::platform::mac {
namespace {

using sim::Display;

struct DesktopTest : ::testing::Test {
  sim::World world;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<desktop> d;
  void SetUp() override { make(); }
  static DesktopOptions clipboardOnly() {
    DesktopOptions o;
    o.ClipboardOnly = true;
    return o;
  }
  void make(DesktopOptions opts = clipboardOnly(), std::string volumes = "/Volumes") {
    auto r = newDesktop(world.fw(), opts, clock, std::move(volumes));
    ASSERT_TRUE(r);
    d = std::dynamic_pointer_cast<desktop>(*r);
    ASSERT_NE(d, nullptr);
  }
};

TEST_F(DesktopTest, RetinaDisplayIsCapturedAtItsSizeInPoints) {
  world.SetDisplays({{7, {{0, 0}, {1440, 900}}, 2}}, 7);
  auto img = d->Capture(0);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ((*img)->Width, 1440);
  EXPECT_EQ((*img)->Height, 900);
  EXPECT_EQ((*img)->Pix.size(), 1440u * 900 * 4);
  auto st = world.Capture();
  EXPECT_EQ(st.imageWidth, 2880);
  EXPECT_EQ(st.imageHeight, 1800);
  EXPECT_EQ(st.width, 1440u);
  EXPECT_EQ(st.height, 900u);
  EXPECT_EQ(st.bitsPerComponent, 8u);
  EXPECT_EQ(st.bytesPerRow, 1440u * 4);
  EXPECT_EQ(st.bitmapInfo, 1u);
  EXPECT_EQ(st.interpolation, 1);
  EXPECT_EQ(st.data, (*img)->Pix.data());
  EXPECT_EQ(st.drawRect, (cgRect{{0, 0}, {1440, 900}}));
  // Point (x, y) shows the display pixel nearest its centre, (2x+1, 2y+1),
  // unblended; bytes R, G, B, A.
  for (auto [x, y] : {std::pair{0, 0}, {10, 3}, {1439, 899}, {700, 450}}) {
    auto want = sim::PixelAt(7, 2 * x + 1, 2 * y + 1);
    const uint8_t* p = &(*img)->Pix[static_cast<size_t>(y * 1440 + x) * 4];
    EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), want) << x << "," << y;
  }
  // Everything made is released.
  EXPECT_EQ(st.imagesMade, 1);
  EXPECT_EQ(st.imagesReleased, 1);
  EXPECT_EQ(st.spacesReleased, 1);
  EXPECT_EQ(st.contextsReleased, 1);
}

TEST_F(DesktopTest, BufferIsReusedUntilTheResolutionChanges) {
  world.SetDisplays({{1, {{0, 0}, {800, 600}}, 1}}, 1);
  auto a = d->Capture(0);
  auto b = d->Capture(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  world.SetDisplays({{1, {{0, 0}, {1024, 768}}, 1}}, 1);
  auto c = d->Capture(0);
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ((*c)->Width, 1024);
  EXPECT_EQ((*c)->Height, 768);
  EXPECT_EQ((*a)->Width, 800);  // the old picture is left as it was
  auto e = d->Capture(0);
  EXPECT_EQ(e->get(), c->get());
}

TEST_F(DesktopTest, MainDisplayComesFirst) {
  world.SetDisplays({{5, {{-1920, 0}, {1920, 1080}}, 1}, {9, {{0, 0}, {1440.7, 900.9}}, 2}, {3, {{1440, 0}, {800, 600}}, 1}},
                    9);
  auto ids = d->activeDisplays();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<uint32_t>{9, 5, 3}));
  auto mons = d->Monitors();
  ASSERT_TRUE(mons);
  ASSERT_EQ(mons->size(), 3u);
  EXPECT_EQ((*mons)[0], (protocol::Monitor{0, 0, 0, 1440, 900, true, "Bildschirm 1"}));
  EXPECT_EQ((*mons)[1], (protocol::Monitor{1, -1920, 0, 1920, 1080, false, "Bildschirm 2"}));
  EXPECT_EQ((*mons)[2], (protocol::Monitor{2, 1440, 0, 800, 600, false, "Bildschirm 3"}));
  // Capture of index 1 is display 5.
  auto img = d->Capture(1);
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->Width, 1920);
  EXPECT_EQ((*img)->Pix[2], 5);
}

TEST_F(DesktopTest, DisplayErrors) {
  world.SetDisplays({{1, {{0, 0}, {800, 600}}, 1}, {2, {{800, 0}, {800, 600}}, 1}}, 2);
  for (int index : {-1, 2}) {
    auto img = d->Capture(index);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Message(), base::Format("Bildschirm %d nicht vorhanden", index));
  }
  world.SetDisplays({}, 0);
  EXPECT_EQ(d->Monitors().error().Message(), "kein aktiver Bildschirm");
  EXPECT_EQ(d->Capture(0).error().Message(), "kein aktiver Bildschirm");
  world.SetDisplayListError(1001);
  EXPECT_EQ(d->Monitors().error().Message(), "CGGetActiveDisplayList: Fehler 1001");
}

TEST_F(DesktopTest, CaptureFailuresReleaseWhatWasMade) {
  struct row {
    const char* name;
    std::function<void()> setup;
    std::string want;
    int imagesMade;
  };
  for (const row& r : std::vector<row>{
           {"zero size", [&] { world.SetDisplays({{1, {{0, 0}, {0.5, 600}}, 1}}, 1); }, "ungültige Bildschirmgröße", 0},
           {"no image", [&] { world.SetImageFails(true); }, "Bildschirmaufnahme fehlgeschlagen", 0},
           {"no context", [&] { world.SetContextFails(true); }, "Bitmap-Kontext konnte nicht erstellt werden", 1},
       }) {

    world.SetDisplays({{1, {{0, 0}, {800, 600}}, 1}}, 1);
    world.SetImageFails(false);
    world.SetContextFails(false);
    auto before = world.Capture();
    r.setup();
    auto img = d->Capture(0);
    ASSERT_FALSE(img) << r.name;
    EXPECT_EQ(img.error().Message(), r.want) << r.name;
    auto st = world.Capture();
    EXPECT_EQ(st.imagesMade - before.imagesMade, r.imagesMade) << r.name;
    EXPECT_EQ(st.imagesMade - st.imagesReleased, 0) << r.name;
    EXPECT_EQ(st.spacesMade - st.spacesReleased, 0) << r.name;
    EXPECT_EQ(st.draws, 0) << r.name;
  }
}

TEST_F(DesktopTest, NoScreenRecordingPermission) {
  world.SetDisplays({{1, {{0, 0}, {800, 600}}, 1}}, 1);
  world.SetScreenRecording(false);
  for (int i = 0; i < 2; i++) {
    auto img = d->Capture(0);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Message(), kScreenRecordingDenied);
  }
  EXPECT_EQ(world.ScreenPrompts(), 2);  // every refused capture asks again
  EXPECT_EQ(world.PreflightCalls(), 1 + 2);  // cached for a second: one check, two prompts' checks
  auto st = world.Capture();
  EXPECT_EQ(st.imagesMade, 0);
  EXPECT_EQ(st.contextsMade, 0);
  EXPECT_EQ(st.draws, 0);

  // Granted: noticed only by the first capture more than a second later.
  world.SetScreenRecording(true);
  clock->Advance(base::milliseconds(1000));
  EXPECT_FALSE(d->Capture(0));
  clock->Advance(base::milliseconds(1));
  EXPECT_TRUE(d->Capture(0));
}

TEST_F(DesktopTest, WithdrawnPermissionLeavesTheKeptPictureAlone) {
  world.SetDisplays({{1, {{0, 0}, {800, 600}}, 1}}, 1);
  auto kept = d->Capture(0);
  ASSERT_TRUE(kept);
  auto& pix = const_cast<Image&>(**kept).Pix;
  std::fill(pix.begin(), pix.end(), uint8_t{0x5A});
  world.SetScreenRecording(false);
  clock->Advance(base::milliseconds(1001));
  auto img = d->Capture(0);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message(), kScreenRecordingDenied);
  EXPECT_TRUE(std::all_of(pix.begin(), pix.end(), [](uint8_t b) { return b == 0x5A; }));
  EXPECT_EQ(world.Capture().draws, 1);
  EXPECT_EQ(world.ScreenPrompts(), 1);
}

TEST_F(DesktopTest, WithoutCaptureQueriesScreenRecordingCountsAsAllowed) {
  world.RemoveScreenCaptureQueries();
  world.SetScreenRecording(false);
  world.SetDisplays({{1, {{0, 0}, {80, 60}}, 1}}, 1);
  EXPECT_TRUE(d->Capture(0));
  EXPECT_TRUE(screenRecordingAllowed(&world.fw(), true));
  EXPECT_FALSE(screenRecordingAllowed(nullptr, false));
  EXPECT_FALSE(accessibilityTrusted(nullptr, false));
}

TEST_F(DesktopTest, NewDesktopAsksForBothPermissions) {
  world.SetScreenRecording(false);
  world.SetAccessibility(false);
  make({});
  EXPECT_EQ(world.ScreenPrompts(), 1);
  EXPECT_EQ(world.AXPrompts(), 1);
  // The prompt option is built inside an autorelease pool.
  for (const auto& c : world.Calls()) {
    if (c.what == "AXIsProcessTrustedWithOptions" || c.what == "NSDictionary dictionaryWithObject:forKey:") {
      EXPECT_TRUE(c.inPool) << c.what;
    }
  }
  EXPECT_TRUE(world.Unknown().empty());
  make(clipboardOnly());
  EXPECT_EQ(world.ScreenPrompts(), 1);
  EXPECT_EQ(world.AXPrompts(), 1);
  // Granted permissions make no prompt.
  world.SetScreenRecording(true);
  world.SetAccessibility(true);
  make({});
  EXPECT_EQ(world.ScreenPrompts(), 1);
}

TEST_F(DesktopTest, FoldersAndUser) {
  testsupport::TempDir home, volumes;
  testsupport::ScopedEnv env("HOME", home.path());
  ::mkdir(home.File("Desktop").c_str(), 0755);
  ::mkdir(home.File("Documents").c_str(), 0755);
  std::ofstream(home.File("Downloads")) << "a file, not a folder";
  ::mkdir(volumes.File("Macintosh HD").c_str(), 0755);
  std::ofstream(volumes.File("B-file")) << "x";
  make(clipboardOnly(), volumes.path());
  auto roots = d->Roots();
  ASSERT_TRUE(roots);
  std::vector<std::string> names;
  for (const auto& e : *roots) {
    names.push_back(e.Name);
    EXPECT_TRUE(e.Dir);
  }
  EXPECT_EQ(names, (std::vector<std::string>{home.File("Desktop"), home.File("Documents"), home.path(),
                                             volumes.File("B-file"), volumes.File("Macintosh HD")}));
  // An unreadable volume folder is left out.
  make(clipboardOnly(), volumes.File("missing"));
  EXPECT_EQ(d->Roots()->size(), 3u);

  testsupport::TempDir home2;
  testsupport::ScopedEnv env2("HOME", home2.path());
  auto in = d->IncomingDir();
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, home2.File("Desktop"));
  auto clip = d->ClipboardDir();
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, home2.File("Library/Caches/Quillowmar/Zwischenablage"));
  struct stat st;
  ASSERT_EQ(::stat(clip->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(in->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  const struct passwd* pw = ::getpwuid(::getuid());
  EXPECT_EQ(d->UserName(), pw ? pw->pw_name : "");
  EXPECT_EQ(d->UserName(), d->UserName());
  bool called = false;
  EXPECT_FALSE(d->RunAsUser([&] {
    called = true;
    return base::Status(base::Fail(base::Error("from callback")));
  }));
  EXPECT_TRUE(called);
  auto sas = d->SecureAttention();
  ASSERT_FALSE(sas);
  EXPECT_EQ(sas.error().Message(), "not supported on this platform");
  EXPECT_TRUE(d->Close());
}

// A session's screen loop captures from a thread of its own: inside an
// autorelease pool. Making the desktop detached Cocoa's one no-op thread.
TEST_F(DesktopTest, CaptureOffTheMainThreadRunsInAPool) {
  world.SetDisplays({{7, {{0, 0}, {800, 600}}, 1}}, 7);
  std::thread screenLoop([&] { EXPECT_TRUE(d->Capture(0)); });
  screenLoop.join();
  int seen = 0;
  for (const auto& c : world.Calls()) {
    if (c.what != "CGDisplayCreateImage" && c.what != "CGContextDrawImage") continue;
    EXPECT_TRUE(c.inPool) << c.what;
    seen++;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(world.DetachedThreads(), 1);
}

// The platform's video functions as the Apple build links them: no encoder.
TEST(MacDesktop, HasNoVideoEncoder) {
  EXPECT_FALSE(platform::VideoEncoderAvailable());
  auto enc = platform::NewVideoEncoder(640, 480, 30, 1'000'000);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "not supported on this platform");
  EXPECT_TRUE(platform::IsVideoRestart(platform::ErrVideoRestart()));
}

TEST(MacDesktop, NewDesktopFailsWithTheLoaderErrorWithoutTheFrameworks) {
  DesktopOptions opts;
  auto d = NewMacDesktop(opts);
  ASSERT_FALSE(d);
  auto fw = loadFrameworks();
  ASSERT_FALSE(fw);
  EXPECT_EQ(d.error().Message(), fw.error().Message());
  EXPECT_EQ(d.error().Message().rfind("macOS-Frameworks konnten nicht geladen werden: ", 0), 0u);
  EXPECT_FALSE(screenRecordingAllowed(nullptr, true));
}

TEST_F(DesktopTest, OffersNoOptionalInterfaces) {
  Desktop* p = d.get();
  EXPECT_EQ(dynamic_cast<LockScreenDetector*>(p), nullptr);
  EXPECT_EQ(dynamic_cast<FileDragExporter*>(p), nullptr);
  EXPECT_EQ(dynamic_cast<DisplayCapturer*>(p), nullptr);
  EXPECT_EQ(dynamic_cast<ChangeReporter*>(p), nullptr);
}

}  // namespace
}  // namespace quillowmar::platform::mac
