// The desktop dialogs with the real zenity on a private X server: zenity
// takes every argument we give it (a refused option would end it with an
// error at once), gives up at the question's limit, and a window hidden by
// Quit is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/internal/platform/linux/zenity_ui.hpp"
#include "internal/base/process.hpp"
#include "internal/testsupport/scratch.hpp"
#include "internal/testsupport/xvfb.hpp"

namespace quillowmar::platform {
namespace {

using namespace std::chrono_literals;

struct fileLog {
  fileLog() {
    int fd = ::open(dir.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log = std::make_shared<base::Logger>(fd, true);
  }
  std::string Text() {
    auto r = base::Output(base::Background(), base::Command{{"cat", dir.File("log")}});
    return r ? *r : "";
  }
  testsupport::TempDir dir;
  base::LoggerPtr log;
};

// windows lists the X windows whose name contains the text.
int windows(const std::string& name) {
  base::Command cmd{{"xdotool", "search", "--name", name}};
  auto r = base::Exec(base::Background(), cmd);
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

class ZenityX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ZenityAvailable()) GTEST_SKIP() << "zenity is not installed";
    xvfb = testsupport::Xvfb::Start("1024x768x24");
    if (!xvfb) GTEST_SKIP() << "Xvfb did not start";
    display.emplace("DISPLAY", xvfb->Display());
  }
  std::unique_ptr<testsupport::Xvfb> xvfb;
  std::optional<testsupport::ScopedEnv> display;
};

TEST_F(ZenityX11, QuestionGivesUpAtItsLimit) {
  fileLog log;
  ZenityUIOptions o;
  o.handleSignals = false;
  // zenity gives up by itself after the limit; the kill that follows the
  // grace is the backstop, far away here, as a loaded machine can be slow.
  o.killGrace = 30s;
  auto ui = std::make_shared<ZenityUI>("quicksupport", log.log, o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ui->AskConsent("Tina <b>&amp;</b> --help", 1s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);  // it was shown until it gave up, not refused at once
  EXPECT_EQ(log.Text().find("consent dialog:"), std::string::npos) << log.Text();
}

TEST_F(ZenityX11, StatusWindowShownAndGoneAtQuit) {
  if (!base::LookPath("xdotool", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin")) GTEST_SKIP() << "no xdotool";
  fileLog log;
  ZenityUIOptions o;
  o.handleSignals = false;
  auto ui = std::make_shared<ZenityUI>("quicksupport", log.log, o);
  ui->ShowStatus("Verbinde mit ws://127.0.0.1");
  bool shown = false;
  for (int i = 0; i < 500 && !shown; ++i) {
    shown = windows("Quillowmar QuickSupport") > 0;
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shown);
  ui->Quit();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = windows("Quillowmar QuickSupport") == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(log.Text().find("dialog:"), std::string::npos) << log.Text();
}

// waitWindows waits until the count of windows with the name is as asked.
bool waitWindows(const std::string& name, bool present) {
  for (int i = 0; i < 500; ++i) {
    if ((windows(name) > 0) == present) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Escape (as the close box) on the real status window is not "Beenden": the
// interface goes on, and the window comes back with the next status.
TEST_F(ZenityX11, ClosingTheStatusWindowIsNoExit) {
  if (!base::LookPath("xdotool", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin")) GTEST_SKIP() << "no xdotool";
  fileLog log;
  ZenityUIOptions o;
  o.handleSignals = false;
  auto ui = std::make_shared<ZenityUI>("quicksupport", log.log, o);
  std::atomic<int> exits{0};
  ui->OnExit([&] { ++exits; });
  ui->ShowStatus("Verbinde mit ws://127.0.0.1");
  ASSERT_TRUE(waitWindows("Quillowmar QuickSupport", true));
  auto id = base::Output(base::Background(), base::Command{{"xdotool", "search", "--name", "Quillowmar QuickSupport"}});
  ASSERT_TRUE(id);
  const std::string win = id->substr(0, id->find('\n'));
  ASSERT_TRUE(base::Run(base::Background(), base::Command{{"xdotool", "windowfocus", "--sync", win}}));
  ASSERT_TRUE(base::Run(base::Background(), base::Command{{"xdotool", "key", "Escape"}}));
  ASSERT_TRUE(waitWindows("Quillowmar QuickSupport", false));
  for (int i = 0; i < 500 && log.Text().find("dialog: dialog closed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log.Text().find("dialog: dialog closed"), std::string::npos) << log.Text();
  EXPECT_EQ(exits.load(), 0);
  ui->ShowStatus("Verbunden");
  EXPECT_TRUE(waitWindows("Quillowmar QuickSupport", true));
  EXPECT_EQ(exits.load(), 0);
  ui->Quit();
  EXPECT_TRUE(waitWindows("Quillowmar QuickSupport", false));
}

}  // namespace
}  // namespace quillowmar::platform
