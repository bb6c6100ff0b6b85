// Test doubles of the platform contracts: a desktop whose monitors, pictures,
// folders and clipboard the test sets and which logs every input call, and an
// interface that records every call and answers questions as scripted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/clock.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::testsupport {

// The desktop operations, for failure injection.
enum class DesktopOp {
  kCapture,
  kClipboardDir,
  kClipboardFiles,
  kClipboardText,
  kClose,
  kIncomingDir,
  kKey,
  kMonitors,
  kMouseButton,
  kMouseMove,
  kMouseWheel,
  kRoots,
  kRunAsUser,
  kSecureAttention,
  kSetClipboardFiles,
  kSetClipboardText,
};

class FakeDesktop : public platform::Desktop {
 public:
  // One monitor of 1280 × 800 ("Bildschirm 1", primary) until SetMonitors.
  FakeDesktop();

  // --- set up by the test ---
  void SetMonitors(std::vector<protocol::Monitor> monitors);
  // SetImage makes the picture that Capture returns for the monitor; without
  // one, Capture returns a black picture of the monitor's size (the same
  // object every time, like the real frame cache).
  void SetImage(int monitor, std::shared_ptr<const platform::Image> image);
  // SolidImage is a picture of one colour.
  static std::shared_ptr<platform::Image> SolidImage(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                                     uint8_t a = 255);
  void SetIncomingDir(std::string dir);
  void SetClipboardDir(std::string dir);
  void SetRoots(std::vector<protocol::Entry> roots);
  void SetUserName(std::string name);
  // Fail makes every later call of op fail with err (times < 0) or the next
  // `times` calls; Heal removes it.
  void Fail(DesktopOp op, base::Error err, int times = -1);
  void Heal(DesktopOp op);
  // SetGate: RunAsUser, ClipboardText and SetClipboardText call the gate
  // set for their op (outside the desktop's lock) before they act, so a
  // test can hold them there; nullptr removes it.
  void SetGate(DesktopOp op, std::function<void()> gate);
  // The user copies something: the clipboard changes and the sequence moves.
  void UserCopiesText(std::string text);
  void UserCopiesFiles(std::vector<std::string> paths);

  // --- read by the test ---
  // Input calls as lines: "key 30 ext=0 down=1", "button 0 down=1",
  // "move 0 10 20", "wheel 0 -120", "sas".
  std::vector<std::string> Log() const;
  void ClearLog();
  // WaitLog waits (real time, at most limit) until the log has n lines.
  bool WaitLog(size_t n, base::Duration limit = base::seconds(10)) const;
  int Captures(int monitor) const;
  // CaptureCalls counts every capture asked for, failed ones too.
  int CaptureCalls() const;
  std::string Clipboard() const;
  std::vector<std::string> ClipboardPaths() const;
  bool Closed() const;
  int RunAsUserCalls() const;

  // --- the contract ---
  base::Result<std::shared_ptr<const platform::Image>> Capture(int monitor) override;
  base::Result<std::string> ClipboardDir() override;
  base::Result<std::vector<std::string>> ClipboardFiles() override;
  uint32_t ClipboardSequence() override;
  base::Result<std::string> ClipboardText() override;
  base::Status Close() override;
  base::Result<std::string> IncomingDir() override;
  base::Status Key(uint16_t scan, bool extended, bool down) override;
  base::Result<std::vector<protocol::Monitor>> Monitors() override;
  base::Status MouseButton(int button, bool down) override;
  base::Status MouseMove(int monitor, int x, int y) override;
  base::Status MouseWheel(int dx, int dy) override;
  base::Result<std::vector<protocol::Entry>> Roots() override;
  base::Status RunAsUser(const std::function<base::Status()>& fn) override;
  base::Status SecureAttention() override;
  base::Status SetClipboardFiles(const std::vector<std::string>& paths) override;
  base::Status SetClipboardText(const std::string& text) override;
  std::string UserName() override;

 private:
  struct Failure {
    base::Error err;
    int times;
  };
  // failure returns the injected error of op, if any (mu_ held).
  std::optional<base::Error> failure(DesktopOp op);
  base::Status logInput(DesktopOp op, std::string line);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<protocol::Monitor> monitors_;
  std::map<int, std::shared_ptr<const platform::Image>> images_;
  std::map<int, std::shared_ptr<const platform::Image>> blank_;
  std::map<int, int> captures_;
  int captureCalls_ = 0;
  std::map<DesktopOp, Failure> failures_;
  std::vector<std::string> log_;
  std::string incoming_ = "/tmp/qm-fake/Desktop";
  std::string clipboard_dir_ = "/tmp/qm-fake/Zwischenablage";
  std::vector<protocol::Entry> roots_;
  std::string user_ = "tester";
  std::string clip_text_;
  std::vector<std::string> clip_files_;
  uint32_t sequence_ = 0;
  bool closed_ = false;
  int run_as_user_ = 0;
  std::map<DesktopOp, std::function<void()>> gates_;
  void passGate(DesktopOp op);
};

class FakeUI : public platform::UI {
 public:
  enum class AskKind { kConsent, kRecording };
  struct Ask {
    AskKind kind;
    std::string technician;
    base::Duration limit;
    bool closed = false;  // ended early by its context, unanswered
  };
  struct Code {
    std::string code;
    base::WallTime expires;
  };
  struct SessionEvent {
    bool started;
    std::string id;
    std::string technician;  // empty for an end
  };
  using Answerer = std::function<bool(const Ask&)>;

  // --- scripted by the test ---
  // Answers are used in order, the consent and the recording questions
  // sharing one queue. Without a queued answer the answerer decides; without
  // an answerer the question waits (real time, at most its limit) for an
  // answer to be queued, and is refused at the limit, at Quit or when the
  // recording question's context ends (the ask is then marked closed).
  void PushAnswer(bool yes);
  void SetAnswerer(Answerer fn);

  // --- read by the test ---
  std::vector<Ask> Asks() const;
  bool WaitAsks(size_t n, base::Duration limit = base::seconds(10)) const;
  std::vector<std::string> Statuses() const;
  bool WaitStatus(const std::string& text, base::Duration limit = base::seconds(10)) const;
  std::vector<Code> Codes() const;
  bool WaitCodes(size_t n, base::Duration limit = base::seconds(10)) const;
  std::vector<SessionEvent> SessionEvents() const;
  // Sessions are the connected ones, in the order they started.
  std::vector<std::string> Sessions() const;
  // Disconnect calls the session's disconnect callback, as the user's
  // button does; false for an unknown session.
  bool Disconnect(const std::string& sessionID);
  // UserExits plays the user ending the program: the exit callback, then Quit.
  void UserExits();
  int Quits() const;
  bool Running() const;
  bool WaitRunning(base::Duration limit = base::seconds(10)) const;

  // --- the contract ---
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

 private:
  bool ask(AskKind kind, const std::string& technician, base::Duration limit, const base::Ctx& until = nullptr);
  bool waitFor(base::Duration limit, const std::function<bool()>& pred) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<bool> answers_;
  Answerer answerer_;
  std::vector<Ask> asks_;
  std::vector<std::string> statuses_;
  std::vector<Code> codes_;
  std::vector<SessionEvent> events_;
  std::vector<std::string> order_;
  std::map<std::string, std::function<void()>> disconnects_;
  std::function<void()> on_exit_;
  int quits_ = 0;
  bool quit_ = false;
  bool running_ = false;
};

// FakeUpdateUI also offers the update display and records its lines.
class FakeUpdateUI : public FakeUI, public platform::UpdateDisplay {
 public:
  void ShowUpdate(const std::string& version, const std::string& status) override;
  std::vector<std::pair<std::string, std::string>> Updates() const;

 private:
  mutable std::mutex update_mu_;
  std::vector<std::pair<std::string, std::string>> updates_;
};

}  // namespace quillowmar::testsupport
