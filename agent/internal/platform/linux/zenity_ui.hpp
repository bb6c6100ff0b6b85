// The interface for a Linux desktop: the same windows and questions as on
// the Mac, shown as zenity dialogs in child processes (fixed options, every
// text an argument of its own). The status window shows the status (quick
// support) or the access number, one replaceable dialog lists the connected
// technicians with a button that disconnects them all, and each consent
// question is a dialog of its own that gives up at its limit.
//
// NewUI chooses it (ChooseUI) when the agent has no controlling terminal,
// an X display answers and zenity is installed, or when QM_UI=zenity asks
// for it; on a terminal, or with QM_UI=terminal, the terminal interface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/platform/dialogs/dialog.hpp"
#include "agent/internal/platform/dialogs/zenity.hpp"
#include "agent/internal/platform/technicians.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::platform {

// The texts of the desktop's windows.
std::string DesktopConsentText(const std::string& technician);
std::string DesktopRecordingText(const std::string& technician);
std::string DesktopCodeText(const std::string& code, base::WallTime expires);
std::string DesktopBannerText(const std::vector<std::string>& names);

struct ZenityUIOptions {
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
  base::Duration killGrace = base::seconds(2);  // a question's dialog is killed this long after its limit
  dialogTool tool = zenityTool();
  bool handleSignals = true;  // SIGINT/SIGTERM during Run end the program as the exit button does
};

class ZenityUI : public UI {
 public:
  ZenityUI(std::string mode, base::LoggerPtr log, ZenityUIOptions opts = {});
  ~ZenityUI() override;
  ZenityUI(const ZenityUI&) = delete;
  ZenityUI& operator=(const ZenityUI&) = delete;

  bool AskConsent(const std::string& technician, base::Duration limit) override;
  bool AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) override;
  void OnExit(std::function<void()> fn) override;
  void Quit() override;
  base::Status Run() override;
  void SessionEnded(const std::string& sessionID) override;
  void SessionStarted(const std::string& sessionID, const std::string& technician,
                      std::function<void()> disconnect) override;
  void ShowCode(const std::string& code, base::WallTime expires) override;
  void ShowStatus(const std::string& text) override;

  // disconnectAll starts every session's disconnect on a task of its own.
  void disconnectAll();

 private:
  void refreshMain();
  void refreshBanner();
  void exitClicked();
  bool ask(base::Duration limit, dialog d, const base::Ctx& until = nullptr);

  const std::string mode_;
  const base::LoggerPtr log_;
  const ZenityUIOptions opts_;

  const int quitFd_;  // eventfd, readable once Quit has acted
  // Ended by Quit: an open question goes with the interface instead of
  // holding the agent's end until its limit.
  base::Ctx quitCtx_;
  base::CancelFunc quitQuestions_;

  std::mutex mu_;  // guards the fields below
  bool quit_ = false;
  std::function<void()> onExit_;
  std::string code_;
  base::WallTime expires_{};
  std::string status_;
  technicians sessions_;

  shownDialog main_;
  shownDialog banner_;
  base::TaskGroup disconnects_;
};

// ZenityAvailable reports whether zenity is on PATH.
bool ZenityAvailable();

// HasControllingTerminal reports whether the process has a controlling
// terminal (/dev/tty opens).
bool HasControllingTerminal();

// UIKind is an interface NewUI can make.
enum class UIKind { kTerminal, kZenity };

struct UIChoiceInput {
  std::string forced;                  // QM_UI: "terminal", "zenity", or "" to choose
  bool hasTerminal = false;            // HasControllingTerminal()
  std::function<bool()> desktopReady;  // zenity installed and an X display answers (asked only when needed)
};

struct UIChoice {
  UIKind kind = UIKind::kTerminal;
  std::string note;  // a log line about the choice, "" when there is nothing to say
};

// ChooseUI: QM_UI=terminal gives the terminal; QM_UI=zenity gives zenity
// when the desktop is ready, else the terminal with a note. Otherwise (also
// for an unknown QM_UI, with a note) the terminal when there is one, else
// zenity when the desktop is ready, else the terminal with a note that
// every question counts as refused.
UIChoice ChooseUI(const UIChoiceInput& in);

}  // namespace quillowmar::platform
