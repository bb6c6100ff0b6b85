#include "agent/internal/platform/linux/clipboard_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.hpp"

namespace quillowmar::platform {
namespace {

using Steady = std::chrono::steady_clock;

// transferClock tells how long the next wait may be: the piece time-out,
// cut to what is left of the overall limit for the bytes moved so far.
struct transferClock {
  explicit transferClock(const PipeLimits& l) : limits(l), start(Steady::now()) {}
  // waitMs is the next wait in milliseconds; 0 or less: the time is up.
  int waitMs(size_t moved) const {
    const auto credit = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
        static_cast<double>(moved) / static_cast<double>(std::max<size_t>(limits.rate, 1))));
    const auto overall = start + std::chrono::duration_cast<Steady::duration>(limits.total) + credit;
    const auto left = std::min<Steady::duration>(std::chrono::duration_cast<Steady::duration>(limits.piece),
                                                 overall - Steady::now());
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  const PipeLimits& limits;
  const Steady::time_point start;
};

base::Error timedOut() { return base::Error(kPipeTimeoutText, base::ErrorKind::kDeadline); }
base::Error failed() { return base::Errorf("Zwischenablage: %s", std::strerror(errno)); }

// ready waits until fd takes or gives bytes (events), within the time left.
base::Status ready(int fd, short events, const transferClock& clock, size_t moved) {
  for (;;) {
    const int ms = clock.waitMs(moved);
    if (ms <= 0) return base::Fail(timedOut());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return base::Fail(timedOut());
    if (r < 0) return base::Fail(failed());
    return base::Ok();
  }
}

}  // namespace

base::Result<std::string> ReadPipe(int fd, size_t max, const PipeLimits& limits) {
  const transferClock clock(limits);
  std::string out;
  for (;;) {
    if (auto st = ready(fd, POLLIN, clock, out.size()); !st) return base::Fail(st.error());
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(failed());
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max) return base::Fail(base::Error("Inhalt der Zwischenablage zu groß"));
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Status WritePipe(int fd, std::string_view data, const PipeLimits& limits) {
  // Writes that never block: a blocking write after the wait would wait for
  // the reader to take all the rest.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(failed());
  }
  const transferClock clock(limits);
  size_t off = 0;
  while (off < data.size()) {
    if (auto st = ready(fd, POLLOUT, clock, off); !st) return st;
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(failed());
    if (n == 0) return base::Fail(base::Error("Zwischenablage: nichts geschrieben"));
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace quillowmar::platform
