#include "agent/internal/platform/linux/demo_desktop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/internal/platform/linux/headless_desktop.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::platform {
namespace {

using testsupport::TempDir;

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DemoDesktop, OnePrimaryMonitor) {
  DemoDesktop d;
  auto mons = d.Monitors();
  ASSERT_TRUE(mons);
  ASSERT_EQ(mons->size(), 1u);
  const auto& m = (*mons)[0];
  EXPECT_EQ(m.Index, 0);
  EXPECT_EQ(m.X, 0);
  EXPECT_EQ(m.Y, 0);
  EXPECT_EQ(m.Width, 1280);
  EXPECT_EQ(m.Height, 720);
  EXPECT_TRUE(m.Primary);
  EXPECT_EQ(m.Name, "Bildschirm 1");
}

TEST(DemoDesktop, CapturesMoveAndKeepTheirSize) {
  DemoDesktop d;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 80; ++i) {  // past the square's first bounce on both axes
    auto img = d.Capture(0);
    ASSERT_TRUE(img) << img.error().Message();
    ASSERT_EQ((*img)->Width, 1280);
    ASSERT_EQ((*img)->Height, 720);
    ASSERT_EQ((*img)->Stride(), 1280 * 4);
    ASSERT_EQ((*img)->Pix.size(), size_t{1280} * 720 * 4);
    frames.push_back((*img)->Pix);
  }
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i], frames[i - 1]) << "frame " << i;
  // Opaque everywhere (premultiplied alpha stays trivial).
  for (size_t i = 3; i < frames[0].size(); i += 4) ASSERT_EQ(frames[0][i], 255) << "byte " << i;
  // Apart from the square, the picture is the same in every frame: most
  // pixels of two frames agree.
  size_t same = 0;
  for (size_t i = 0; i < frames[0].size(); i += 4) {
    same += std::equal(frames[0].begin() + i, frames[0].begin() + i + 4, frames[1].begin() + i);
  }
  EXPECT_GT(same, size_t{1280} * 720 * 9 / 10);
}

// The end-to-end test (e2e/session.test.mjs) looks for these colours on the
// viewer's canvas.
TEST(DemoDesktop, StillPictureAtKnownPoints) {
  struct Case {
    int x, y;
    uint8_t r, g, b;
  };
  DemoDesktop d;
  auto img = d.Capture(0);
  ASSERT_TRUE(img);
  for (const Case& c : {Case{1000, 700, 30, 30, 40}, Case{300, 70, 40, 90, 200}, Case{900, 150, 200, 80, 40},
                        Case{632, 300, 250, 250, 250}, Case{660, 20, 98, 50, 139}}) {
    const uint8_t* p = (*img)->Pix.data() + static_cast<size_t>(c.y) * (*img)->Stride() + static_cast<size_t>(c.x) * 4;
    EXPECT_EQ(p[0], c.r) << c.x << "," << c.y;
    EXPECT_EQ(p[1], c.g) << c.x << "," << c.y;
    EXPECT_EQ(p[2], c.b) << c.x << "," << c.y;
    EXPECT_EQ(p[3], 255) << c.x << "," << c.y;
  }
}

TEST(DemoDesktop, OtherMonitorsAndButtonsAreErrors) {
  TempDir dir;
  std::string file = dir.path() + "/events";
  DemoDesktop d({}, file);
  for (int i : {-1, 1, 7}) {
    auto img = d.Capture(i);
    ASSERT_FALSE(img) << i;
    EXPECT_EQ(img.error().Message(), "Bildschirm " + std::to_string(i) + " nicht vorhanden");
    auto moved = d.MouseMove(i, 1, 1);
    ASSERT_FALSE(moved) << i;
    EXPECT_EQ(moved.error().Message(), "Bildschirm " + std::to_string(i) + " nicht vorhanden");
  }
  for (int b : {-1, 3}) {
    auto pressed = d.MouseButton(b, true);
    ASSERT_FALSE(pressed) << b;
    EXPECT_EQ(pressed.error().Message(), "ungültige Maustaste " + std::to_string(b));
  }
  EXPECT_EQ(ReadFile(file), "");  // nothing reached the events file
}

TEST(DemoDesktop, InputGoesToTheEventsFile) {
  TempDir dir;
  std::string file = dir.path() + "/events";
  DemoDesktop d({}, file);
  EXPECT_TRUE(d.Key(30, false, true));
  EXPECT_TRUE(d.Key(0x4b, true, false));
  EXPECT_TRUE(d.MouseButton(0, true));
  EXPECT_TRUE(d.MouseButton(2, false));
  EXPECT_TRUE(d.MouseMove(0, 639, 359));
  EXPECT_TRUE(d.MouseWheel(0, -120));
  EXPECT_TRUE(d.MouseWheel(120, 0));
  EXPECT_EQ(ReadFile(file),
            "key 30 ext=0 down=1\n"
            "key 75 ext=1 down=0\n"
            "button 0 down=1\n"
            "button 2 down=0\n"
            "move 0 639 359\n"
            "wheel 0 -120\n"
            "wheel 120 0\n");
}

TEST(DemoDesktop, InputWithoutEventsFileSucceeds) {
  DemoDesktop d;
  EXPECT_TRUE(d.Key(30, false, true));
  EXPECT_TRUE(d.MouseButton(1, true));
  EXPECT_TRUE(d.MouseMove(0, 1, 2));
  EXPECT_TRUE(d.MouseWheel(0, 120));
}

TEST(DemoDesktop, UnwritableEventsFileIsAnError) {
  TempDir dir;
  DemoDesktop d({}, dir.path() + "/missing/events");
  auto st = d.Key(30, false, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + dir.path() + "/missing/events: no such file or directory");
}

TEST(DemoDesktop, ClipboardTextInMemory) {
  DemoDesktop d;
  uint32_t seq = d.ClipboardSequence();
  auto empty = d.ClipboardText();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(d.SetClipboardText("Grüße „hier“"));
  EXPECT_NE(d.ClipboardSequence(), seq);
  auto text = d.ClipboardText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Grüße „hier“");
}

TEST(DemoDesktop, FoldersAndUserAsHeadless) {
  DemoDesktop demo;
  HeadlessDesktop headless;
  EXPECT_EQ(demo.UserName(), headless.UserName());
  auto a = demo.Roots();
  auto b = headless.Roots();
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(*a, *b);
  }
  int calls = 0;
  EXPECT_TRUE(demo.RunAsUser([&] {
    ++calls;
    return base::Ok();
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(base::Is(demo.SecureAttention().error(), base::ErrorKind::kNotSupported));
  for (const auto& st : {demo.SetClipboardFiles({"/tmp/a"}), base::StatusOf(demo.ClipboardFiles())}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kNotSupported));
  }
  EXPECT_TRUE(demo.Close());
}

// The options given to the demo desktop reach the secure attention action.
TEST(DemoDesktop, SecureAttentionInHostMode) {
  int calls = 0;
  DemoDesktop host({.HostMode = true, .SAS = [&] {
                      ++calls;
                      return base::Ok();
                    }});
  EXPECT_TRUE(host.SecureAttention());
  EXPECT_EQ(calls, 1);
}

TEST(DemoDesktop, NewDesktopChoosesByEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool demo;
  };
  std::optional<std::string> old;
  if (const char* v = ::getenv("QM_DESKTOP")) old = v;
  for (const Case& c : {Case{std::nullopt, false}, Case{"demo", true}, Case{"", false}, Case{"Demo", false},
                        Case{"x11", false}}) {
    if (c.value) {
      ::setenv("QM_DESKTOP", c.value->c_str(), 1);
    } else {
      ::unsetenv("QM_DESKTOP");
    }
    auto d = NewDesktop({});
    ASSERT_TRUE(d);
    EXPECT_EQ(dynamic_cast<DemoDesktop*>(d->get()) != nullptr, c.demo) << c.value.value_or("(unset)");
    EXPECT_EQ(dynamic_cast<HeadlessDesktop*>(d->get()) != nullptr, !c.demo) << c.value.value_or("(unset)");
  }
  if (old) {
    ::setenv("QM_DESKTOP", old->c_str(), 1);
  } else {
    ::unsetenv("QM_DESKTOP");
  }
}

}  // namespace
}  // namespace quillowmar::platform
