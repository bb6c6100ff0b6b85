/*
 * Keeps the state behind a set of zenity dialogs and decides when each one opens, changes or goes.
 * A setter stores its value under mu_; a refresh then copies the fields out, releases the lock and
 * shows or hides the status window or the banner. Questions instead block their caller until
 * askQuestion returns. Quit sets quit_, which stops later refreshes, then ends open questions,
 * hides both windows and wakes Run through quitFd_. ChooseUI stands apart from this and only
 * weighs its inputs to pick an interface.
 */
#include "agent/internal/platform/linux/zenity_ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <tuple>

#include "agent/internal/platform/dialogs/zenity.hpp"
#include "agent/internal/platform/linux/terminal_ui.hpp"
#include "agent/internal/platform/linux/quit_loop.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::platform {

std::string DesktopConsentText(const std::string& technician) {
  return technician +
         " möchte sich mit diesem Computer verbinden und ihn fernsteuern.\n\nNur zulassen, wenn Sie die Verbindung "
         "selbst angefordert haben.";
}

std::string DesktopRecordingText(const std::string& technician) {
  return RecordingNotice(technician) + "\n\nAufzeichnung zulassen?";
}

// A default-constructed expires means that no end is known, and the line about validity is left
// out.
std::string DesktopCodeText(const std::string& code, base::WallTime expires) {
  std::string text = "Ihre Nummer:\n\n" + FormatCode(code) + "\n\nNennen Sie diese Nummer Ihrem Techniker.";
  if (expires != base::WallTime{}) {
    std::time_t t = std::chrono::system_clock::to_time_t(expires);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The time is local and without its seconds: an expiry at 09:05:40 reads "Gültig bis 09:05
    // Uhr."
    text += base::Format("\nGültig bis %02d:%02d Uhr.", tm.tm_hour, tm.tm_min);
  }
  return text;
}

std::string DesktopBannerText(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return base::Format("Fernwartung aktiv\n\n%s steuert diesen Computer.", names[0]);
  std::string joined;
  // The line break goes in front of every name but the first, so Anna and Ben give "Anna\nBen"
  // with nothing trailing.
  for (const auto& n : names) joined += (joined.empty() ? "" : "\n") + n;
  return base::Format("Fernwartung aktiv\n\n%d Techniker steuern diesen Computer:\n%s", names.size(), joined);
}

bool ZenityAvailable() {
  const char* path = ::getenv("PATH");
  // The fixed directories stand in only when PATH is unset; a PATH that is set but empty is passed
  // on as it is.
  return base::LookPath("zenity", path ? path : "/usr/local/bin:/usr/bin:/bin").has_value();
}

bool HasControllingTerminal() {
  // O_NOCTTY keeps the probe from acquiring a terminal, and O_CLOEXEC keeps the descriptor out of
  // a child started in the meantime.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

UIChoice ChooseUI(const UIChoiceInput& in) {
  // Evaluated lazily, so the desktop is not probed when the terminal already decides. A missing
  // desktopReady counts as not ready.
  const auto ready = [&] { return in.desktopReady && in.desktopReady(); };
  if (in.forced == "terminal") return {UIKind::kTerminal, ""};
  if (in.forced == "zenity") {
    if (ready()) return {UIKind::kZenity, ""};
    return {UIKind::kTerminal, "zenity UI: no X display or no zenity, using the terminal"};
  }
  std::string note;
  // An unknown value does not end the choice: the note is carried along and joined with "; " to
  // whatever the later steps have to say.
  if (!in.forced.empty()) note = base::Format("QM_UI=%q is neither terminal nor zenity; choosing by the terminal", in.forced);
  if (in.hasTerminal) return {UIKind::kTerminal, note};
  if (ready()) {
    return {UIKind::kZenity, note.empty() ? "no terminal: using zenity dialogs" : note + "; no terminal: using zenity dialogs"};
  }
  std::string none = "no terminal and no X display with zenity: every question counts as refused";
  return {UIKind::kTerminal, note.empty() ? none : note + "; " + none};
}

// A failed eventfd leaves quitFd_ at -1 and is reported by Run, so the dialogs can still be used
// without it. A null logger is replaced by a discarding one because log_ is dereferenced without a
// check. opts_ must stay declared before main_ and banner_, which are built from opts_.tool.
ZenityUI::ZenityUI(std::string mode, base::LoggerPtr log, ZenityUIOptions opts)
    : mode_(std::move(mode)),
      log_(log ? std::move(log) : base::Logger::Discard()),
      opts_(std::move(opts)),
      quitFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      main_(opts_.tool),
      banner_(opts_.tool) {
  std::tie(quitCtx_, quitQuestions_) = base::WithCancel(base::Background(opts_.clock));
}

// The dialogs' completions use this object, so their waiters end before
// anything of it goes; once quit_ is set no dialog opens again meanwhile.
ZenityUI::~ZenityUI() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  quitQuestions_();
  main_.close();
  banner_.close();
  // Comes after banner_.close(), because the banner's button is what starts these tasks; waiting
  // first could miss one added by a late click.
  disconnects_.Wait();
  if (quitFd_ >= 0) ::close(quitFd_);
}

void ZenityUI::OnExit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onExit_ = std::move(fn);
}

// Only the first call acts. It does not run the OnExit callback; that belongs to exitClicked.
void ZenityUI::Quit() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
  }
  quitQuestions_();
  main_.hide();
  banner_.hide();
  if (quitFd_ >= 0) {
    uint64_t one = 1;
    // The counter stays above zero until it is read, so a Quit that lands between Run's check of
    // quit_ and its wait is not lost.
    [[maybe_unused]] ssize_t n = ::write(quitFd_, &one, sizeof one);
  }
}

base::Status ZenityUI::Run() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return base::Ok();
  }
  if (quitFd_ < 0) return base::Fail(base::Error("zenity UI: no event descriptor"));
  // A signal takes the path of the exit button: exitClicked runs the callback, then Quit makes
  // quitFd_ readable, which ends this wait.
  return runUntilQuit(quitFd_, opts_.handleSignals ? quitSignals::kIfFree : quitSignals::kIgnore, [this](int sig) {
    log_->Printf("signal: %s", base::SignalName(sig));
    exitClicked();
  });
}

void ZenityUI::exitClicked() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    // Copied so that the callback runs without mu_; it may call back into this object, and mu_ is
    // not recursive.
    fn = onExit_;
  }
  if (fn) fn();
  Quit();
}

void ZenityUI::ShowStatus(const std::string& text) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    // Decides only about the log line. The refresh runs for a repeated text too, so a window the
    // user has closed can come back.
    changed = text != status_;
    status_ = text;
  }
  if (changed) log_->Printf("status: %s", text);
  refreshMain();
}

void ZenityUI::ShowCode(const std::string& code, base::WallTime expires) {
  {
    std::lock_guard lk(mu_);
    code_ = code;
    expires_ = expires;
  }
  refreshMain();
}

// The access number takes precedence over the status. An empty number brings the status back in
// "quicksupport" mode and hides the window in other modes, which never show a status.
void ZenityUI::refreshMain() {
  std::string code, status;
  base::WallTime expires;
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    code = code_;
    expires = expires_;
    status = status_;
  }
  std::string title, text;
  if (!code.empty()) {
    title = "Zugriffsnummer";
    text = DesktopCodeText(code, expires);
  } else if (mode_ == "quicksupport" && !status.empty()) {
    title = "Quillowmar QuickSupport";
    text = status;
  } else {
    main_.hide();
    return;
  }
  const std::string b = mode_ == "quicksupport" ? "Beenden" : "Schließen";
  main_.show(
      log_,
      [this](const std::string&) {
        // In other modes the button merely closes the window and the agent goes on.
        if (mode_ == "quicksupport") exitClicked();
      },
      title, text, {b}, b, "note", 0);
}

bool ZenityUI::AskConsent(const std::string& technician, base::Duration limit) {
  return ask(limit, consentQuestion(DesktopConsentText(technician)));
}

bool ZenityUI::AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) {
  return ask(limit, recordingQuestion(DesktopRecordingText(technician)), until);
}

// ask shows the question until it is answered, its limit, Quit or the end of
// `until` (when given), whichever comes first.
bool ZenityUI::ask(base::Duration limit, dialog d, const base::Ctx& until) {
  return askQuestion(opts_.clock, opts_.tool, opts_.killGrace, limit, std::move(d), *log_, quitCtx_, until);
}

void ZenityUI::SessionStarted(const std::string& sessionID, const std::string& technician,
                              std::function<void()> disconnect) {
  {
    std::lock_guard lk(mu_);
    // The lock ends before refreshBanner, which takes mu_ itself.
    sessions_.Started(sessionID, technician, std::move(disconnect));
  }
  refreshBanner();
}

void ZenityUI::SessionEnded(const std::string& sessionID) {
  {
    std::lock_guard lk(mu_);
    sessions_.Ended(sessionID);
  }
  refreshBanner();
}

// refreshBanner shows the connected technicians; the dialog is replaced
// whenever the list changes.
void ZenityUI::refreshBanner() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    names = sessions_.Names();
  }
  if (names.empty()) {
    banner_.hide();
    return;
  }
  const std::string b = names.size() == 1 ? "Trennen" : "Alle trennen";
  banner_.show(
      log_, [this](const std::string&) { disconnectAll(); },
      "Quillowmar", DesktopBannerText(names), {b}, b, "caution", 0);
}

void ZenityUI::disconnectAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    // The sessions stay listed until SessionEnded arrives for them. Copying the functions lets
    // them run without mu_, which SessionEnded needs, and separate tasks keep a slow one from
    // delaying the others.
    fns = sessions_.Disconnects();
  }
  for (auto& fn : fns) disconnects_.Go("disconnect", std::move(fn));
}

}  // namespace quillowmar::platform
