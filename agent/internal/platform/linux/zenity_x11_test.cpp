// The desktop dialogs with the real zenity on a private X server: zenity
// takes every argument we give it (a refused option would end it with an
// error at once), gives up at the question's limit, and a window hidden by
// Quit is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quillowmar::platform
