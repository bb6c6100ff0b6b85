#include "agent/internal/platform/fake_platform.hpp"

#include <algorithm>
#include <chrono>

#include "internal/base/format.hpp"

namespace quillowmar::testsupport {

using base::Format;

FakeDesktop::FakeDesktop() {
  protocol::Monitor m;
  m.Index = 0;
  m.X = 0;
  m.Y = 0;
  m.Width = 1280;
  m.Height = 800;
  m.Primary = true;
  m.Name = "Bildschirm 1";
  monitors_.push_back(m);
}

void FakeDesktop::SetMonitors(std::vector<protocol::Monitor> monitors) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(monitors);
  blank_.clear();
}

void FakeDesktop::SetImage(int monitor, std::shared_ptr<const platform::Image> image) {
  std::lock_guard lk(mu_);
  images_[monitor] = std::move(image);
}

std::shared_ptr<platform::Image> FakeDesktop::SolidImage(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                                         uint8_t a) {
  auto img = std::make_shared<platform::Image>();
  img->Width = width;
  img->Height = height;
  img->Pix.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < img->Pix.size(); i += 4) {
    img->Pix[i] = r;
    img->Pix[i + 1] = g;
    img->Pix[i + 2] = b;
    img->Pix[i + 3] = a;
  }
  return img;
}

void FakeDesktop::SetIncomingDir(std::string dir) {
  std::lock_guard lk(mu_);
  incoming_ = std::move(dir);
}

void FakeDesktop::SetClipboardDir(std::string dir) {
  std::lock_guard lk(mu_);
  clipboard_dir_ = std::move(dir);
}

void FakeDesktop::SetRoots(std::vector<protocol::Entry> roots) {
  std::lock_guard lk(mu_);
  roots_ = std::move(roots);
}

void FakeDesktop::SetUserName(std::string name) {
  std::lock_guard lk(mu_);
  user_ = std::move(name);
}

void FakeDesktop::Fail(DesktopOp op, base::Error err, int times) {
  std::lock_guard lk(mu_);
  failures_[op] = Failure{std::move(err), times};
}

void FakeDesktop::Heal(DesktopOp op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

void FakeDesktop::UserCopiesText(std::string text) {
  std::lock_guard lk(mu_);
  clip_text_ = std::move(text);
  clip_files_.clear();
  ++sequence_;
}

void FakeDesktop::UserCopiesFiles(std::vector<std::string> paths) {
  std::lock_guard lk(mu_);
  clip_files_ = std::move(paths);
  clip_text_.clear();
  ++sequence_;
}

std::vector<std::string> FakeDesktop::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

void FakeDesktop::ClearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}

bool FakeDesktop::WaitLog(size_t n, base::Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return log_.size() >= n; });
}

int FakeDesktop::CaptureCalls() const {
  std::lock_guard lk(mu_);
  return captureCalls_;
}

int FakeDesktop::Captures(int monitor) const {
  std::lock_guard lk(mu_);
  auto it = captures_.find(monitor);
  return it == captures_.end() ? 0 : it->second;
}

std::string FakeDesktop::Clipboard() const {
  std::lock_guard lk(mu_);
  return clip_text_;
}

std::vector<std::string> FakeDesktop::ClipboardPaths() const {
  std::lock_guard lk(mu_);
  return clip_files_;
}

bool FakeDesktop::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

int FakeDesktop::RunAsUserCalls() const {
  std::lock_guard lk(mu_);
  return run_as_user_;
}

std::optional<base::Error> FakeDesktop::failure(DesktopOp op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  base::Error err = it->second.err;
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  return err;
}

base::Status FakeDesktop::logInput(DesktopOp op, std::string line) {
  std::lock_guard lk(mu_);
  if (auto e = failure(op)) return base::Fail(*e);
  log_.push_back(std::move(line));
  cv_.notify_all();
  return base::Ok();
}

base::Result<std::shared_ptr<const platform::Image>> FakeDesktop::Capture(int monitor) {
  std::lock_guard lk(mu_);
  ++captureCalls_;
  if (auto e = failure(DesktopOp::kCapture)) return base::Fail(*e);
  if (monitor < 0 || static_cast<size_t>(monitor) >= monitors_.size()) {
    return base::Fail(base::Error(Format("Bildschirm %d nicht vorhanden", monitor)));
  }
  ++captures_[monitor];
  if (auto it = images_.find(monitor); it != images_.end() && it->second) return it->second;
  auto& blank = blank_[monitor];
  if (!blank) {
    const auto& m = monitors_[static_cast<size_t>(monitor)];
    blank = SolidImage(static_cast<int>(m.Width), static_cast<int>(m.Height), 0, 0, 0, 255);
  }
  return blank;
}

base::Result<std::string> FakeDesktop::ClipboardDir() {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kClipboardDir)) return base::Fail(*e);
  return clipboard_dir_;
}

base::Result<std::vector<std::string>> FakeDesktop::ClipboardFiles() {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kClipboardFiles)) return base::Fail(*e);
  return clip_files_;
}

uint32_t FakeDesktop::ClipboardSequence() {
  std::lock_guard lk(mu_);
  return sequence_;
}

base::Result<std::string> FakeDesktop::ClipboardText() {
  passGate(DesktopOp::kClipboardText);
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kClipboardText)) return base::Fail(*e);
  return clip_text_;
}

base::Status FakeDesktop::Close() {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kClose)) return base::Fail(*e);
  closed_ = true;
  return base::Ok();
}

base::Result<std::string> FakeDesktop::IncomingDir() {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kIncomingDir)) return base::Fail(*e);
  return incoming_;
}

base::Status FakeDesktop::Key(uint16_t scan, bool extended, bool down) {
  return logInput(DesktopOp::kKey, Format("key %d ext=%d down=%d", scan, extended ? 1 : 0, down ? 1 : 0));
}

base::Result<std::vector<protocol::Monitor>> FakeDesktop::Monitors() {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kMonitors)) return base::Fail(*e);
  return monitors_;
}

base::Status FakeDesktop::MouseButton(int button, bool down) {
  return logInput(DesktopOp::kMouseButton, Format("button %d down=%d", button, down ? 1 : 0));
}

base::Status FakeDesktop::MouseMove(int monitor, int x, int y) {
  {
    std::lock_guard lk(mu_);
    if (monitor < 0 || static_cast<size_t>(monitor) >= monitors_.size()) {
      return base::Fail(base::Error(Format("Bildschirm %d nicht vorhanden", monitor)));
    }
  }
  return logInput(DesktopOp::kMouseMove, Format("move %d %d %d", monitor, x, y));
}

base::Status FakeDesktop::MouseWheel(int dx, int dy) {
  return logInput(DesktopOp::kMouseWheel, Format("wheel %d %d", dx, dy));
}

base::Result<std::vector<protocol::Entry>> FakeDesktop::Roots() {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kRoots)) return base::Fail(*e);
  return roots_;
}

void FakeDesktop::SetGate(DesktopOp op, std::function<void()> gate) {
  std::lock_guard lk(mu_);
  if (gate) {
    gates_[op] = std::move(gate);
  } else {
    gates_.erase(op);
  }
}

void FakeDesktop::passGate(DesktopOp op) {
  std::function<void()> gate;
  {
    std::lock_guard lk(mu_);
    if (auto it = gates_.find(op); it != gates_.end()) gate = it->second;
  }
  if (gate) gate();
}

base::Status FakeDesktop::RunAsUser(const std::function<base::Status()>& fn) {
  {
    std::lock_guard lk(mu_);
    if (auto e = failure(DesktopOp::kRunAsUser)) return base::Fail(*e);
    ++run_as_user_;
  }
  passGate(DesktopOp::kRunAsUser);
  return fn ? fn() : base::Ok();
}

base::Status FakeDesktop::SecureAttention() { return logInput(DesktopOp::kSecureAttention, "sas"); }

base::Status FakeDesktop::SetClipboardFiles(const std::vector<std::string>& paths) {
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kSetClipboardFiles)) return base::Fail(*e);
  clip_files_ = paths;
  clip_text_.clear();
  ++sequence_;
  return base::Ok();
}

base::Status FakeDesktop::SetClipboardText(const std::string& text) {
  passGate(DesktopOp::kSetClipboardText);
  std::lock_guard lk(mu_);
  if (auto e = failure(DesktopOp::kSetClipboardText)) return base::Fail(*e);
  clip_text_ = text;
  clip_files_.clear();
  ++sequence_;
  return base::Ok();
}

std::string FakeDesktop::UserName() {
  std::lock_guard lk(mu_);
  return user_;
}

// ---------------------------------------------------------------------------

bool FakeUI::waitFor(base::Duration limit, const std::function<bool()>& pred) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, pred);
}

void FakeUI::PushAnswer(bool yes) {
  std::lock_guard lk(mu_);
  answers_.push_back(yes);
  cv_.notify_all();
}

void FakeUI::SetAnswerer(Answerer fn) {
  std::lock_guard lk(mu_);
  answerer_ = std::move(fn);
  cv_.notify_all();
}

std::vector<FakeUI::Ask> FakeUI::Asks() const {
  std::lock_guard lk(mu_);
  return asks_;
}

bool FakeUI::WaitAsks(size_t n, base::Duration limit) const {
  return waitFor(limit, [&] { return asks_.size() >= n; });
}

std::vector<std::string> FakeUI::Statuses() const {
  std::lock_guard lk(mu_);
  return statuses_;
}

bool FakeUI::WaitStatus(const std::string& text, base::Duration limit) const {
  return waitFor(limit, [&] { return std::find(statuses_.begin(), statuses_.end(), text) != statuses_.end(); });
}

std::vector<FakeUI::Code> FakeUI::Codes() const {
  std::lock_guard lk(mu_);
  return codes_;
}

bool FakeUI::WaitCodes(size_t n, base::Duration limit) const {
  return waitFor(limit, [&] { return codes_.size() >= n; });
}

std::vector<FakeUI::SessionEvent> FakeUI::SessionEvents() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<std::string> FakeUI::Sessions() const {
  std::lock_guard lk(mu_);
  return order_;
}

bool FakeUI::Disconnect(const std::string& sessionID) {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    auto it = disconnects_.find(sessionID);
    if (it == disconnects_.end()) return false;
    fn = it->second;
  }
  if (fn) fn();
  return true;
}

void FakeUI::UserExits() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_exit_;
  }
  if (fn) fn();
  Quit();
}

int FakeUI::Quits() const {
  std::lock_guard lk(mu_);
  return quits_;
}

bool FakeUI::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool FakeUI::WaitRunning(base::Duration limit) const {
  return waitFor(limit, [&] { return running_; });
}

bool FakeUI::ask(AskKind kind, const std::string& technician, base::Duration limit, const base::Ctx& until) {
  std::unique_lock lk(mu_);
  asks_.push_back(Ask{kind, technician, limit});
  const size_t index = asks_.size() - 1;
  cv_.notify_all();
  if (limit <= base::Duration::zero()) return false;
  if (answers_.empty() && answerer_) {
    Answerer fn = answerer_;
    Ask a = asks_.back();
    lk.unlock();
    return fn(a);
  }
  bool ended = false;
  base::Registration reg;
  if (until) {
    lk.unlock();
    reg = until->OnDone([&] {
      std::lock_guard g(mu_);
      ended = true;
      cv_.notify_all();
    });
    lk.lock();
  }
  const bool woken = cv_.wait_for(lk, limit, [&] { return !answers_.empty() || quit_ || ended; });
  const bool closed = ended;
  if (closed) asks_[index].closed = true;
  lk.unlock();
  reg.Release();  // before `ended` goes
  lk.lock();
  if (!woken || closed || answers_.empty()) return false;  // the limit, the context's end or Quit
  bool yes = answers_.front();
  answers_.pop_front();
  return yes;
}

bool FakeUI::AskConsent(const std::string& technician, base::Duration limit) {
  return ask(AskKind::kConsent, technician, limit);
}

bool FakeUI::AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) {
  return ask(AskKind::kRecording, technician, limit, until);
}

void FakeUI::OnExit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_exit_ = std::move(fn);
}

void FakeUI::Quit() {
  std::lock_guard lk(mu_);
  ++quits_;
  quit_ = true;
  cv_.notify_all();
}

base::Status FakeUI::Run() {
  std::unique_lock lk(mu_);
  running_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return quit_; });
  running_ = false;
  cv_.notify_all();
  return base::Ok();
}

void FakeUI::SessionEnded(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  events_.push_back(SessionEvent{false, sessionID, ""});
  disconnects_.erase(sessionID);
  auto it = std::find(order_.begin(), order_.end(), sessionID);
  if (it != order_.end()) order_.erase(it);
  cv_.notify_all();
}

void FakeUI::SessionStarted(const std::string& sessionID, const std::string& technician,
                            std::function<void()> disconnect) {
  std::lock_guard lk(mu_);
  events_.push_back(SessionEvent{true, sessionID, technician});
  if (disconnects_.find(sessionID) == disconnects_.end()) order_.push_back(sessionID);
  disconnects_[sessionID] = std::move(disconnect);
  cv_.notify_all();
}

void FakeUI::ShowCode(const std::string& code, base::WallTime expires) {
  std::lock_guard lk(mu_);
  codes_.push_back(Code{code, expires});
  cv_.notify_all();
}

void FakeUI::ShowStatus(const std::string& text) {
  std::lock_guard lk(mu_);
  statuses_.push_back(text);
  cv_.notify_all();
}

void FakeUpdateUI::ShowUpdate(const std::string& version, const std::string& status) {
  std::lock_guard lk(update_mu_);
  updates_.emplace_back(version, status);
}

std::vector<std::pair<std::string, std::string>> FakeUpdateUI::Updates() const {
  std::lock_guard lk(update_mu_);
  return updates_;
}

}  // namespace quillowmar::testsupport
