#include "agent/internal/platform/linux/headless_desktop.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::platform {
namespace {

using testsupport::TempDir;
using testsupport::ScopedEnv;

namespace fs = std::filesystem;

// ScopedEnv sets (or with nullopt removes) a variable and restores it.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

unsigned Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(HeadlessDesktop, NoScreenNoInputNoClipboard) {
  HeadlessDesktop d;
  auto mons = d.Monitors();
  ASSERT_FALSE(mons);
  EXPECT_EQ(mons.error().Message(), "kein Bildschirm verfügbar");
  for (int i : {-1, 0, 1}) {
    auto cap = d.Capture(i);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().Message(), "kein Bildschirm verfügbar");
  }
  struct Op {
    const char* name;
    base::Status st;
  };
  const Op ops[] = {
      {"Key", d.Key(30, false, true)},
      {"MouseButton", d.MouseButton(0, true)},
      {"MouseMove", d.MouseMove(0, 10, 20)},
      {"MouseWheel", d.MouseWheel(0, -120)},
      {"SecureAttention", d.SecureAttention()},
      {"SetClipboardText", d.SetClipboardText("x")},
      {"SetClipboardFiles", d.SetClipboardFiles({"/tmp/a"})},
      {"ClipboardText", base::StatusOf(d.ClipboardText())},
      {"ClipboardFiles", base::StatusOf(d.ClipboardFiles())},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    ASSERT_FALSE(op.st);
    EXPECT_TRUE(base::Is(op.st.error(), base::ErrorKind::kNotSupported));
    EXPECT_EQ(op.st.error().Message(), "not supported on this platform");
  }
  EXPECT_EQ(d.ClipboardSequence(), 0u);
  EXPECT_TRUE(d.Close());
  // None of the optional interfaces.
  Desktop* base = &d;
  EXPECT_EQ(dynamic_cast<LockScreenDetector*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<FileDragExporter*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<DisplayCapturer*>(base), nullptr);
}

// LinuxDesktopBase (folders, user, RunAsUser, SecureAttention), seen through
// its plainest subclass, the headless desktop.

TEST(LinuxDesktopBase, SecureAttentionInHostModeCallsTheGivenAction) {
  int calls = 0;
  auto sas = [&]() -> base::Status {
    ++calls;
    return base::Ok();
  };
  HeadlessDesktop host({.HostMode = true, .SAS = sas});
  EXPECT_TRUE(host.SecureAttention());
  EXPECT_EQ(calls, 1);

  HeadlessDesktop quick({.HostMode = false, .SAS = sas});
  EXPECT_FALSE(quick.SecureAttention());
  EXPECT_EQ(calls, 1);

  HeadlessDesktop failing({.HostMode = true, .SAS = [] { return base::Status(base::Fail(base::Error("sas failed"))); }});
  auto st = failing.SecureAttention();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sas failed");
}

TEST(LinuxDesktopBase, IncomingDirIsTheDesktopFolderCreatedIfMissing) {
  TempDir tmp;
  std::string home = tmp.path() + "/home/user";
  ScopedEnv env("HOME", home);
  HeadlessDesktop d;
  auto dir = d.IncomingDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, home + "/Desktop");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(ModeOf(*dir), 0755u & ~Umask());
  // Present already: the same answer.
  auto again = d.IncomingDir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
}

TEST(LinuxDesktopBase, FolderErrors) {
  TempDir tmp;
  std::string file = tmp.path() + "/plain";
  std::ofstream(file) << "x";
  {
    ScopedEnv env("HOME", file);
    HeadlessDesktop d;
    auto dir = d.IncomingDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "mkdir " + file + ": not a directory");
  }
  {
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
    HeadlessDesktop d;
    auto dir = d.ClipboardDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "path in $XDG_CACHE_HOME is relative");
  }
}

TEST(LinuxDesktopBase, ClipboardDirIsPrivateInTheCacheFolder) {
  TempDir tmp;
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {std::nullopt, tmp.path() + "/.cache/Quillowmar/Zwischenablage"},
      {tmp.path() + "/xdg", tmp.path() + "/xdg/Quillowmar/Zwischenablage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv cache("XDG_CACHE_HOME", c.xdg);
    HeadlessDesktop d;
    auto dir = d.ClipboardDir();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(ModeOf(*dir), 0700u);
  }
}

TEST(LinuxDesktopBase, RootsListHomeFoldersThenVolumes) {
  TempDir tmp;
  std::string home = tmp.path() + "/home";
  fs::create_directories(home + "/Desktop");
  fs::create_directories(home + "/Documents");
  std::ofstream(home + "/Downloads") << "not a folder";
  std::string vol = tmp.path() + "/media";
  fs::create_directories(vol + "/stick");
  std::ofstream(vol + "/disk.img") << "a file is listed too";
  ScopedEnv env("HOME", home);
  HeadlessDesktop d({}, std::vector<std::string>{vol, tmp.path() + "/missing"});
  auto roots = d.Roots();
  ASSERT_TRUE(roots) << roots.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *roots) {
    EXPECT_TRUE(e.Dir) << e.Name;
    names.push_back(e.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{home + "/Desktop", home + "/Documents", home, vol + "/disk.img",
                                             vol + "/stick"}));
}

TEST(LinuxDesktopBase, UserAndRunAsUser) {
  HeadlessDesktop d;
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(d.UserName(), pw->pw_name);
  EXPECT_EQ(d.UserName(), pw->pw_name);

  int calls = 0;
  EXPECT_TRUE(d.RunAsUser([&] {
    ++calls;
    return base::Ok();
  }));
  auto st = d.RunAsUser([] { return base::Status(base::Fail(base::Error("inner"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "inner");
  EXPECT_EQ(calls, 1);
}

TEST(HeadlessDesktop, NewDesktopMakesTheHeadlessOne) {
  auto d = NewDesktop({});
  ASSERT_TRUE(d);
  EXPECT_NE(dynamic_cast<HeadlessDesktop*>(d->get()), nullptr);
}

}  // namespace
}  // namespace quillowmar::platform
