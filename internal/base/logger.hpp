// Logger writes one line per call, prefixed with the local date and time
// ("2026/12/21 09:33:34 ") and nothing else. Thread-safe; a discarding
// logger drops everything.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::base {

class Logger {
 public:
  // A logger that writes to the file descriptor (not owned unless own_fd).
  Logger(int fd, bool own_fd, std::shared_ptr<Clock> clock = Clock::Real());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static std::shared_ptr<Logger> Discard();
  static std::shared_ptr<Logger> Stderr();

  bool Discarding() const { return fd_ < 0; }

  // Print writes the text as one line (a newline is added unless present).
  void Print(std::string_view text);
  template <class... A>
  void Printf(std::string_view fmt, const A&... a) {
    if (fd_ < 0) return;
    Print(Format(fmt, a...));
  }

  // Prefix is the date/time prefix for a time point, in local time.
  static std::string Prefix(WallTime t);

 private:
  int fd_;
  bool own_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace quillowmar::base
