// Scripted dialogs: every question and notice is a standard dialog shown by
// a dialog tool in a child process (osascript on the Mac, zenity on a Linux
// desktop). Scripts and option names are fixed; every text the user sees
// travels as an argument of its own, so no text can change what the tool
// runs. The answer comes back on the tool's standard output (and, for
// zenity, its exit status).
//
// The four free functions block their task until the dialog ends. A
// shownDialog keeps one replaceable dialog open; its generation makes the
// waiter of a replaced or hidden dialog drop its result, so a completion
// runs only for the dialog that is still current, on the waiter's task.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/result.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::base {
struct ProcessResult;
}

namespace quillowmar::platform {

// dialog is one dialog with buttons.
struct dialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttonLabels;  // left to right
  std::string defaultButton;              // empty: the last label
  std::string icon;                       // "stop", "caution"; anything else is "note"
  int giveUpAfter = 0;                    // seconds; 0 or less: never

  // args is the argument list for osascript.
  std::vector<std::string> args() const;
};

// dialogText turns every control character (C0, DEL, C1) except the
// newline into a space. Titles, messages and prompts pass through it.
std::string dialogText(std::string_view s);

struct dialogResult {
  std::string button;
  bool gaveUp = false;
};

// parseDialogResult splits the tool's "label|gave-up" output at its last bar.
dialogResult parseDialogResult(std::string_view output);

// ErrCancelled is "abgebrochen": the user cancelled a PromptSecret or Choose.
base::Error ErrCancelled();

// dialogTool is how dialogs are shown: the program, its arguments for a
// dialog, and how a finished run becomes the clicked button.
struct dialogTool {
  std::string program;
  std::function<std::vector<std::string>(const dialog&)> args;
  // result is the button of a run that ended; an error when the run failed.
  std::function<base::Result<dialogResult>(const base::ProcessResult&, const dialog&)> result;
};

// osascriptTool shows dialogs through osascript and the script of args.
dialogTool osascriptTool();

// runDialog shows the dialog and waits for it, at most until ctx ends (the
// tool's process group is killed then).
base::Result<dialogResult> runDialog(const base::Ctx& ctx, const dialogTool& tool, const dialog& d);

// giveUpSeconds is a question's limit rounded up to whole seconds.
int giveUpSeconds(base::Duration limit);

// askQuestion shows a question that gives up after limit (rounded up to
// seconds) and is killed killGrace after it; true only for "Zulassen"
// clicked in time. A limit of zero or less answers false at once; a failed
// run is logged as "consent dialog: %v". A parent context, when given, ends
// the question early (its end kills the dialog; the answer is false); so
// does `until`, a context of another clock (a session's), when given.
bool askQuestion(const std::shared_ptr<base::Clock>& clock, const dialogTool& tool, base::Duration killGrace,
                 base::Duration limit, dialog d, base::Logger& log, const base::Ctx& parent = nullptr,
                 const base::Ctx& until = nullptr);

// The consent and the recording question: "Ablehnen" or "Zulassen", refused
// when nobody answers.
dialog consentQuestion(std::string text);
dialog recordingQuestion(std::string text);

// The free functions for the management menu and the installation.
void Message(const std::string& title, const std::string& text, const std::string& icon);
bool Confirm(const std::string& title, const std::string& text, const std::string& confirm,
             const std::string& cancel);
base::Result<std::string> PromptSecret(const std::string& title, const std::string& prompt);
base::Result<std::string> Choose(const std::string& title, const std::string& prompt,
                                 const std::vector<std::string>& items);

// The fixed scripts of PromptSecret and Choose.
extern const char* const kPromptSecretScript;
extern const char* const kChooseScript;

// shownDialog is one dialog that may be replaced while it is visible.
class shownDialog {
 public:
  using completion = std::function<void(const std::string& button)>;

  explicit shownDialog(dialogTool tool = osascriptTool());
  // The destructor hides the dialog and waits for its waiters.
  ~shownDialog();
  shownDialog(const shownDialog&) = delete;
  shownDialog& operator=(const shownDialog&) = delete;

  // show does nothing while a dialog with the same title and message is
  // visible; otherwise it replaces the visible one. done runs with the
  // clicked button on the waiter's task, only if this dialog is still the
  // current one when it ends.
  void show(const base::LoggerPtr& log, completion done, const std::string& title, const std::string& message,
            std::vector<std::string> labels, std::string defaultButton, std::string icon, int giveUpAfter);
  void hide();
  // close hides the dialog and waits for its waiters: once it returns no
  // completion runs any more. An owner whose completions use it calls this
  // before anything of its own goes.
  void close();

  // Visible reports whether a dialog process is recorded (tests).
  bool Visible();

 private:
  void stopLocked();
  void wait(uint64_t gen, base::Ctx ctx, dialog d, base::LoggerPtr log, completion done);

  const dialogTool tool_;
  std::mutex mu;            // guards cmd, gen and text
  base::CancelFunc cmd;     // kills the visible dialog's process; empty when none
  uint64_t gen = 0;         // raised whenever a dialog is started or stopped
  std::string text;         // title, NUL, message of the visible dialog; empty when none
  base::TaskGroup waiters;  // one per started dialog
};

}  // namespace quillowmar::platform
