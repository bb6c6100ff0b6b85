#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/platform/macos/mac_ui_testing.hpp"

namespace quillowmar::platform::mac {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

template <class T>
T prop(const sim::World& w, id obj, const std::string& name) {
  auto v = w.Prop(obj, name);
  if (!v) return T{};
  const T* p = std::get_if<T>(&*v);
  return p ? *p : T{};
}

TEST(BannerText, OneAndMoreTechnicians) {
  EXPECT_EQ(sessionBannerText({}), "");
  EXPECT_EQ(sessionBannerText({"Anna"}), "Fernwartung aktiv\n\nAnna steuert diesen Mac.");
  EXPECT_EQ(sessionBannerText({"Anna", "Ben"}), "Fernwartung aktiv\n\n2 Techniker steuern diesen Mac:\nAnna\nBen");
  EXPECT_EQ(sessionBannerText({"A", "B", "C"}), "Fernwartung aktiv\n\n3 Techniker steuern diesen Mac:\nA\nB\nC");
}

TEST(Banner, PanelConstantsAndTexts) {
  uiRig r("quicksupport");
  auto& w = r.world;
  r.ui->SessionStarted("A", "Anna", [] {});
  w.RunPending();
  id panel = r.ui->Panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(w.ClassOf(panel), "NSPanel");
  EXPECT_EQ(prop<cgRect>(w, panel, "contentRect"), (cgRect{{0, 0}, {440, 170}}));
  EXPECT_EQ(prop<uint64_t>(w, panel, "styleMask"), 145u);
  EXPECT_EQ(prop<uint64_t>(w, panel, "backing"), 2u);
  EXPECT_EQ(prop<objcBool>(w, panel, "defer"), 0);
  EXPECT_EQ(prop<objcBool>(w, panel, "ReleasedWhenClosed"), 0);
  EXPECT_EQ(prop<objcBool>(w, panel, "FloatingPanel"), 1);
  EXPECT_EQ(prop<objcBool>(w, panel, "HidesOnDeactivate"), 0);
  EXPECT_EQ(prop<int64_t>(w, panel, "Level"), 25);
  EXPECT_EQ(prop<uint64_t>(w, panel, "CollectionBehavior"), 257u);
  EXPECT_EQ(w.PropString(panel, "Title"), "Quillowmar – Fernwartung aktiv");
  EXPECT_EQ(prop<objcBool>(w, panel, "centered"), 1);
  EXPECT_EQ(prop<objcBool>(w, panel, "visible"), 1);
  id label = r.ui->Label(), button = r.ui->Button();
  EXPECT_EQ(w.ClassOf(label), "NSTextField");
  EXPECT_EQ(w.ClassOf(button), "NSButton");
  EXPECT_EQ(prop<cgRect>(w, label, "Frame"), (cgRect{{20, 62}, {400, 86}}));
  EXPECT_EQ(prop<cgRect>(w, button, "Frame"), (cgRect{{150, 14}, {140, 32}}));
  EXPECT_EQ(prop<id>(w, button, "target"), *uiController(w.fw()));
  EXPECT_EQ(prop<SEL>(w, button, "action"), w.fw().sel.disconnectAll.sel);
  EXPECT_EQ(w.Items(prop<id>(w, panel, "contentView")), (std::vector<id>{label, button}));
  EXPECT_EQ(w.PropString(label, "StringValue"), "Fernwartung aktiv\n\nAnna steuert diesen Mac.");
  EXPECT_EQ(w.PropString(button, "Title"), "Trennen");
  EXPECT_EQ(r.tool.Calls(), 0);  // no stand-in dialog

  r.ui->SessionStarted("B", "Ben", [] {});
  w.RunPending();
  EXPECT_EQ(w.PropString(label, "StringValue"), "Fernwartung aktiv\n\n2 Techniker steuern diesen Mac:\nAnna\nBen");
  EXPECT_EQ(w.PropString(button, "Title"), "Alle trennen");
  r.ui->SessionEnded("A");
  w.RunPending();
  EXPECT_EQ(w.PropString(label, "StringValue"), "Fernwartung aktiv\n\nBen steuert diesen Mac.");
  EXPECT_EQ(w.PropString(button, "Title"), "Trennen");
  r.ui->SessionEnded("B");
  w.RunPending();
  EXPECT_EQ(prop<objcBool>(w, panel, "visible"), 0);
  EXPECT_EQ(w.Instances("NSPanel").size(), 1u);  // made once
  r.ui->SessionStarted("C", "Carla", [] {});
  w.RunPending();
  EXPECT_EQ(w.Instances("NSPanel").size(), 1u);
  EXPECT_EQ(prop<objcBool>(w, panel, "visible"), 1);
  EXPECT_TRUE(w.Unknown().empty());
}

TEST(Banner, ButtonDisconnectsEverySessionOnTasksOfTheirOwn) {
  uiRig r("quicksupport");
  auto& w = r.world;
  std::atomic<int> ended{0};
  auto main = std::this_thread::get_id();
  std::atomic<bool> offMain{true};
  auto disconnect = [&](const std::string& sid) {
    return [&, sid] {
      if (std::this_thread::get_id() == main) offMain = false;
      ++ended;
      r.ui->SessionEnded(sid);
    };
  };
  r.ui->SessionStarted("A", "Anna", disconnect("A"));
  r.ui->SessionStarted("B", "Ben", disconnect("B"));
  w.RunPending();
  w.Click(r.ui->Button());
  for (int i = 0; i < 5000 && ended < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(offMain);
  for (int i = 0; i < 5000 && w.PendingPerforms() < 2; ++i) std::this_thread::sleep_for(1ms);
  w.RunPending();
  EXPECT_EQ(prop<objcBool>(w, r.ui->Panel(), "visible"), 0);
}

TEST(Banner, FallbackDialogWithoutAPanel) {
  uiRig r("quicksupport");
  auto& w = r.world;
  w.FailPanels(true);
  r.tool.Hold();
  std::atomic<int> ended{0};
  r.ui->SessionStarted("A", "Anna", [&] { ++ended; });
  w.RunPending();
  EXPECT_EQ(r.ui->Panel(), nullptr);
  EXPECT_TRUE(r.log.Wait("banner panel: NSPanel konnte nicht erstellt werden"));
  ASSERT_TRUE(r.tool.WaitCalls(1));
  auto a = r.tool.Argv(0);
  EXPECT_EQ(V(a.begin() + 3, a.end()),
            (V{"Fernwartung aktiv\n\nAnna steuert diesen Mac.", "Quillowmar", "Trennen", "0", "Trennen"}));
  EXPECT_NE(a[1].find("with icon caution\n"), std::string::npos);
  // The same text again keeps the dialog; a new technician replaces it.
  r.ui->SessionStarted("A", "Anna", [&] { ++ended; });
  w.RunPending();
  r.ui->SessionStarted("B", "Ben", [&] { ++ended; });
  w.RunPending();
  ASSERT_TRUE(r.tool.WaitCalls(2));
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_EQ(r.tool.Calls(), 2);
  EXPECT_EQ(r.tool.Argv(1)[5], "Alle trennen");
  // The panel is not tried again, and its button ends every session.
  r.tool.Answer("Alle trennen|false\n", 0, 1);
  r.tool.Release(1);
  for (int i = 0; i < 5000 && ended < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(w.Instances("NSPanel").size(), 1u);
  size_t logged = 0;
  for (size_t pos = 0; (pos = r.log.Text().find("banner panel:", pos)) != std::string::npos; ++pos) ++logged;
  EXPECT_EQ(logged, 1u);
}

// The stand-in dialog goes with the last session, and with Quit.
TEST(Banner, FallbackDialogGoesWithTheLastSessionAndWithQuit) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "last session ended");
    uiRig r("quicksupport");
    r.world.FailPanels(true);
    r.tool.Hold();
    r.ui->SessionStarted("A", "Anna", [] {});
    r.world.RunPending();
    ASSERT_TRUE(r.tool.WaitCalls(1));
    r.ui->SessionStarted("B", "Ben", [] {});
    r.world.RunPending();
    ASSERT_TRUE(r.tool.WaitCalls(2));
    r.ui->SessionEnded("A");
    r.world.RunPending();
    ASSERT_TRUE(r.tool.WaitCalls(3));  // now for Ben alone
    EXPECT_TRUE(r.tool.WaitGone(1));
    if (quit) {
      r.ui->Quit();
    } else {
      r.ui->SessionEnded("B");
      r.world.RunPending();
    }
    EXPECT_TRUE(r.tool.WaitGone(2));
    EXPECT_EQ(r.tool.Calls(), 3);
  }
}

// Sessions start and end on tasks of their own; the panel is made and
// changed on the main thread only (the world fails the test otherwise).
TEST(Banner, PanelIsMadeAndChangedOnTheMainThread) {
  uiRig r("quicksupport");
  std::thread session([&] { r.ui->SessionStarted("A", "Anna", [] {}); });
  session.join();
  EXPECT_EQ(r.ui->Panel(), nullptr);  // nothing before the main thread runs it
  r.world.RunPending();
  ASSERT_NE(r.ui->Panel(), nullptr);
  EXPECT_EQ(prop<objcBool>(r.world, r.ui->Panel(), "visible"), 1);
  std::thread ended([&] { r.ui->SessionEnded("A"); });
  ended.join();
  r.world.RunPending();
  EXPECT_EQ(prop<objcBool>(r.world, r.ui->Panel(), "visible"), 0);
}

// A technician's name that is not UTF-8 still shows (its bad bytes
// replaced): a nil text would raise.
TEST(Banner, NameThatIsNotUTF8) {
  uiRig r("quicksupport");
  r.ui->SessionStarted("A", "Anna \xff", [] {});
  r.world.RunPending();
  ASSERT_NE(r.ui->Label(), nullptr);
  EXPECT_EQ(r.world.PropString(r.ui->Label(), "StringValue"), "Fernwartung aktiv\n\nAnna \uFFFD steuert diesen Mac.");
}

TEST(Banner, ControllerErrorGivesTheFallback) {
  uiRig r("quicksupport");
  r.world.FailClassRegistration(true);
  r.tool.Hold();
  r.ui->SessionStarted("A", "Anna", [] {});
  EXPECT_TRUE(r.tool.WaitCalls(1));
  EXPECT_EQ(r.tool.Argv(0)[4], "Quillowmar");
}

}  // namespace
}  // namespace quillowmar::platform::mac
