// The UI contract: everything the client and the sessions show to or ask of
// the person at the computer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::platform {

class UI {
 public:
  virtual ~UI() = default;
  // AskConsent blocks until answered, at most about the time limit; false
  // when refused, timed out or impossible.
  virtual bool AskConsent(const std::string& technician, base::Duration limit) = 0;
  // AskRecording: the same for a recording of the session; the question
  // also ends, answered false and its dialog closed, when `until` (the
  // session's context; may be null) ends first.
  virtual bool AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) = 0;
  virtual void OnExit(std::function<void()> fn) = 0;
  // Quit ends Run; it acts once and may be called from any task.
  virtual void Quit() = 0;
  // Run runs the event loop on the main thread until Quit.
  virtual base::Status Run() = 0;
  virtual void SessionEnded(const std::string& sessionID) = 0;
  virtual void SessionStarted(const std::string& sessionID, const std::string& technician,
                              std::function<void()> disconnect) = 0;
  // ShowCode shows the access number; an empty number with the zero time
  // (WallTime{}) removes it.
  virtual void ShowCode(const std::string& code, base::WallTime expires) = 0;
  virtual void ShowStatus(const std::string& text) = 0;
};

// Optional: an interface that can show the update status.
class UpdateDisplay {
 public:
  virtual ~UpdateDisplay() = default;
  virtual void ShowUpdate(const std::string& version, const std::string& status) = 0;
};

// HostActions are the six callbacks host mode passes to the interface.
struct HostActions {
  std::function<base::Status()> OpenHostPasswordSetup;
  std::function<base::Status()> OpenHostAccessSetup;
  std::function<base::Status()> OpenHostWebsite;
  std::function<base::Status()> RequestUpdateCheck;
  std::function<base::Status(bool)> RequestAccessCode;
  std::function<base::Result<std::string>(std::function<void(const std::string&)>)> LinkTenant;
};

// NewUI makes the platform's interface for mode "quicksupport" or "host".
base::Result<std::shared_ptr<UI>> NewUI(const std::string& mode, base::LoggerPtr log, HostActions actions);

}  // namespace quillowmar::platform
