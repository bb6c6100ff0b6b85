// What a session sees of the agent that admitted it: the platform, its own
// description, and the state that all sessions of one agent share.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/input/input.hpp"
#include "agent/internal/platform/video.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/logger.hpp"

namespace quillowmar::platform {
class Desktop;
class UI;
}  // namespace quillowmar::platform

namespace quillowmar::client {

// inputCounts counts, agent-wide, the sessions that hold each key and mouse
// button down, so that one session's release never lifts what another
// still holds.
struct inputCounts {
  std::mutex inputMu;
  std::map<input::Scan, int> keys;  // under inputMu
  std::array<int, 3> buttons{};     // under inputMu
};

// sessionShared is the state every session of one agent shares.
struct sessionShared {
  std::mutex captureMu;  // held around capture and encoding of every frame
  inputCounts input;
  // The encoders' helper threads, started when a session first encodes.
  std::shared_ptr<screen::WorkerPool> encoders = std::make_shared<screen::WorkerPool>(screen::kMaxWorkers - 1);
};

struct sessionEnv {
  std::shared_ptr<platform::Desktop> desktop;  // may be null
  std::shared_ptr<platform::UI> ui;            // may be null
  base::LoggerPtr log;
  std::string mode;  // "quicksupport" or "host"
  std::string version;
  std::string hostname;
  std::shared_ptr<sessionShared> shared;
  std::shared_ptr<base::Clock> clock;  // the agent's; none: the real clock
  // ask runs a question for the user the agent's way: one at a time for the
  // whole agent, limited by its consent time-out, the remaining time handed
  // to the question; false without an interface, when the time runs out or
  // ctx ends. None: the question runs at once with the default time-out.
  std::function<bool(const base::Ctx& ctx, const std::function<bool(base::Duration)>& question)> ask;
  // The video encoders of the sessions; none: the platform's, where it has
  // one (tests put their own here).
  platform::VideoEncoderFactory videoEncoders;
  // The folder of the video crash guard; none: videoGuard::Dir().
  std::optional<std::string> tempDir;

  bool hostMode() const { return mode == "host"; }
};

}  // namespace quillowmar::client
