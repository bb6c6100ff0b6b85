// The main-thread loop of the Linux interfaces: it waits until the
// interface's quit descriptor becomes readable and, while it runs, turns the
// first SIGINT or SIGTERM into one call of onSignal (through a self-pipe; the
// handler only writes the signal's number). One loop in the process handles
// signals at a time.
#pragma once

#include <functional>

#include "internal/base/result.hpp"

namespace quillowmar::platform {

enum class quitSignals {
  kIgnore,    // signals keep their handlers
  kIfFree,    // handled unless another loop handles them already
  kRequired,  // fail at once when another loop handles them
};

base::Status runUntilQuit(int quitFd, quitSignals signals, const std::function<void(int sig)>& onSignal);

}  // namespace quillowmar::platform
