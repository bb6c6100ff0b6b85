/*
 * Checks the German dialog texts directly and drives a macUI through its public calls to see which
 * dialogs it opens and how it ends. The dialog tool is replaced by r.tool, which hands out
 * prepared answers and keeps the arguments of each dialog by call index, counted from zero;
 * r.world takes the place of the Cocoa side. Answers and holds are set before the call that opens
 * the dialog, because dialogs run apart from the test's thread. For the same reason the tests wait
 * for calls and for closed windows before they check results.
 */
#include "agent/internal/platform/macos/mac_ui.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/platform/dialogs/drop_check.hpp"
#include "agent/internal/platform/dialogs/standin.hpp"
#include "agent/internal/platform/macos/mac_ui_testing.hpp"
#include "internal/base/scope.hpp"

namespace quillowmar::platform::mac {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using V = std::vector<std::string>;

// Builds the time with mktime in the machine's own zone, the inverse of the localtime_r in
// codeText, so the expected "14:05" holds in whatever zone the tests run. tm_mon counts from zero,
// so 11 is December.
base::WallTime localTime(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether daylight saving time applies; a fixed 0 or 1
  // could shift the hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(MacUIText, AccessNumber) {
  EXPECT_EQ(macFormatCode("123456789"), "123 456 789");
  EXPECT_EQ(macFormatCode("12345678"), "12345678");
  // Minute 5 checks the zero padding: "14:05", not "14:5".
  EXPECT_EQ(codeText("123456789", localTime(14, 5)),
            "Ihre Nummer:\n\n123 456 789\n\nNennen Sie diese Nummer Ihrem Techniker.\nGültig bis 14:05 Uhr.");
  EXPECT_EQ(codeText("12345678", base::WallTime{}),
            "Ihre Nummer:\n\n12345678\n\nNennen Sie diese Nummer Ihrem Techniker.");
}

TEST(MacUIText, Questions) {
  EXPECT_EQ(recordingNotice("Tina"),
            "Datenschutzhinweis\n\nDer Techniker „Tina“ möchte diese Fernwartungssitzung aufzeichnen.\n\n"
            "Aufgezeichnet werden Ihr Bildschirm mit allen sichtbaren Inhalten (Fenster, Dokumente, Eingaben auf dem "
            "Bildschirm), Dateiübertragungen, Chat-Nachrichten und Zeitpunkte der Sitzung. Die Aufzeichnung wird nur "
            "auf dem Rechner des Technikers gespeichert und nicht an den Quillowmar-Server übertragen.\n\n"
            "Die Zustimmung ist freiwillig. Ohne Ihre Zustimmung wird nicht aufgezeichnet. Sie können die Zustimmung "
            "jederzeit widerrufen, indem Sie die Sitzung trennen.");
  EXPECT_EQ(recordingText("Tina"), recordingNotice("Tina") + "\n\nAufzeichnung zulassen?");
  EXPECT_EQ(consentText("Tina"),
            "Tina möchte sich mit diesem Mac verbinden und ihn fernsteuern.\n\nNur zulassen, wenn Sie die Verbindung "
            "selbst angefordert haben.");
  struct Case {
    base::Duration limit;
    int want;
  };
  // The dialog's limit is in whole seconds and is rounded up, so it never gives up before the real
  // limit: 30 s stays 30, 30.001 s becomes 31, and a single nanosecond still becomes 1. Only zero
  // gives 0.
  for (auto c : std::vector<Case>{{1ns, 1}, {30s, 30}, {30s + 1ms, 31}, {59999ms, 60}, {0s, 0}}) {
    EXPECT_EQ(giveUpSeconds(c.limit), c.want) << c.limit.count();
  }
}

TEST(MacUI, HostModeStatusOpensNothing) {
  uiRig r("host");
  r.ui->ShowStatus("Verbunden");
  r.ui->ShowStatus("Getrennt");
  // With no code set, host mode takes the last branch of refreshMain and hides the window, so a
  // status goes only to the log.
  EXPECT_EQ(r.tool.Calls(), 0);
  EXPECT_NE(r.log.Text().find("status: Verbunden"), std::string::npos);
  // An access number is shown, with "Schließen", and clicking it changes nothing.
  r.tool.Answer("Schließen|false\n", 0, 0);
  r.ui->ShowCode("123456789", base::WallTime{});
  ASSERT_TRUE(r.tool.WaitCalls(1));
  auto a = r.tool.Argv(0);
  // From index 3 the arguments are the text, the title, a button name, the give-up seconds and
  // then the list of buttons. The "0" is the limit showMain passes for a window that stays until
  // it is closed.
  EXPECT_EQ(V(a.begin() + 3, a.end()),
            (V{codeText("123456789", {}), "Zugriffsnummer", "Schließen", "0", "Schließen"}));
  EXPECT_TRUE(r.tool.WaitGone(0));
  // mainDone returns early outside quick support, so the click neither runs the exit callback nor
  // quits.
  EXPECT_EQ(r.exits.load(), 0);
  // Cleared: the window goes.
  r.tool.Hold(1);
  r.ui->ShowCode("987654321", base::WallTime{});
  ASSERT_TRUE(r.tool.WaitCalls(2));
  // The second dialog is held open, so it can only go because the empty code makes refreshMain
  // hide it.
  r.ui->ShowCode("", base::WallTime{});
  EXPECT_TRUE(r.tool.WaitGone(1));
}

TEST(MacUI, QuickSupportStatusUntilACodeReplacesIt) {
  uiRig r("quicksupport");
  r.tool.Hold();
  r.ui->ShowStatus("Verbinde mit ws://127.0.0.1");
  ASSERT_TRUE(r.tool.WaitCalls(1));
  auto a = r.tool.Argv(0);
  EXPECT_EQ(V(a.begin() + 3, a.end()),
            (V{"Verbinde mit ws://127.0.0.1", "Quillowmar QuickSupport", "Beenden", "0", "Beenden"}));
  EXPECT_NE(a[1].find("with icon note"), std::string::npos);
  r.ui->ShowStatus("Verbinde mit ws://127.0.0.1");  // the same window stays
  r.ui->ShowCode("123456789", localTime(14, 5));
  ASSERT_TRUE(r.tool.WaitCalls(2));
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_EQ(r.tool.Argv(1)[4], "Zugriffsnummer");
  EXPECT_EQ(r.tool.Argv(1)[3], codeText("123456789", localTime(14, 5)));
  // One call for the status and one for the code: the repeated status opened no window of its own.
  EXPECT_EQ(r.tool.Calls(), 2);
}

TEST(MacUI, BeendenExitsOnceAndStopsTheLoop) {
  uiRig r("quicksupport");
  r.tool.Hold();
  std::atomic<bool> returned{false};
  std::thread mainThread([&] {
    r.world.BecomeMainThread();
    EXPECT_TRUE(r.ui->Run().has_value());
    returned = true;
  });
  // A failed ASSERT returns from the test early, and destroying a std::thread that is still
  // joinable would terminate the process. Quit comes first, since join would otherwise wait for a
  // Run that nothing ends.
  auto joined = base::Defer([&] {
    if (!mainThread.joinable()) return;
    r.ui->Quit();
    mainThread.join();
  });
  ASSERT_TRUE(r.world.WaitRunning(true));
  id app = r.world.Application();
  EXPECT_EQ(std::get<int64_t>(*r.world.Prop(app, "activationPolicy")), 1);
  r.ui->ShowStatus("Verbunden");
  ASSERT_TRUE(r.tool.WaitCalls(1));
  r.tool.Answer("Beenden|false\n", 0, 0);
  r.tool.Release(0);
  // Returns only if the click went all the way: mainDone calls the exit callback, then Quit, whose
  // stopStep ends the event loop on this thread.
  mainThread.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(r.exits.load(), 1);
  auto events = r.world.PostedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(*r.world.Prop(events[0], "type")), 15u);
  EXPECT_EQ(std::get<cgPoint>(*r.world.Prop(events[0], "location")), (cgPoint{0, 0}));
  for (const char* k : {"modifierFlags"}) EXPECT_EQ(std::get<uint64_t>(*r.world.Prop(events[0], k)), 0u);
  for (const char* k : {"windowNumber", "data1", "data2"}) {
    EXPECT_EQ(std::get<int64_t>(*r.world.Prop(events[0], k)), 0) << k;
  }
  EXPECT_EQ(std::get<int16_t>(*r.world.Prop(events[0], "subtype")), 0);
  EXPECT_EQ(std::get<double>(*r.world.Prop(events[0], "timestamp")), 0.0);
  EXPECT_EQ(std::get<objcBool>(*r.world.Prop(app, "stopped")), 1);
  // A second Quit does nothing; Run after Quit returns at once.
  r.ui->Quit();
  // call_once guards the body of Quit, so the second call hands no further work to the main
  // thread.
  EXPECT_EQ(r.world.PendingPerforms(), 0u);
  EXPECT_EQ(r.world.PostedEvents().size(), 1u);
  EXPECT_TRUE(r.ui->Run().has_value());
  EXPECT_EQ(r.exits.load(), 1);
}

// "Beenden" completes on the dialog's waiter: the interface is destroyed by
// whoever drops it last, never by the waiter.
TEST(MacUI, DroppedDuringBeendenIsDestroyedByItsHolder) {
  uiRig r("quicksupport");
  testsupport::expectDroppedByHolder(r.ui, [&] {
    r.tool.Answer("Beenden|false\n", 0);
    r.ui->ShowStatus("Verbunden");
  });
}

// Without the controller no event loop could be ended: Run waits for Quit
// without one, and Quit ends it.
TEST(MacUI, QuitEndsRunWhenTheControllerCouldNotBeRegistered) {
  uiRig r("quicksupport");
  r.world.FailClassRegistration(true);
  std::atomic<bool> returned{false};
  std::thread mainThread([&] {
    EXPECT_TRUE(r.ui->Run().has_value());
    returned = true;
  });
  // Run logs this just before it waits, so seeing it proves that the branch without an event loop
  // was taken.
  ASSERT_TRUE(r.log.Wait("ui: objc_allocateClassPair QuillowmarUIController failed"));
  EXPECT_FALSE(returned);
  EXPECT_FALSE(r.world.Running());
  // Quit sets done while holding runMu, so the wake-up is not lost even if Run has logged but not
  // yet begun to wait.
  r.ui->Quit();
  mainThread.join();
  EXPECT_TRUE(returned);
}

TEST(MacUI, QuitHidesTheWindowBeforeRun) {
  uiRig r("quicksupport");
  r.tool.Hold();
  r.ui->ShowStatus("Verbunden");
  ASSERT_TRUE(r.tool.WaitCalls(1));
  r.ui->Quit();
  EXPECT_TRUE(r.tool.WaitGone(0));
  EXPECT_TRUE(r.ui->Run().has_value());  // returns at once
  EXPECT_EQ(r.exits.load(), 0);
  // Changes after Quit open no window that could outlive the program.
  r.ui->ShowStatus("Getrennt");
  r.ui->ShowCode("123456789", base::WallTime{});
  r.world.FailPanels(true);
  // Panels now fail, so this also checks that no dialog opens in place of the banner after Quit.
  r.ui->SessionStarted("A", "Anna", [] {});
  r.world.RunPending();
  EXPECT_FALSE(r.tool.WaitCalls(2, 200ms));
}

TEST(MacUI, ConsentAnswers) {
  uiRig r("quicksupport");
  struct Case {
    std::string out;
    int rc;
    bool want;
  };
  // Index of the next dialog: the answer is stored under it before the question, and the arguments
  // are read back under it afterwards.
  int call = 0;
  for (const auto& c : std::vector<Case>{{"Zulassen|false\n", 0, true},
                                          {"Zulassen|true\n", 0, false},  // gave up after 30 s
                                          {"Ablehnen|false\n", 0, false},
                                          {"", 1, false}}) {
    r.tool.Answer(c.out, c.rc, call);
    EXPECT_EQ(r.ui->AskConsent("Tina", 30s), c.want) << c.out;
    auto a = r.tool.Argv(call++);
    EXPECT_EQ(V(a.begin() + 3, a.end()),
              (V{consentText("Tina"), "Quillowmar Fernwartung", "Ablehnen", "30", "Ablehnen", "Zulassen"}));
    // AppleScript counts from one, so item 4 of argv is a[6] here, the "30" in the list above.
    EXPECT_NE(a[1].find("with icon caution giving up after (item 4 of argv) as integer"), std::string::npos);
  }
  EXPECT_NE(r.log.Text().find("consent dialog: exit status 1"), std::string::npos);
  r.tool.Answer("Zulassen|false\n", 0, call);
  // 1500 ms is rounded up, hence the "2" among the arguments.
  EXPECT_TRUE(r.ui->AskRecording("Tina", 1500ms, nullptr));
  auto a = r.tool.Argv(call);
  EXPECT_EQ(V(a.begin() + 3, a.end()), (V{recordingText("Tina"), "Quillowmar – Datenschutzhinweis zur Aufzeichnung",
                                          "Ablehnen", "2", "Ablehnen", "Zulassen"}));
}

// A limit of zero or less is refused without starting a dialog.
TEST(MacUI, ZeroLimitAnswersAtOnce) {
  uiRig r("quicksupport");
  EXPECT_FALSE(r.ui->AskConsent("Tina", 0s));
  EXPECT_FALSE(r.ui->AskRecording("Tina", -1s, nullptr));
  EXPECT_EQ(r.tool.Calls(), 0);
}

TEST(MacUI, DialogKilledAfterItsDeadline) {
  macUIOptions o;
  o.killGrace = 200ms;
  uiRig r("quicksupport", o);
  r.tool.Hold();
  // The held dialog never answers, so it is killed about 500 ms after the start: the 300 ms limit
  // plus the 200 ms grace.
  EXPECT_FALSE(r.ui->AskConsent("Tina", 300ms));
  EXPECT_TRUE(r.tool.WaitGone(0));
  auto a = r.tool.Argv(0);
  ASSERT_GE(a.size(), 7u);
  EXPECT_EQ(a[6], "1");  // 300 ms give up after one second
  EXPECT_NE(r.log.Text().find("consent dialog: signal: killed"), std::string::npos) << r.log.Text();
}

TEST(MacUI, LateAnswerIsRefused) {
  auto clock = std::make_shared<base::ManualClock>();
  macUIOptions o;
  o.clock = clock;
  uiRig r("quicksupport", o);
  r.tool.Hold();
  r.tool.Answer("Zulassen|false\n", 0, 0);
  // AskConsent blocks its caller, so a second thread moves the clock and releases the answer. At
  // 30.001 s the limit has passed, but the kill is not due until 32 s with the default grace, so
  // the "Zulassen" does arrive and is refused for being late.
  std::thread answer([&] {
    ASSERT_TRUE(r.tool.WaitCalls(1));
    clock->Advance(30s + 1ms);  // past the deadline, before the kill
    r.tool.Release(0);
  });
  EXPECT_FALSE(r.ui->AskConsent("Tina", 30s));
  answer.join();
}

TEST(MacUI, SessionOrder) {
  uiRig r("quicksupport");
  r.ui->SessionStarted("A", "Anna", [] {});
  r.ui->SessionStarted("B", "Ben", [] {});
  r.ui->SessionStarted("A", "Anna K.", [] {});  // a repeated start keeps its place
  EXPECT_EQ(r.ui->Order(), (V{"A", "B"}));
  r.ui->SessionEnded("A");
  EXPECT_EQ(r.ui->Order(), V{"B"});
  // Ending an unknown session leaves the list as it was.
  r.ui->SessionEnded("X");
  EXPECT_EQ(r.ui->Order(), V{"B"});
}

}  // namespace
}  // namespace quillowmar::platform::mac
