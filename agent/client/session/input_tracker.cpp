#include "agent/client/session/input_tracker.hpp"

#include "agent/internal/platform/desktop.hpp"

namespace quillowmar::client {

inputTracker::inputTracker(std::shared_ptr<platform::Desktop> desktop, std::shared_ptr<sessionShared> shared)
    : desk_(std::move(desktop)), shared_(std::move(shared)) {}

void inputTracker::key(input::Scan scan, bool down) {
  std::lock_guard lk(shared_->input.inputMu);
  if (ended_) return;
  setKey(scan, down);
}

void inputTracker::mouseButton(int button, bool down) {
  if (button < 0 || button > 2) return;
  std::lock_guard lk(shared_->input.inputMu);
  if (ended_) return;
  setMouseButton(button, down);
}

void inputTracker::setKey(input::Scan scan, bool down) {
  auto& counts = shared_->input.keys;
  if (down) {
    // A key this session already holds is pressed again: the viewer's
    // auto-repeat reaches the computer.
    if (keys_.count(scan)) {
      if (desk_) (void)desk_->Key(scan.Code, scan.Extended, true);
      return;
    }
    keys_.insert(scan);
    if (++counts[scan] == 1 && desk_) (void)desk_->Key(scan.Code, scan.Extended, true);
    return;
  }
  if (!keys_.erase(scan)) return;
  if (--counts[scan] > 0) return;
  counts.erase(scan);
  if (desk_) (void)desk_->Key(scan.Code, scan.Extended, false);
}

void inputTracker::setMouseButton(int button, bool down) {
  auto& held = buttons_[static_cast<size_t>(button)];
  if (held == down) return;
  held = down;
  int& count = shared_->input.buttons[static_cast<size_t>(button)];
  if (down) {
    if (++count == 1 && desk_) (void)desk_->MouseButton(button, true);
  } else {
    if (--count <= 0 && desk_) (void)desk_->MouseButton(button, false);
  }
}

base::Result<std::u32string> inputTracker::typeText(platform::TextTyper& typer, std::u32string_view text) {
  std::lock_guard lk(shared_->input.inputMu);
  if (ended_) return std::u32string();
  return typer.TypeText(text);
}

bool inputTracker::whileHoldingLeft(const std::function<bool(int holders)>& fn) {
  std::lock_guard lk(shared_->input.inputMu);
  if (ended_ || !buttons_[0]) return false;
  if (fn(shared_->input.buttons[0])) setMouseButton(0, false);
  return true;
}

void inputTracker::releaseInput() {
  std::lock_guard lk(shared_->input.inputMu);
  auto held = keys_;
  for (auto scan : held) setKey(scan, false);
  for (int b = 0; b < 3; ++b) {
    if (buttons_[static_cast<size_t>(b)]) setMouseButton(b, false);
  }
  ended_ = true;
}

}  // namespace quillowmar::client
