#include "agent/internal/platform/fake_platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillowmar::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(FakeDesktop, LogsInputAndChecksMonitors) {
  FakeDesktop d;
  EXPECT_TRUE(d.Key(30, false, true));
  EXPECT_TRUE(d.Key(0x48, true, false));
  EXPECT_TRUE(d.MouseMove(0, 10, 20));
  EXPECT_TRUE(d.MouseButton(2, true));
  EXPECT_TRUE(d.MouseWheel(0, -120));
  EXPECT_TRUE(d.SecureAttention());
  auto bad = d.MouseMove(1, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Bildschirm 1 nicht vorhanden");
  EXPECT_EQ(d.Log(), (std::vector<std::string>{"key 30 ext=0 down=1", "key 72 ext=1 down=0", "move 0 10 20",
                                               "button 2 down=1", "wheel 0 -120", "sas"}));
}

TEST(FakeDesktop, CaptureReturnsTheSetOrABlankPicture) {
  FakeDesktop d;
  auto a = d.Capture(0);
  auto b = d.Capture(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // the same buffer, like the real cache
  EXPECT_EQ((*a)->Width, 1280);
  EXPECT_EQ((*a)->Pix.size(), 1280u * 800u * 4u);
  auto red = FakeDesktop::SolidImage(4, 2, 255, 0, 0);
  d.SetImage(0, red);
  auto c = d.Capture(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), red.get());
  EXPECT_EQ(d.Captures(0), 3);
  EXPECT_EQ(d.Capture(-1).error().Message(), "Bildschirm -1 nicht vorhanden");
}

TEST(FakeDesktop, FailureInjectionAndClipboard) {
  FakeDesktop d;
  d.Fail(DesktopOp::kKey, base::Error("boom"), 1);
  EXPECT_EQ(d.Key(1, false, true).error().Message(), "boom");
  EXPECT_TRUE(d.Key(1, false, true));
  d.Fail(DesktopOp::kCapture, base::ErrNotSupported());
  EXPECT_FALSE(d.Capture(0));
  EXPECT_FALSE(d.Capture(0));
  d.Heal(DesktopOp::kCapture);
  EXPECT_TRUE(d.Capture(0));

  uint32_t s0 = d.ClipboardSequence();
  EXPECT_TRUE(d.SetClipboardText("hallo"));
  EXPECT_EQ(*d.ClipboardText(), "hallo");
  d.UserCopiesFiles({"/tmp/a"});
  EXPECT_EQ(d.ClipboardSequence(), s0 + 2);
  EXPECT_EQ(*d.ClipboardFiles(), std::vector<std::string>{"/tmp/a"});
  EXPECT_EQ(*d.ClipboardText(), "");
}

TEST(FakeUI, RecordsCallsAndAnswersAsScripted) {
  FakeUI ui;
  ui.ShowStatus("Verbunden");
  ui.ShowCode("123456789", base::WallTime{});
  int disconnects = 0;
  ui.SessionStarted("a", "Max", [&] { ++disconnects; });
  ui.SessionStarted("b", "Erika", [] {});
  ui.SessionEnded("a");
  EXPECT_EQ(ui.Statuses(), std::vector<std::string>{"Verbunden"});
  EXPECT_EQ(ui.Codes().at(0).code, "123456789");
  EXPECT_EQ(ui.Sessions(), std::vector<std::string>{"b"});
  EXPECT_FALSE(ui.Disconnect("a"));
  EXPECT_TRUE(ui.Disconnect("b"));

  ui.PushAnswer(true);
  ui.PushAnswer(false);
  EXPECT_TRUE(ui.AskConsent("Max", 1s));
  EXPECT_FALSE(ui.AskRecording("Max", 1s, nullptr));
  EXPECT_FALSE(ui.AskConsent("Max", 0s));
  ui.SetAnswerer([](const FakeUI::Ask& a) { return a.technician == "Erika"; });
  EXPECT_TRUE(ui.AskConsent("Erika", 1s));
  ASSERT_EQ(ui.Asks().size(), 4u);
  EXPECT_EQ(ui.Asks()[1].kind, FakeUI::AskKind::kRecording);
}

TEST(FakeUI, PendingQuestionWaitsForAnAnswerAndRunWaitsForQuit) {
  FakeUI ui;
  std::atomic<bool> answer{false};
  std::thread asker([&] { answer = ui.AskConsent("Max", 10s); });
  ASSERT_TRUE(ui.WaitAsks(1));
  ui.PushAnswer(true);
  asker.join();
  EXPECT_TRUE(answer.load());

  int exits = 0;
  ui.OnExit([&] { ++exits; });
  std::thread runner([&] { EXPECT_TRUE(ui.Run()); });
  ASSERT_TRUE(ui.WaitRunning());
  ui.UserExits();
  runner.join();
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(ui.Running());
  EXPECT_FALSE(ui.AskConsent("Max", 10s));  // after Quit nobody answers
}

}  // namespace
}  // namespace quillowmar::testsupport
