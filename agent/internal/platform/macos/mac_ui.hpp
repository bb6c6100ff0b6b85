// The macOS interface: the connection status and the access number in a
// scripted status window, the consent questions as scripted dialogs, and
// the banner panel while technicians are connected (banner.cpp). It owns
// the main thread: Run runs the application's event loop until Quit.
//
// Every window except the banner is a dialog tool's child process, so each
// operation works from any task and none of them blocks the main thread;
// banner work is handed to the main thread with onMain.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/platform/dialogs/dialog.hpp"
#include "agent/internal/platform/macos/frameworks.hpp"
#include "agent/internal/platform/technicians.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::platform::mac {

// macFormatCode writes a code of exactly nine bytes as three groups of three.
std::string macFormatCode(const std::string& code);
// codeText is the status window's text for an access number (the validity
// line in local 24-hour time unless expires is the zero time).
std::string codeText(const std::string& code, base::WallTime expires);
// recordingNotice is the privacy notice of the recording question.
std::string recordingNotice(const std::string& technician);
// consentText and recordingText are the two questions' messages.
std::string consentText(const std::string& technician);
std::string recordingText(const std::string& technician);
// sessionBannerText is the banner's text for the technicians' names, in
// session start order; empty for none.
std::string sessionBannerText(const std::vector<std::string>& names);

// The banner panel's constants.
inline constexpr cgRect kPanelRect{{0, 0}, {440, 170}};
inline constexpr NSUInteger kPanelStyleMask = 145;  // titled, utility window, non-activating panel
inline constexpr NSUInteger kPanelBacking = 2;      // buffered
inline constexpr NSInteger kPanelLevel = 25;        // status window level
inline constexpr NSUInteger kPanelCollectionBehavior = 257;  // all Spaces, full-screen auxiliary
inline constexpr cgRect kLabelFrame{{20, 62}, {400, 86}};
inline constexpr cgRect kButtonFrame{{150, 14}, {140, 32}};
inline constexpr const char* kPanelTitle = "Quillowmar – Fernwartung aktiv";

struct macUIOptions {
  // The clock of the questions' deadlines.
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
  // A question's dialog is killed this long after its deadline.
  base::Duration killGrace = base::seconds(2);
  // How dialogs are shown.
  dialogTool tool = osascriptTool();
};

class macUI : public UI, public ActiveUI, public std::enable_shared_from_this<macUI> {
 public:
  macUI(const Frameworks& fw, std::string mode, base::LoggerPtr log, macUIOptions opts);
  ~macUI() override;
  macUI(const macUI&) = delete;
  macUI& operator=(const macUI&) = delete;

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
  void disconnectAll() override;

  // Order is the connected sessions in start order (tests).
  std::vector<std::string> Order();
  // The banner panel and its controls (tests; main thread only).
  id Panel() const { return panel; }
  id Label() const { return label; }
  id Button() const { return button; }

 private:
  void refreshMain();
  void showMain(const std::string& title, const std::string& text);
  void mainDone();
  bool askDialog(base::Duration limit, dialog d, const base::Ctx& until = nullptr);
  void refreshBanner();
  void refreshBannerMain();
  base::Status createPanel();
  void stopStep();

  const Frameworks& fw;
  const std::string mode;
  const base::LoggerPtr log;
  const macUIOptions opts;
  std::atomic<bool> done{false};  // closed by Quit
  std::mutex runMu;                // with runCv: Run waiting for Quit without an event loop
  std::condition_variable runCv;

  std::mutex mu;  // guards onExit, code, expires, status, sessions
  std::function<void()> onExit;
  std::once_flag quit;
  std::string code;
  base::WallTime expires{};
  std::string status;
  technicians sessions;

  shownDialog main;
  shownDialog fallback;
  // Main thread only (or under bannerMu when the main thread cannot be
  // reached).
  std::mutex bannerMu;
  id panel = nullptr;
  id label = nullptr;
  id button = nullptr;
  bool panelFailed = false;

  base::TaskGroup disconnects;  // the disconnect callbacks' tasks
};

// newMacUI makes the interface over a loaded binding and records it as the
// one the banner's button reaches.
std::shared_ptr<macUI> newMacUI(const Frameworks& fw, const std::string& mode, base::LoggerPtr log,
                                macUIOptions opts = {});
// NewMacUI is NewUI on macOS: loadFrameworks (its error is returned), then
// newMacUI. The host actions are not kept.
base::Result<std::shared_ptr<UI>> NewMacUI(const std::string& mode, base::LoggerPtr log, HostActions actions);

}  // namespace quillowmar::platform::mac
