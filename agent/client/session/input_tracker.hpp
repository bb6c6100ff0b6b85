// The technician's keyboard and mouse buttons of one session, counted
// agent-wide: a key or button is pressed on the computer when the first
// session holds it and released when the last one lets go.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "agent/client/session/env.hpp"
#include "agent/internal/input/input.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::client {

class inputTracker {
 public:
  inputTracker(std::shared_ptr<platform::Desktop> desktop, std::shared_ptr<sessionShared> shared);

  // key and mouseButton press or release under the agent's inputMu; after
  // releaseInput they do nothing, so a late message cannot press anything.
  void key(input::Scan scan, bool down);
  void mouseButton(int button, bool down);
  // typeText types text under inputMu (so that no key of another session
  // comes between its characters); nothing after releaseInput.
  base::Result<std::u32string> typeText(platform::TextTyper& typer, std::u32string_view text);
  // whileHoldingLeft calls fn under inputMu, with the number of sessions
  // holding the left button, when this session holds it; when fn returns
  // true the button is released before the lock is given up. False when
  // this session does not hold it (or the tracker has ended).
  bool whileHoldingLeft(const std::function<bool(int holders)>& fn);
  // releaseInput releases every key and button this session holds and ends
  // the tracker.
  void releaseInput();

 private:
  // Both need inputMu held.
  void setKey(input::Scan scan, bool down);
  void setMouseButton(int button, bool down);

  std::shared_ptr<platform::Desktop> desk_;
  std::shared_ptr<sessionShared> shared_;
  // Under the agent's inputMu.
  std::set<input::Scan> keys_;
  std::array<bool, 3> buttons_{};
  bool ended_ = false;
};

}  // namespace quillowmar::client
