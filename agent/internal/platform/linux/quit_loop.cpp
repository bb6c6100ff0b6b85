/*
 * Blocks the calling thread in poll on two descriptors, the caller's quit descriptor and a pipe
 * fed by the signal handler. The callback therefore runs as ordinary code on the looping thread,
 * not in signal context. A signal alone does not end the loop; only the quit descriptor or a poll
 * failure does.
 */
#include "agent/internal/platform/linux/quit_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillowmar::platform {
namespace {

// The write end of the running loop's signal pipe, for the handler.
std::atomic<int> g_signal_fd{-1};

extern "C" void OnQuitSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

base::Status runUntilQuit(int quitFd, quitSignals signals, const std::function<void(int)>& onSignal) {
  int p[2] = {-1, -1};
  struct sigaction oldInt {}, oldTerm {};
  bool handling = false;
  if (signals != quitSignals::kIgnore) {
    // Non-blocking on both ends: a full pipe cannot stall the handler, and the draining read below
    // stops when empty.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      if (signals == quitSignals::kRequired) return base::Fail(base::FromErrno(errno, "pipe"));
    } else if (int expected = -1; g_signal_fd.compare_exchange_strong(expected, p[1])) {
      struct sigaction sa {};
      sa.sa_handler = OnQuitSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGINT, &sa, &oldInt);
      ::sigaction(SIGTERM, &sa, &oldTerm);
      handling = true;
    } else if (signals == quitSignals::kRequired) {
      ::close(p[0]);
      ::close(p[1]);
      return base::Fail(base::Error("another interface is running"));
    }
  }
  bool signalled = false;
  for (;;) {
    // poll skips a negative descriptor, so without signal handling only quitFd is watched.
    pollfd pfds[2] = {{quitFd, POLLIN, 0}, {handling ? p[0] : -1, POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || pfds[0].revents != 0) break;
    if (pfds[1].revents != 0) {
      unsigned char sig = 0;
      // The last byte wins: SIGINT (2) then SIGTERM (15) before one wakeup passes 15 to onSignal.
      while (::read(p[0], &sig, 1) == 1) {
      }
      if (signalled) continue;
      signalled = true;
      if (onSignal) onSignal(sig);
    }
  }
  if (handling) {
    g_signal_fd.store(-1);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
  }
  // Also closes the unused pipe of a kIfFree loop that found the slot taken.
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
  return base::Ok();
}

}  // namespace quillowmar::platform
