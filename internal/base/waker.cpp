#include "internal/base/waker.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quillowmar::base {

Waker::Waker() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
}

void Waker::Wake() {
  if (!write_ || pending_.exchange(true)) return;
  char b = 1;
  // A full pipe already wakes the reader; nothing more to do then.
  [[maybe_unused]] ssize_t n = ::write(write_.Get(), &b, 1);
}

bool Waker::Drain() {
  if (!read_) return false;
  pending_ = false;
  bool any = false;
  char buf[64];
  while (::read(read_.Get(), buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace quillowmar::base
