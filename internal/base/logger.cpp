#include "internal/base/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quillowmar::base {

Logger::Logger(int fd, bool own_fd, std::shared_ptr<Clock> clock) : fd_(fd), own_(own_fd), clock_(std::move(clock)) {}

Logger::~Logger() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(-1, false); }
std::shared_ptr<Logger> Logger::Stderr() { return std::make_shared<Logger>(2, false); }

std::string Logger::Prefix(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Print(std::string_view text) {
  if (fd_ < 0) return;
  std::string line = Prefix(clock_->Now());
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quillowmar::base
