// Logger writes one line per call, prefixed with the local date and time
// ("2026/12/21 09:33:34 ") and nothing else. Thread-safe; a discarding
// logger drops everything.
//
// The text of a line may come from outside (server messages, names), so it
// is made harmless once, here: every control character (C0 with CR, LF and
// TAB, DEL, C1) and every byte that is not valid UTF-8 is written as a
// visible escape (\n, \r, \t, \x1b, \u0085), so one call stays one line,
// and a line is cut to kMaxLine bytes at a character boundary, marked with
// " …[cut N bytes]".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/format.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {

class Logger {
 public:
  // kMaxLine is the longest line written, its newline included.
  static constexpr size_t kMaxLine = 4096;

  // Rotation keeps a log file below MaxSize while it is written: before a
  // line would take the file past MaxSize, the file at Path (when it is
  // still the one written to) is renamed to Path + ".1", replacing what is
  // there, and Reopen opens a fresh file at Path for appending, with the
  // same checks as the first opening. When that fails the logger drops
  // every further line rather than grow the old file. When the file cannot
  // be renamed (".1" is a folder, say) it is emptied and goes on; when not
  // even that works the logger stops. Either way the last line written
  // says why.
  struct Rotation {
    std::string Path;
    long long MaxSize = 0;
    std::function<Result<int>(const std::string& path)> Reopen;
  };

  // A logger that writes to the file descriptor (not owned unless own_fd).
  Logger(int fd, bool own_fd, std::shared_ptr<Clock> clock = Clock::Real());
  // A logger that owns fd, a file opened for appending, and rotates it.
  Logger(int fd, Rotation rotation, std::shared_ptr<Clock> clock = Clock::Real());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static std::shared_ptr<Logger> Discard();
  static std::shared_ptr<Logger> Stderr();

  bool Discarding() const { return discard_; }

  // Print writes the text as one line (see Line); a trailing newline of the
  // text is its end, any other line break is escaped.
  void Print(std::string_view text);
  template <class... A>
  void Printf(std::string_view fmt, const A&... a) {
    if (discard_) return;
    Print(Format(fmt, a...));
  }

  // Prefix is the date/time prefix for a time point, in local time.
  static std::string Prefix(WallTime t);
  // Line is the line Print writes for the prefix and the text: one trailing
  // newline of the text is dropped, the rest escaped and cut to kMaxLine.
  static std::string Line(std::string_view prefix, std::string_view text);

 private:
  void rotateLocked(std::string_view prefix);
  void writeLocked(const std::string& line);

  const bool discard_;
  const bool own_;
  const std::shared_ptr<Clock> clock_;
  const Rotation rotation_;
  std::mutex mu_;
  int fd_;              // guarded by mu_ once constructed; -1 after a failed rotation
  long long size_ = 0;  // bytes in the file, when rotating; guarded by mu_
};

using LoggerPtr = std::shared_ptr<Logger>;

// kMaxPeerText is as much of a text taken from a peer (a technician's name,
// a session id, a path) as a log line carries.
inline constexpr size_t kMaxPeerText = 200;

// PeerText is text cut to at most kMaxPeerText bytes at a character
// boundary, marked "…[+N bytes]" when cut.
std::string PeerText(std::string_view text);

}  // namespace quillowmar::base
