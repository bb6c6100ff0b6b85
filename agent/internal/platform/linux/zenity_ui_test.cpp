#include "agent/internal/platform/linux/zenity_ui.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/platform/dialogs/drop_check.hpp"
#include "agent/internal/platform/dialogs/standin.hpp"
#include "internal/testsupport/captured_log.hpp"
#include "internal/testsupport/eventually.hpp"
#include "agent/internal/platform/linux/terminal_ui.hpp"
#include "internal/base/scope.hpp"

namespace quillowmar::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using V = std::vector<std::string>;

// Members are destroyed in reverse order, so ui must stay last: its callbacks use exits and log,
// and its dialogs use tool.
struct zenityRig {
  explicit zenityRig(const std::string& mode, ZenityUIOptions o = {}) {
    // Run must leave SIGINT and SIGTERM of the test process alone.
    o.handleSignals = false;
    ui = std::make_shared<ZenityUI>(mode, log.log, std::move(o));
    ui->OnExit([this] { ++exits; });
  }
  StandIn tool{"zenity"};
  testsupport::CapturedLog log;
  std::atomic<int> exits{0};
  std::shared_ptr<ZenityUI> ui;
};

// For effects that happen on another thread, such as a dialog's completion; gives up after five
// seconds.
bool eventually(const std::function<bool()>& f) { return testsupport::eventually(f, std::chrono::seconds(5)); }

TEST(ZenityUI, StatusWindowAndItsExitButton) {
  zenityRig r("quicksupport");
  // Without an index every dialog stays open until it is released or closed by the interface.
  r.tool.Hold();
  std::thread mainThread([&] { EXPECT_TRUE(r.ui->Run().has_value()); });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would terminate the process. After the regular join below this does nothing.
  auto joined = base::Defer([&] {
    if (!mainThread.joinable()) return;
    r.ui->Quit();
    mainThread.join();
  });
  r.ui->ShowStatus("Verbinde mit ws://127.0.0.1");
  ASSERT_TRUE(r.tool.WaitCalls(1));
  EXPECT_EQ(r.tool.Argv(0), (V{"--info", "--ok-label=Beenden", "--no-markup", "--title=Quillowmar QuickSupport",
                               "--text=Verbinde mit ws://127.0.0.1"}));
  // The number takes the window over from the status: dialog 0 goes and dialog 1 carries the new
  // title.
  r.ui->ShowCode("123456789", base::WallTime{});
  ASSERT_TRUE(r.tool.WaitCalls(2));
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_EQ(r.tool.Argv(1)[3], "--title=Zugriffsnummer");
  EXPECT_EQ(r.tool.Argv(1)[4], "--text=" + DesktopCodeText("123456789", {}));
  // The answer is set before the release, so the dialog ends with status 0, the exit button.
  r.tool.Answer("", 0, 1);
  r.tool.Release(1);
  mainThread.join();  // the exit button ends Run
  EXPECT_EQ(r.exits.load(), 1);
  // Quit after the button must not run the OnExit callback a second time.
  r.ui->Quit();
  EXPECT_EQ(r.exits.load(), 1);
}

// The exit button's completion runs on the dialog's waiter: the UI is
// destroyed by whoever drops it last, never by the waiter.
TEST(ZenityUI, DroppedDuringTheExitButtonIsDestroyedByItsHolder) {
  zenityRig r("quicksupport");
  testsupport::expectDroppedByHolder(r.ui, [&] {
    // Nothing holds this dialog, so the button counts as pressed as soon as the window opens, and
    // its completion can overlap with the drop.
    r.tool.Answer("", 0);
    r.ui->ShowStatus("Verbinde mit ws://127.0.0.1");
  });
}

TEST(ZenityUI, HostModeShowsOnlyNumbers) {
  zenityRig r("host");
  // Starts no dialog in this mode, which is why the number below is call 0.
  r.ui->ShowStatus("Verbunden");
  r.tool.Answer("", 0);
  r.ui->ShowCode("12345678", base::WallTime{});
  ASSERT_TRUE(r.tool.WaitCalls(1));
  EXPECT_EQ(r.tool.Argv(0)[1], "--ok-label=Schließen");
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_EQ(r.tool.Calls(), 1);
  // Status 0 means the button was pressed, but "Schließen" only closes the window.
  EXPECT_EQ(r.exits.load(), 0);
}

TEST(ZenityUI, ConsentAnswers) {
  zenityRig r("quicksupport");
  struct Case {
    int rc;
    bool want;
  };
  int call = 0;
  // Only status 0 is a yes. 1 is the refusal, 5 is zenity's own timeout, and 255 is a failure that
  // is refused and also logged.
  for (auto c : std::vector<Case>{{0, true}, {1, false}, {5, false}, {255, false}}) {
    r.tool.Answer("", c.rc, call);
    EXPECT_EQ(r.ui->AskConsent("Tina", 30s), c.want) << c.rc;
    // The index moves on only here, after Answer and the question have used the same value; the
    // loop leaves it at 4 for the recording question.
    EXPECT_EQ(r.tool.Argv(call++),
              (V{"--question", "--icon-name=dialog-warning", "--cancel-label=Ablehnen", "--ok-label=Zulassen",
                 "--default-cancel", "--no-markup", "--title=Quillowmar Fernwartung",
                 "--text=" + DesktopConsentText("Tina"), "--timeout=30"}));
  }
  EXPECT_NE(r.log.Text().find("consent dialog: exit status 255"), std::string::npos);
  r.tool.Answer("", 0, call);
  EXPECT_TRUE(r.ui->AskRecording("Tina", 1s, nullptr));
  auto a = r.tool.Argv(call);
  EXPECT_EQ(a[6], "--title=Quillowmar – Datenschutzhinweis zur Aufzeichnung");
  EXPECT_EQ(a[7], "--text=" + RecordingNotice("Tina") + "\n\nAufzeichnung zulassen?");
  // A limit of zero is refused without starting zenity, so the count stays at 5: four consent
  // questions and one recording question.
  EXPECT_FALSE(r.ui->AskConsent("Tina", 0s));
  EXPECT_EQ(r.tool.Calls(), call + 1);
}

TEST(ZenityUI, QuestionKilledAfterItsDeadline) {
  ZenityUIOptions o;
  // The held dialog does not end at its limit of 300 ms, so the kill follows about 500 ms after
  // the start instead of waiting out the default grace of two seconds.
  o.killGrace = 200ms;
  zenityRig r("quicksupport", o);
  r.tool.Hold();
  EXPECT_FALSE(r.ui->AskConsent("Tina", 300ms));
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_NE(r.log.Text().find("consent dialog: signal: killed"), std::string::npos);
}

// A recording question whose session ends is closed at once, long before
// its limit: the dialog is gone and the answer is no.
TEST(ZenityUI, RecordingQuestionClosedWhenItsSessionEnds) {
  zenityRig r("quicksupport");
  // Holds the first dialog only; the second question below has to end by itself.
  r.tool.Hold(0);
  auto [session, end] = base::WithCancel(base::Background());
  std::atomic<bool> answered{false};
  // Starts as true so that the check below proves a refusal was written. It needs no atomic
  // because it is read only after the join.
  bool yes = true;
  std::thread asker([&] {
    yes = r.ui->AskRecording("Tina", 60s, session);
    answered = true;
  });
  ASSERT_TRUE(r.tool.WaitCalls(1));
  // The question must still be open here, or its end could not be credited to the session.
  EXPECT_FALSE(answered.load());
  end();
  EXPECT_TRUE(r.tool.WaitGone(0));
  asker.join();
  EXPECT_FALSE(yes);
  // The next session's question asks as before.
  auto [next, endNext] = base::WithCancel(base::Background());
  // A fresh context and a yes show that the ended session leaves nothing behind that would refuse
  // later questions.
  r.tool.Answer("", 0, 1);
  EXPECT_TRUE(r.ui->AskRecording("Tina", 1s, next));
  endNext();
}

TEST(ZenityUI, BannerListsTechniciansAndDisconnectsAll) {
  zenityRig r("quicksupport");
  r.tool.Hold();
  std::atomic<int> ended{0};
  r.ui->SessionStarted("A", "Anna", [&] { ++ended; });
  ASSERT_TRUE(r.tool.WaitCalls(1));
  EXPECT_EQ(r.tool.Argv(0), (V{"--warning", "--ok-label=Trennen", "--no-markup", "--title=Quillowmar",
                               "--text=Fernwartung aktiv\n\nAnna steuert diesen Computer."}));
  // A second technician replaces the dialog: call 0 goes, and call 1 lists both names in the order
  // they joined.
  r.ui->SessionStarted("B", "Ben", [&] { ++ended; });
  ASSERT_TRUE(r.tool.WaitCalls(2));
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_EQ(r.tool.Argv(1)[1], "--ok-label=Alle trennen");
  EXPECT_EQ(r.tool.Argv(1)[4], "--text=Fernwartung aktiv\n\n2 Techniker steuern diesen Computer:\nAnna\nBen");
  r.tool.Answer("", 0, 1);
  r.tool.Release(1);
  // The button is handled on the dialog's waiter and each disconnect on its own task, so the count
  // is polled.
  EXPECT_TRUE(eventually([&] { return ended == 2; }));
  // Disconnecting did not take the sessions off the list; each leaves with its SessionEnded, so
  // the banner returns for Ben alone.
  r.ui->SessionEnded("A");
  ASSERT_TRUE(r.tool.WaitCalls(3));  // Ben alone
  EXPECT_EQ(r.tool.Argv(2)[4], "--text=Fernwartung aktiv\n\nBen steuert diesen Computer.");
  r.ui->SessionEnded("B");  // then nothing
  EXPECT_TRUE(r.tool.WaitGone(2));
}

TEST(ZenityUI, ChosenOnlyWhenAskedAndPossible) {
  struct Case {
    std::optional<std::string> qmUI, display;
  };
  // No case offers a usable desktop: DISPLAY is absent or names :987, where no X server is
  // expected. Asking for zenity therefore ends at the terminal as well.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                          {std::string("zenity"), std::nullopt},
                                          {std::string("zenity"), std::string(":987")},
                                          {std::string("terminal"), std::string(":987")}}) {
    testsupport::ScopedEnv ui("QM_UI", c.qmUI), display("DISPLAY", c.display);
    auto got = NewUI("quicksupport", nullptr, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(dynamic_cast<TerminalUI*>(got->get()), nullptr);
  }
}

// The status window's close box is not its button: the agent goes on, says
// so in the log, and the window comes back with the next status.
TEST(ZenityUI, ClosingTheStatusWindowIsNoExit) {
  for (const char* mode : {"quicksupport", "host"}) {
    SCOPED_TRACE(mode);
    zenityRig r(mode);
    r.tool.Answer("", 1, 0);  // closed with the window's close box (or Escape)
    // The second window stays open, so that it is still there when the test quits.
    r.tool.Hold(1);
    if (std::string_view(mode) == "quicksupport") {
      r.ui->ShowStatus("Verbinde mit ws://127.0.0.1");
    } else {
      r.ui->ShowCode("123456789", base::WallTime{});
    }
    ASSERT_TRUE(r.tool.WaitCalls(1));
    EXPECT_TRUE(r.tool.WaitGone(0));
    // Waiting for this line makes sure the closing has been handled; checked earlier, a count of
    // zero exits would prove nothing.
    EXPECT_TRUE(eventually([&] { return r.log.Text().find("dialog: dialog closed") != std::string::npos; }));
    EXPECT_EQ(r.exits.load(), 0);
    if (std::string_view(mode) == "quicksupport") {
      r.ui->ShowStatus("Verbunden");
    } else {
      // The same number again, so the window has to return even though its content has not
      // changed.
      r.ui->ShowCode("123456789", base::WallTime{});
    }
    ASSERT_TRUE(r.tool.WaitCalls(2));  // back again
    EXPECT_EQ(r.exits.load(), 0);
    r.ui->Quit();
  }
}

// A zenity that cannot open the display ends with the exit status of a
// refusal: that is logged as a failure and is nobody's answer — not a
// "Beenden", and not the user's refusal of a question.
TEST(ZenityUI, AZenityThatDidNotStartIsNoAnswer) {
  zenityRig r("quicksupport");
  r.tool.Complain("\n(zenity:4711): Gtk-WARNING **: 08:06:23.892: cannot open display: :9\n");
  r.tool.Answer("", 1);
  EXPECT_FALSE(r.ui->AskConsent("Tina", 30s));
  // The log keeps only the reason, without the program name, process number and time that precede
  // it in the complaint.
  EXPECT_NE(r.log.Text().find("consent dialog: zenity did not start: cannot open display: :9"), std::string::npos)
      << r.log.Text();
  r.ui->ShowStatus("Verbinde mit ws://127.0.0.1");
  ASSERT_TRUE(r.tool.WaitCalls(2));
  // Counts every occurrence. The text searched for below is also the tail of "consent dialog:
  // zenity did not start", so the question and the status window each add one, which makes two.
  const auto count = [&](const std::string& what) {
    const std::string text = r.log.Text();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The status window's failure is logged as well.
  EXPECT_TRUE(eventually([&] { return count("dialog: zenity did not start: cannot open display: :9") == 2; }));
  EXPECT_EQ(r.exits.load(), 0);
  // The same exit status without that complaint is the user's refusal.
  r.tool.Complain("", 2);
  // Index 2 is the third dialog, after the first question and the status window.
  r.tool.Answer("", 1, 2);
  // The log still holds the failure of the first question, so only what is written from here on is
  // searched.
  const size_t before = r.log.Text().size();
  EXPECT_FALSE(r.ui->AskConsent("Tina", 30s));
  EXPECT_EQ(r.log.Text().substr(before).find("consent dialog:"), std::string::npos) << r.log.Text();
}

TEST(ZenityUI, ChoiceByTerminalDisplayAndQMUI) {
  struct Case {
    const char* name;
    std::string forced;
    bool terminal, ready;
    UIKind want;
    std::string note;  // a part of the note; "" = no note
    // Whether the choice has to call desktopReady at all.
    bool asksDesktop;
  } cases[] = {
      {"on a terminal", "", true, true, UIKind::kTerminal, "", false},
      {"no terminal, desktop ready", "", false, true, UIKind::kZenity, "no terminal: using zenity dialogs", true},
      {"no terminal, no desktop", "", false, false, UIKind::kTerminal, "every question counts as refused", true},
      {"forced terminal without one", "terminal", false, true, UIKind::kTerminal, "", false},
      {"forced zenity on a terminal", "zenity", true, true, UIKind::kZenity, "", true},
      {"forced zenity, no desktop", "zenity", true, false, UIKind::kTerminal, "no X display or no zenity", true},
      {"unknown value", "gtk", false, true, UIKind::kZenity, "QM_UI=\"gtk\" is neither terminal nor zenity", true},
      {"unknown value on a terminal", "gtk", true, true, UIKind::kTerminal, "QM_UI=\"gtk\"", false},
  };
  // With "gtk" and no terminal, ChooseUI makes the note, passes the terminal check and asks the
  // desktop once, which gives zenity. With "gtk" on a terminal it returns at the terminal check,
  // so asked stays 0 and the note is all that remains of the value.
  for (const Case& c : cases) {
    int asked = 0;
    UIChoiceInput in;
    in.forced = c.forced;
    in.hasTerminal = c.terminal;
    in.desktopReady = [&] {
      ++asked;
      return c.ready;
    };
    UIChoice got = ChooseUI(in);
    EXPECT_EQ(got.kind, c.want) << c.name;
    if (c.note.empty()) {
      // An expected empty note must match exactly; the others need only contain the given part,
      // since notes can be joined.
      EXPECT_EQ(got.note, "") << c.name;
    } else {
      EXPECT_NE(got.note.find(c.note), std::string::npos) << c.name << ": " << got.note;
    }
    EXPECT_EQ(asked > 0, c.asksDesktop) << c.name;  // the X display is only tried when it matters
  }
}

// Quitting while a question is open ends the question at once (refused),
// so the agent's end does not wait for the question's limit.
TEST(ZenityUI, QuitEndsAnOpenQuestion) {
  zenityRig r("quicksupport");
  r.tool.Hold();
  // The -1 tells a question that never returned from one that was refused, which gives 0.
  std::atomic<int> answered{-1};
  // With a limit of an hour, the join below can return in reasonable time only because Quit ended
  // the question.
  std::thread asker([&] { answered = r.ui->AskConsent("Tina", 3600s) ? 1 : 0; });
  ASSERT_TRUE(r.tool.WaitCalls(1));
  r.ui->Quit();
  asker.join();
  EXPECT_EQ(answered.load(), 0);
  EXPECT_TRUE(r.tool.WaitGone(0));
}

}  // namespace
}  // namespace quillowmar::platform
