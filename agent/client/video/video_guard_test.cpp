#include "agent/client/video/video_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client/video/video.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::client {
namespace {

namespace fs = std::filesystem;

// deadPID is the id of a process that has ended and been reaped.
pid_t deadPID() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

void touch(const std::string& path) { std::ofstream(path).put('\0'); }

TEST(VideoGuard, Names) {
  videoGuard g("/tmp/x", "1.0.36");
  EXPECT_EQ(g.marker(), "/tmp/x/quillowmar-h264-1.0.36-" + std::to_string(::getpid()) + ".run");
  EXPECT_EQ(g.markerGlob(), "/tmp/x/quillowmar-h264-1.0.36-*.run");
  EXPECT_EQ(g.offFile(), "/tmp/x/quillowmar-h264-1.0.36.off");
  testsupport::ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(videoGuard::TempDir(), "/tmp");
  testsupport::ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(videoGuard::TempDir(), "/tmp");
  testsupport::ScopedEnv set("TMPDIR", "/var/x");
  EXPECT_EQ(videoGuard::TempDir(), "/var/x");
}

#if !defined(__APPLE__)
// On Linux the guard's files live in a folder nobody else can write: the
// runtime folder when it is the user's own and closed to others, else a
// checked "quillowmar-<uid>" in the temporary folder. What another user
// leaves in the shared temporary folder switches nothing off.
TEST(VideoGuard, DirIsTheUsersOwn) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string fallback = tmp.File("quillowmar-" + std::to_string(::geteuid()));
  const std::string runtime = tmp.File("run");
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string open = tmp.File("open");
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string link = tmp.File("link");
  fs::create_directory_symlink(runtime, link);
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {runtime, runtime},
      {std::nullopt, fallback},
      {"", fallback},
      {"relative/run", fallback},
      {open, fallback},  // others may enter it
      {link, fallback},  // a link, not a folder
      {tmp.File("missing"), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(videoGuard::Dir(), c.want);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The shared folder's switch-off file and dead markers are not the guard's.
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  touch(tmp.File("quillowmar-h264-1.0.36.off"));
  touch(tmp.File("quillowmar-h264-1.0.36-" + std::to_string(deadPID()) + ".run"));
  EXPECT_TRUE(videoGuard(videoGuard::Dir(), "1.0.36").usable());

  // A fallback folder that is a link, or (as root, who can give it away)
  // another user's, is refused: the guard is off rather than someone else's.
  fs::remove_all(fallback);
  fs::create_directory_symlink(runtime, fallback);
  EXPECT_EQ(videoGuard::Dir(), "");
  if (::geteuid() == 0) {
    fs::remove(fallback);
    fs::create_directory(fallback);
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(videoGuard::Dir(), "");
  }
}
#endif

TEST(VideoGuard, MarkerOfADeadProcessSwitchesVideoOff) {
  testsupport::TempDir dir;
  videoGuard g(dir.path(), "1.0.36");
  EXPECT_TRUE(g.usable());
  const std::string stale = dir.File("quillowmar-h264-1.0.36-" + std::to_string(deadPID()) + ".run");
  touch(stale);
  EXPECT_FALSE(g.usable());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(testsupport::FileText(g.offFile()), "native video encoder crashed\n");
  struct stat st {};
  ASSERT_EQ(::stat(g.offFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The switch-off file alone keeps it off.
  EXPECT_FALSE(g.usable());
  // Another version is not concerned.
  EXPECT_TRUE(videoGuard(dir.path(), "1.0.37").usable());
}

TEST(VideoGuard, MarkersIgnored) {
  testsupport::TempDir dir;
  videoGuard g(dir.path(), "1.0.36");
  for (const std::string& name : {
           "quillowmar-h264-1.0.36-" + std::to_string(::getpid()) + ".run",  // this process
           "quillowmar-h264-1.0.36-" + std::to_string(::getppid()) + ".run",  // alive
           std::string("quillowmar-h264-1.0.36-abc.run"),
           std::string("quillowmar-h264-1.0.36-12x.run"),
           std::string("quillowmar-h264-1.0.36-.run"),
           std::string("quillowmar-h264-1.0.36-99999999999999999999.run"),
           std::string("quillowmar-h264-1.0.35-") + std::to_string(deadPID()) + ".run",  // another version
           std::string("quillowmar-h264-1.0.36-") + std::to_string(deadPID()) + ".tmp",
       }) {
    touch(dir.File(name));
  }
  EXPECT_TRUE(g.usable());
  EXPECT_FALSE(fs::exists(g.offFile()));
}

TEST(VideoGuard, MarkerPID) {
  struct tc {
    std::string name;
    std::optional<pid_t> pid;
  };
  for (const auto& t : {
           tc{"quillowmar-h264-1.0.36-42.run", 42},
           tc{"quillowmar-h264-1.0.36-x-42.run", 42},  // the digits after the last "-"
           tc{"quillowmar-h264-1.0.36-42-x.run", std::nullopt},
           tc{"quillowmar-h264-1.0.36-42.off", std::nullopt},
           tc{"quillowmar-h264-1.0.36.run", std::nullopt},
           tc{"quillowmar-h264-1.0.3-42.run", std::nullopt},
           tc{"quillowmar-h264-1.0.36-+42.run", std::nullopt},
           tc{"quillowmar-h264-1.0.36--1.run", 1},
       }) {
    EXPECT_EQ(markerPID(t.name, "1.0.36"), t.pid) << t.name;
  }
}

TEST(VideoGuard, ArmAndDisarm) {
  testsupport::TempDir dir;
  videoGuard g(dir.path(), "1.0.36");
  auto a = g.arm();
  auto b = g.arm();
  EXPECT_TRUE(fs::exists(g.marker()));
  EXPECT_EQ(armedVideoPipes(), 2);
  a();
  a();  // once only
  EXPECT_TRUE(fs::exists(g.marker()));
  EXPECT_EQ(armedVideoPipes(), 1);
  b();
  EXPECT_FALSE(fs::exists(g.marker()));
  EXPECT_EQ(armedVideoPipes(), 0);
  // The marker of this process does not switch video off.
  auto c = g.arm();
  EXPECT_TRUE(g.usable());
  c();
}

TEST(VideoGuard, FilesAreNotWrittenThroughALink) {
  testsupport::TempDir dir;
  videoGuard g(dir.path(), "1.0.36");
  const std::string victim = dir.File("victim");
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, g.marker());
  auto disarm = g.arm();
  disarm();
  EXPECT_EQ(testsupport::FileText(victim), "keep");
  fs::create_symlink(victim, g.offFile());
  touch(dir.File("quillowmar-h264-1.0.36-" + std::to_string(deadPID()) + ".run"));
  EXPECT_FALSE(g.usable());  // the link counts as the switch-off file
  EXPECT_EQ(testsupport::FileText(victim), "keep");
}

// A pipe holds the marker from its encoder's start until 60 outputs or its
// close.
class nullEncoder : public platform::VideoEncoder {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<std::string> Encode(std::span<const uint8_t>, bool, base::Duration) override {
    return std::string("\0\0\1\x41", 4);
  }
  std::string Header() override { return {}; }
  base::Status SetBitrate(int64_t) override { return base::Ok(); }
};

TEST(VideoGuard, PipeDisarmsAfterSixtyOutputs) {
  testsupport::TempDir dir;
  videoGuard g(dir.path(), "1.0.36");
  auto make = [](int, int, int, int64_t) -> base::Result<std::unique_ptr<platform::VideoEncoder>> {
    return std::unique_ptr<platform::VideoEncoder>(std::make_unique<nullEncoder>());
  };
  videoPipe pipe(g, nullptr, std::make_shared<base::ManualClock>(), make);
  platform::Image img;
  img.Width = img.Height = 32;
  img.Pix.assign(32 * 32 * 4, 0);
  for (int i = 0; i < 59; i++) {
    img.Pix[0] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(pipe.encode(screen::View(img), 1000000));
    ASSERT_TRUE(fs::exists(g.marker())) << i;
  }
  img.Pix[0] = 0;
  ASSERT_TRUE(pipe.encode(screen::View(img), 1000000));
  EXPECT_FALSE(fs::exists(g.marker()));
  // A new size arms again; close disarms.
  img.Width = 30;
  img.Pix.resize(30 * 32 * 4);
  ASSERT_TRUE(pipe.encode(screen::View(img), 1000000));
  EXPECT_TRUE(fs::exists(g.marker()));
  pipe.close();
  EXPECT_FALSE(fs::exists(g.marker()));
  EXPECT_EQ(armedVideoPipes(), 0);
}

}  // namespace
}  // namespace quillowmar::client
