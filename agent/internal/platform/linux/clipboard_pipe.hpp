// Moving clipboard contents through a pipe to or from another program (the
// Wayland desktop's selection transfers). Each wait for the other side has
// the piece time-out, and a whole transfer has an overall limit that grows
// with what was moved, so a program that trickles its bytes costs one
// limit, not one time-out per byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::platform {

struct PipeLimits {
  base::Duration piece = std::chrono::seconds(1);  // a wait without progress
  base::Duration total = std::chrono::seconds(3);  // a whole transfer, plus…
  size_t rate = 1 << 20;                           // …one second per this many bytes moved
};

// The text of a transfer that ran out of time, of kind kDeadline.
inline constexpr const char* kPipeTimeoutText = "die Zwischenablage antwortet nicht";

// ReadPipe reads fd to its end, at most max bytes.
base::Result<std::string> ReadPipe(int fd, size_t max, const PipeLimits& limits);
// WritePipe writes all of data to fd, which it makes non-blocking.
base::Status WritePipe(int fd, std::string_view data, const PipeLimits& limits);

}  // namespace quillowmar::platform
