/*
 * Checks the exact arguments the dialog code hands to its tools, how a tool's output and exit
 * status become an answer, and which completions of a replaceable dialog run. Tests that start a
 * process mostly put a StandIn first on PATH, so the lookup by name finds its script. Calls are
 * numbered from 0 for the life of one StandIn, and an answer or hold must be in place before that
 * call reads it. Completions arrive on the waiter's task, so the ShownDialog tests gather them in
 * clicks and poll instead of reading once.
 */
#include "agent/internal/platform/dialogs/dialog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/internal/platform/dialogs/standin.hpp"
#include "agent/internal/platform/dialogs/zenity.hpp"
#include "internal/base/process.hpp"
#include "internal/testsupport/captured_log.hpp"

namespace quillowmar::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using V = std::vector<std::string>;

// The front shared by both script variants. In args() the entries "-e", script and "--" come
// first, so argv item n of the script is a[n + 2]: text a[3], title a[4], default a[5], give-up
// seconds a[6], labels from a[7].
constexpr const char* kHead =
    "on run argv\n\tset theButtons to items 5 thru -1 of argv\n\ttell current application to activate\n"
    "\tset r to display dialog (item 1 of argv) with title (item 2 of argv) buttons theButtons default button "
    "(item 3 of argv) with icon ";

// Without a limit the script returns a literal "false", so the output keeps its "label|gave-up"
// shape. The "0" is still passed, because the labels must start at item 5 in both variants.
TEST(DialogArgs, ScriptWithAndWithoutGiveUp) {
  dialog never{"Titel", "Text", {"Ablehnen", "Zulassen"}, "Ablehnen", "caution", 0};
  EXPECT_EQ(never.args(),
            (V{"-e",
               std::string(kHead) + "caution\n\treturn (button returned of r) & \"|\" & \"false\"\nend run", "--",
               "Text", "Titel", "Ablehnen", "0", "Ablehnen", "Zulassen"}));
  dialog after = never;
  after.giveUpAfter = 30;
  EXPECT_EQ(after.args(),
            (V{"-e",
               std::string(kHead) +
                   "caution giving up after (item 4 of argv) as integer\n\treturn (button returned of r) & \"|\" & "
                   "(gave up of r as text)\nend run",
               "--", "Text", "Titel", "Ablehnen", "30", "Ablehnen", "Zulassen"}));
}

TEST(DialogArgs, IconDefaultAndCleaning) {
  struct Case {
    std::string icon, def, wantIcon, wantDefault;
  };
  for (const auto& c : std::vector<Case>{{"warning", "", "note", "B"},
                                          {"stop", "A", "stop", "A"},
                                          {"caution", "", "caution", "B"},
                                          {"", "", "note", "B"}}) {
    dialog d{"T", "m", {"A", "B"}, c.def, c.icon, 0};
    auto a = d.args();
    // With no give-up the icon word ends its line, so the newline in the searched text makes the
    // whole word match, not just its beginning.
    EXPECT_NE(a[1].find("with icon " + c.wantIcon + "\n"), std::string::npos) << c.icon;
    EXPECT_EQ(a[5], c.wantDefault) << c.icon;
  }
  // The literal is split before "e" because "e" is a hex digit and would extend the \x85 escape.
  // C2 85 is the single character U+0085, so its two bytes become one space.
  dialog d{"Ti\ttel\x7f", "a\tb\rc\nd\xc2\x85" "e", {"x\ty"}, "", "note", 0};
  auto a = d.args();
  EXPECT_EQ(a[3], "a b c\nd e");
  EXPECT_EQ(a[4], "Ti tel ");
  EXPECT_EQ(a[7], "x\ty");  // labels are not cleaned
  // The script picks the default button by its label, so the default has to stay byte for byte
  // equal to the uncleaned label.
  EXPECT_EQ(a[5], "x\ty");
  // These characters contain UTF-8 bytes in the range 80 to 9F („ is E2 80 9E), so cleaning has to
  // work on decoded characters; replacing single bytes would break them.
  EXPECT_EQ(dialogText("ä „“ – …"), "ä „“ – …");
}

// Both dialogs share icon and limit, which do shape the script, so a difference could come only
// from their texts.
TEST(DialogArgs, NoTextReachesTheScript) {
  dialog d{"\" & do shell script \"x", "end run\n\"", {"\"", "} & {"}, "", "note", 5};
  auto a = d.args();
  dialog plain{"T", "M", {"A", "B"}, "", "note", 5};
  EXPECT_EQ(a[1], plain.args()[1]);
}

TEST(ParseDialogResult, Cases) {
  struct Case {
    std::string in, button;
    bool gaveUp;
  };
  // In "a|b|true" the last bar splits, which leaves the label "a|b". Blanks and line ends around
  // both parts go, only a lower-case "true" counts as given up, and output without a bar yields no
  // button at all.
  for (const auto& c : std::vector<Case>{{"OK|false\n", "OK", false},
                                          {"a|b|true", "a|b", true},
                                          {"", "", false},
                                          {"  Zulassen|true \r\n", "Zulassen", true},
                                          {"Zulassen|True", "Zulassen", false},
                                          {"kein Strich", "", false},
                                          {"|true", "", true}}) {
    auto r = parseDialogResult(c.in);
    EXPECT_EQ(r.button, c.button) << c.in;
    EXPECT_EQ(r.gaveUp, c.gaveUp) << c.in;
  }
}

TEST(Dialogs, ConfirmOrderAndAnswer) {
  StandIn tool("osascript");
  struct Case {
    std::string out;
    int rc;
    bool want;
  };
  int call = 0;
  // Only the confirming label, not given up and with exit status 0, is a yes. The third case
  // prints that label but gave up, so it counts as a no.
  for (const auto& c : std::vector<Case>{{"Widerrufen|false\n", 0, true},
                                          {"Abbrechen|false\n", 0, false},
                                          {"Widerrufen|true\n", 0, false},
                                          {"", 1, false}}) {
    // Confirm blocks until the script exits, so the answer for this call number is written first.
    tool.Answer(c.out, c.rc, call);
    EXPECT_EQ(Confirm("Zugang", "Wirklich?", "Widerrufen", "Abbrechen"), c.want) << c.out;
    auto a = tool.Argv(call++);
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[5], "Widerrufen");  // default
    // The cancel label goes left and the confirm label right, the reverse of Confirm's parameter
    // order.
    EXPECT_EQ(V(a.begin() + 7, a.end()), (V{"Abbrechen", "Widerrufen"}));
    EXPECT_NE(a[1].find("with icon note"), std::string::npos);
  }
}

TEST(Dialogs, MessageOneOkButton) {
  StandIn tool("osascript");
  // The run fails with status 1, and Message still returns normally, since it has no result to
  // report that in.
  tool.Answer("", 1);
  Message("Hinweis", "Fertig.", "stop");
  auto a = tool.Argv(0);
  EXPECT_EQ(V(a.begin() + 3, a.end()), (V{"Fertig.", "Hinweis", "OK", "0", "OK"}));
  EXPECT_NE(a[1].find("with icon stop"), std::string::npos);
}

TEST(Dialogs, PromptSecretKeepsTrailingSpaces) {
  StandIn tool("osascript");
  // Only the line ends are stripped. Trimming all white space would change a secret that ends in
  // blanks.
  tool.Answer("geheim  \r\n\n", 0, 0);
  auto got = PromptSecret("Passwort", "Bitte\teingeben");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "geheim  ");
  EXPECT_EQ(tool.Argv(0), (V{"-e", kPromptSecretScript, "--", "Bitte eingeben", "Passwort"}));
  EXPECT_EQ(std::string(kPromptSecretScript),
            "on run argv\n\ttell current application to activate\n\tset r to display dialog (item 1 of argv) with "
            "title (item 2 of argv) default answer \"\" with hidden answer buttons {\"Abbrechen\", \"OK\"} default "
            "button \"OK\" cancel button \"Abbrechen\"\n\treturn text returned of r\nend run");
  // The text goes to standard output here, so the exit status has to decide; otherwise the tool's
  // complaint would be returned as the secret.
  tool.Answer("execution error: User canceled. (-128)", 1, 1);
  auto cancelled = PromptSecret("Passwort", "Bitte");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "abgebrochen");
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrorKind::kAborted));
}

TEST(Dialogs, ChooseItemsAndCancel) {
  StandIn tool("osascript");
  tool.Answer("Mandant B\n", 0, 0);
  auto got = Choose("Mandant", "Welcher?", {"Mandant A", "Mandant B", " roh\t"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Mandant B");
  EXPECT_EQ(tool.Argv(0), (V{"-e", kChooseScript, "--", "Welcher?", "Mandant", "Mandant A", "Mandant B", " roh\t"}));
  EXPECT_EQ(std::string(kChooseScript),
            "on run argv\n\ttell current application to activate\n\tset r to choose from list (items 3 thru -1 of "
            "argv) with title (item 2 of argv) with prompt (item 1 of argv) OK button name \"Auswählen\" cancel "
            "button name \"Schließen\"\n\tif r is false then return \"\"\n\treturn item 1 of r\nend run");
  // The script turns a closed list into an empty string and exits with 0, so blank output, not the
  // status, is what marks the cancel.
  tool.Answer("\n", 0, 1);  // "Schließen"
  auto closed = Choose("Mandant", "Welcher?", {"A"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "abgebrochen");
  tool.Answer("", 1, 2);
  EXPECT_FALSE(Choose("Mandant", "Welcher?", {"A"}).has_value());
}

TEST(Dialogs, MissingToolCancels) {
  testsupport::TempDir empty;
  // The only directory on PATH is empty, so no tool is found. The questions then answer as if
  // refused or cancelled.
  testsupport::ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(Confirm("T", "M", "Ja", "Nein"));
  EXPECT_TRUE(base::Is(PromptSecret("T", "P").error(), base::ErrorKind::kAborted));
  EXPECT_TRUE(base::Is(Choose("T", "P", {"a"}).error(), base::ErrorKind::kAborted));
  testsupport::CapturedLog log;
  shownDialog d;
  d.show(log.log, nullptr, "T", "M", {"OK"}, "", "note", 0);
  // Visible and the log are read without polling, so the failed lookup has to be handled before
  // show returns.
  EXPECT_FALSE(d.Visible());
  EXPECT_NE(log.Text().find("dialog: exec: \"osascript\": executable file not found in $PATH"), std::string::npos);
}

// Gathers clicked buttons from the waiter's task. fn captures this, so a clicks object must
// outlive the dialog using it; the tests declare it first, and so it is destroyed after the
// dialog.
struct clicks {
  std::mutex mu;
  std::vector<std::string> got;
  shownDialog::completion fn() {
    return [this](const std::string& b) {
      std::lock_guard lk(mu);
      got.push_back(b);
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(ShownDialog, SameTextStartsOneProcess) {
  StandIn tool("osascript");
  // The script looks for the hold file right after recording its arguments, so the file must exist
  // before show starts it.
  tool.Hold();
  clicks c;
  testsupport::CapturedLog log;
  {
    shownDialog d;
    d.show(log.log, c.fn(), "Titel", "Nachricht", {"Beenden"}, "Beenden", "note", 0);
    // The script writes its pid before its argv file appears, so after this wait the pid can be
    // read. Without a pid file WaitGone would succeed at once.
    ASSERT_TRUE(tool.WaitCalls(1));
    d.show(log.log, c.fn(), "Titel", "Nachricht", {"Beenden"}, "Beenden", "note", 0);
    std::this_thread::sleep_for(50ms);  // a second process would show by now
    EXPECT_EQ(tool.Calls(), 1);
    EXPECT_TRUE(d.Visible());
    tool.Answer("Beenden|false\n", 0, 0);
    tool.Release(0);
    ASSERT_TRUE(tool.WaitGone(0));
    // The process can be gone before its completion has run, hence the poll, for about 10 s at
    // most (5000 times 2 ms).
    for (int i = 0; i < 5000 && c.Got().empty(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(c.Got(), V{"Beenden"});
    EXPECT_FALSE(d.Visible());
  }
  // Leaving the block destroyed the dialog, which waits for its waiters, so no later log line can
  // be missed.
  EXPECT_EQ(log.Text(), "");
}

TEST(ShownDialog, NewTextReplacesAndOnlyTheCurrentCompletes) {
  StandIn tool("osascript");
  tool.Hold();
  clicks c;
  testsupport::CapturedLog log;
  shownDialog d;
  // This answer is ready but call 0 is killed while held, and its waiter belongs to an older
  // generation, so "Erster" must not reach the completion.
  tool.Answer("Erster|false\n", 0, 0);
  d.show(log.log, c.fn(), "Quillowmar", "A steuert", {"Trennen"}, "", "caution", 0);
  ASSERT_TRUE(tool.WaitCalls(1));
  d.show(log.log, c.fn(), "Quillowmar", "A und B steuern", {"Alle trennen"}, "", "caution", 0);
  ASSERT_TRUE(tool.WaitCalls(2));
  EXPECT_TRUE(tool.WaitGone(0));  // the first was killed
  EXPECT_EQ(tool.Argv(1)[3], "A und B steuern");
  tool.Answer("Alle trennen|false\n", 0, 1);
  tool.Release(1);
  ASSERT_TRUE(tool.WaitGone(1));
  for (int i = 0; i < 5000 && c.Got().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c.Got(), V{"Alle trennen"});
  // The replaced dialog's end is dropped without a word.
  EXPECT_EQ(log.Text(), "");
}

TEST(ShownDialog, HideKillsAndDropsTheResult) {
  StandIn tool("osascript");
  tool.Hold();
  clicks c;
  testsupport::CapturedLog log;
  shownDialog d;
  d.show(log.log, c.fn(), "T", "M", {"OK"}, "", "note", 0);
  ASSERT_TRUE(tool.WaitCalls(1));
  d.hide();
  EXPECT_TRUE(tool.WaitGone(0));
  EXPECT_FALSE(d.Visible());
  // After hiding, the same text shows a dialog again.
  tool.Answer("OK|false", 0, 1);
  // Hiding has to clear the remembered title and message, or this show would take the dialog for
  // one still visible and do nothing.
  d.show(log.log, c.fn(), "T", "M", {"OK"}, "", "note", 0);
  ASSERT_TRUE(tool.WaitCalls(2));
  tool.Release(1);
  for (int i = 0; i < 5000 && c.Got().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c.Got(), V{"OK"});
  EXPECT_EQ(log.Text(), "");
}

TEST(ShownDialog, FailedRunIsLoggedAndShownAgainLater) {
  StandIn tool("osascript");
  tool.Answer("boom", 3);
  clicks c;
  testsupport::CapturedLog log;
  shownDialog d;
  d.show(log.log, c.fn(), "T", "M", {"OK"}, "", "note", 0);
  ASSERT_TRUE(tool.WaitCalls(1));
  for (int i = 0; i < 5000 && d.Visible(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(d.Visible());
  // The log line may come after the dialog stops being visible, so the test waits for it.
  EXPECT_TRUE(log.Wait("dialog: exit status 3"));
  EXPECT_TRUE(c.Got().empty());
  d.show(log.log, c.fn(), "T", "M", {"OK"}, "", "note", 0);
  // The second run's end is not awaited. d is destroyed before log and c, and its destructor waits
  // for the waiter, so both still exist if it uses them.
  EXPECT_TRUE(tool.WaitCalls(2));
}

TEST(RunDialog, DeadlineKillsTheTool) {
  StandIn tool("osascript");
  tool.Hold();
  auto [ctx, stop] = base::WithTimeout(base::Background(), 100ms);
  dialog d{"T", "M", {"Ablehnen", "Zulassen"}, "Ablehnen", "caution", 1};
  auto r = runDialog(ctx, osascriptTool(), d);
  stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::kDeadline)) << r.error().Message();
  EXPECT_TRUE(tool.WaitGone(0));
}

TEST(Zenity, Args) {
  // The text is joined to "--text=", so its leading dashes cannot pass for an option, and
  // "--no-markup" keeps the tags literal. The default is the first label, which is zenity's cancel
  // button, hence "--default-cancel".
  dialog consent{"Quillowmar Fernwartung", "--A\tB <b>x</b>", {"Ablehnen", "Zulassen"}, "Ablehnen", "caution", 30};
  EXPECT_EQ(zenityArgs(consent),
            (V{"--question", "--icon-name=dialog-warning", "--cancel-label=Ablehnen", "--ok-label=Zulassen",
               "--default-cancel", "--no-markup", "--title=Quillowmar Fernwartung", "--text=--A B <b>x</b>",
               "--timeout=30"}));
  dialog status{"Zugriffsnummer", "Ihre Nummer", {"Beenden"}, "Beenden", "note", 0};
  EXPECT_EQ(zenityArgs(status),
            (V{"--info", "--ok-label=Beenden", "--no-markup", "--title=Zugriffsnummer", "--text=Ihre Nummer"}));
  // The first label becomes cancel, the last becomes OK and the one between an extra button. An
  // empty default means the last label, so "--default-cancel" is absent.
  dialog three{"T", "M", {"A", "B", "C"}, "", "stop", 0};
  EXPECT_EQ(zenityArgs(three), (V{"--question", "--icon-name=dialog-error", "--cancel-label=A", "--ok-label=C",
                                  "--extra-button=B", "--no-markup", "--title=T", "--text=M"}));
}

TEST(Zenity, Results) {
  dialog d{"T", "M", {"A", "B", "C"}, "", "note", 5};
  dialog one{"T", "M", {"OK"}, "", "note", 0};
  auto res = [](int rc, std::string out) {
    base::ProcessResult r;
    r.pid = 1;
    r.exit_code = rc;
    r.out = std::move(out);
    // A non-zero exit also sets a failed status, as for a real run, so zenityResult must look at
    // the exit code before it treats the run as failed.
    if (rc != 0) r.status = base::Fail(base::Error("exit status " + std::to_string(rc)));
    return r;
  };
  EXPECT_EQ(zenityResult(res(0, ""), d)->button, "C");
  // Cancel and an extra button both exit with 1; only the printed label tells B from A. Status 5
  // is zenity's timeout.
  EXPECT_EQ(zenityResult(res(1, "B\n"), d)->button, "B");
  EXPECT_EQ(zenityResult(res(1, ""), d)->button, "A");
  EXPECT_TRUE(zenityResult(res(5, ""), d)->gaveUp);
  // A dialog with one label has no cancel button, so status 1 matches no click and becomes an
  // error.
  EXPECT_FALSE(zenityResult(res(1, ""), one).has_value());
  EXPECT_FALSE(zenityResult(res(255, ""), d).has_value());
  base::ProcessResult killed;
  killed.pid = 1;
  killed.signal = SIGKILL;
  killed.status = base::Fail(base::Error("signal: killed"));
  EXPECT_FALSE(zenityResult(killed, d).has_value());

  // No display: GTK says so and zenity exits as if cancelled. That is no answer.
  base::ProcessResult noDisplay = res(1, "");
  // Exit status 1 with empty output would otherwise read as a click on A. The error keeps the text
  // from "cannot open display" on and drops the prefix with process number and time.
  noDisplay.err = "\n(zenity:11418): Gtk-WARNING **: 08:06:23.892: cannot open display: :4242\n";
  auto failed = zenityResult(noDisplay, d);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "zenity did not start: cannot open display: :4242");
  // Other complaints on standard error (GTK's usual messages) leave the answer as it is.
  base::ProcessResult chatty = res(1, "");
  chatty.err = "Gtk-Message: 10:00:00.000: GtkDialog mapped without a transient parent. This is discouraged.\n";
  EXPECT_EQ(zenityResult(chatty, d)->button, "A");
}

TEST(Zenity, ShownDialogThroughTheTool) {
  StandIn tool("zenity");
  // Nothing is printed, so the button name has to come from the dialog's own labels: status 0
  // stands for the last one, "Beenden".
  tool.Answer("", 0);
  clicks c;
  shownDialog d(zenityTool());
  d.show(nullptr, c.fn(), "Zugriffsnummer", "Ihre Nummer", {"Beenden"}, "Beenden", "note", 0);
  ASSERT_TRUE(tool.WaitCalls(1));
  for (int i = 0; i < 5000 && c.Got().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c.Got(), V{"Beenden"});
  EXPECT_EQ(tool.Argv(0)[0], "--info");
}

}  // namespace
}  // namespace quillowmar::platform
