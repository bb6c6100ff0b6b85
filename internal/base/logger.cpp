#include "internal/base/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace quillowmar::base {

Logger::Logger(int fd, bool own_fd, std::shared_ptr<Clock> clock)
    : discard_(fd < 0), own_(own_fd), clock_(std::move(clock)), fd_(fd) {}

Logger::Logger(int fd, Rotation rotation, std::shared_ptr<Clock> clock)
    : discard_(fd < 0), own_(true), clock_(std::move(clock)), rotation_(std::move(rotation)), fd_(fd) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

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

namespace {

// kMarkRoom is kept free for the cut mark: " …[cut " + 20 digits + " bytes]".
constexpr size_t kMarkRoom = 40;

bool cont(std::string_view s, size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// unitAt is the length of the valid UTF-8 character at s[i], or 0 when the
// byte there does not start one (overlong forms and surrogates included).
size_t unitAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(s, i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(s, i + 1) || !cont(s, i + 2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(s, i + 1) || !cont(s, i + 2) || !cont(s, i + 3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// appendUnit appends the character at s[i] (escaped when it is a control
// character or not valid UTF-8) and returns how many bytes of s it took.
size_t appendUnit(std::string& out, std::string_view s, size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = unitAt(s, i);
  if (n == 0 || b < 0x20 || b == 0x7F) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return 1;
  }
  if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {  // C1: U+0080..U+009F
    const auto c = static_cast<unsigned char>(s[i + 1]);
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return 2;
  }
  out.append(s.substr(i, n));
  return n;
}

}  // namespace

std::string Logger::Line(std::string_view prefix, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line(prefix);
  const size_t limit = kMaxLine - 1;  // the newline
  const size_t keepLimit = limit > kMarkRoom ? limit - kMarkRoom : 0;
  size_t keptOut = line.size();
  size_t keptIn = 0;
  size_t i = 0;
  while (i < text.size()) {
    i += appendUnit(line, text, i);
    if (line.size() > limit) {
      line.resize(keptOut);
      line += Format(" …[cut %d bytes]", text.size() - keptIn);
      break;
    }
    if (line.size() <= keepLimit) {
      keptOut = line.size();
      keptIn = i;
    }
  }
  line.push_back('\n');
  return line;
}

void Logger::rotateLocked(std::string_view prefix) {
  // Only the file still written to is moved: whatever else has come to
  // stand at the name is left alone, and Reopen judges it.
  struct stat ours {}, there {};
  if (::fstat(fd_, &ours) == 0 && ::lstat(rotation_.Path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
      ours.st_ino == there.st_ino) {
    // rename replaces whatever is at ".1" (an older rotation, or a link,
    // which is not followed).
    if (std::rename(rotation_.Path.c_str(), (rotation_.Path + ".1").c_str()) != 0) {
      // The name ".1" is taken by something rename cannot replace (a
      // folder, say): the file starts again instead of growing past its
      // limit, and says so.
      const Error why = FromErrno(errno, "rename", rotation_.Path + ".1");
      if (::ftruncate(fd_, 0) == 0) {
        size_ = 0;
        writeLocked(Line(prefix, Format("log: cannot rotate %s (%v); the log was emptied", rotation_.Path, why)));
        return;
      }
      const Error cut = FromErrno(errno, "truncate", rotation_.Path);
      writeLocked(Line(prefix, Format("log: cannot rotate %s (%v, %v); logging stops", rotation_.Path, why, cut)));
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  auto fd = rotation_.Reopen(rotation_.Path);
  if (!fd) {
    // The last line of the old file says why nothing follows.
    writeLocked(Line(prefix, Format("log: cannot reopen %s after rotating (%v); logging stops", rotation_.Path,
                                    fd.error())));
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::close(fd_);
  fd_ = *fd;
  size_ = 0;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
}

void Logger::writeLocked(const std::string& line) {
  size_ += static_cast<long long>(line.size());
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

void Logger::Print(std::string_view text) {
  if (discard_) return;
  const std::string prefix = Prefix(clock_->Now());
  const std::string line = Line(prefix, text);
  std::lock_guard lk(mu_);
  if (rotation_.Reopen && fd_ >= 0 && size_ > 0 &&
      size_ + static_cast<long long>(line.size()) > rotation_.MaxSize) {
    rotateLocked(prefix);
  }
  if (fd_ < 0) return;
  writeLocked(line);
}

std::string PeerText(std::string_view text) {
  if (text.size() <= kMaxPeerText) return std::string(text);
  size_t n = kMaxPeerText;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return Format("%s…[+%d bytes]", text.substr(0, n), text.size() - n);
}

}  // namespace quillowmar::base
