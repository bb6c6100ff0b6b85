#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "agent/internal/winsvc/config_migrate.hpp"
#include "agent/internal/winsvc/service.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::cmd {

using base::Errorf;
using base::Fail;
using base::FromErrno;

namespace {

constexpr const char* kQuickSupportLog = "quillowmar-quicksupport.log";

std::string inDir(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// openOwnFile opens path for appending, creating it 0600. It never follows a
// symbolic link at path and accepts only a regular file of this user with no
// second name, which it then sets to 0600. The checks look at the opened file
// itself, so nothing can be swapped in between; O_NONBLOCK keeps a FIFO in
// place of the file from blocking the open.
base::Result<int> openOwnFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = "owned by another user";
  } else if (st.st_nlink != 1) {
    refused = "has another name";
  } else if (::fchmod(fd, 0600) != 0 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    refused = "cannot be made owner-only";
  }
  if (refused == nullptr) return fd;
  ::close(fd);
  return Fail(Errorf("open %s: %s", path, refused));
}

}  // namespace

base::Result<base::LoggerPtr> openLogFile(const std::string& path) {
  auto fd = openOwnFile(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && st.st_size > kMaxLogSize) {
    // rename moves the entry checked above, and replaces whatever is at
    // ".1" (an older rotation, or a link, which is not followed).
    if (std::rename(path.c_str(), (path + ".1").c_str()) == 0) {
      ::close(*fd);
      fd = openOwnFile(path);
      if (!fd) return Fail(fd.error());
    }
  }
  // While it runs, the logger rotates the same way before a line would take
  // the file past kMaxLogSize, and opens the fresh file with the same checks.
  base::Logger::Rotation rotation{path, kMaxLogSize, openOwnFile};
  return std::make_shared<base::Logger>(*fd, std::move(rotation));
}

base::LoggerPtr openLog(const std::string& path) {
  auto log = openLogFile(path);
  return log ? *log : base::Logger::Discard();
}

base::Result<std::string> privateTempDir() {
  const std::string dir = inDir(winsvc::TempDir(), "quillowmar-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(FromErrno(errno, "mkdir", dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(FromErrno(errno, "open", dir));
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ours) return Fail(Errorf("open %s: owned by another user", dir));
  return dir;
}

base::LoggerPtr openQuickSupportLog() {
  auto shared = openLogFile(inDir(winsvc::TempDir(), kQuickSupportLog));
  if (shared) return *shared;
  auto dir = privateTempDir();
  if (!dir) return base::Logger::Discard();
  auto own = openLogFile(inDir(*dir, kQuickSupportLog));
  if (!own) return base::Logger::Discard();
  (*own)->Printf("log: %v; logging here instead", shared.error());
  return *own;
}

serviceOutput::serviceOutput(const std::string& path, std::vector<int> fds) : fds_(std::move(fds)), path_(path) {
  if (fds_.empty()) return;
  struct stat out {}, file {};
  if (::isatty(fds_[0]) == 1 || ::fstat(fds_[0], &out) != 0 || !S_ISREG(out.st_mode)) return;
  if (::stat(path.c_str(), &file) != 0 || file.st_dev != out.st_dev || file.st_ino != out.st_ino) return;
  auto log = openLogFile(path);
  if (!log) return;
  if (!stop_.Valid()) return;
  int p[2];
  if (::pipe(p) != 0) return;
  for (int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  read_ = p[0];
  write_ = p[1];
  log_ = *log;
  task_ = std::thread([this] { pump(); });
  for (int fd : fds_) ::dup2(write_, fd);
}

serviceOutput::~serviceOutput() {
  if (task_.joinable()) {
    // The descriptors write to the file directly again; what is in the pipe
    // still goes through the logger.
    const int direct = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    for (int fd : fds_) {
      if (direct >= 0) {
        ::dup2(direct, fd);
      } else {
        ::close(fd);
      }
    }
    if (direct >= 0) ::close(direct);
    ::close(write_);
    stop_.Wake();
    task_.join();
  }
  if (read_ >= 0) ::close(read_);
}

void serviceOutput::pump() {
  std::string pending;
  char buf[4096];
  bool stopping = false;
  for (;;) {
    pollfd pfds[2] = {{read_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    // Once stopping, only what is in the pipe already is read.
    if (::poll(pfds, stopping ? 1 : 2, stopping ? 0 : -1) < 0 && errno != EINTR) break;
    if (!stopping && pfds[1].revents != 0) {
      stopping = true;
      continue;
    }
    ssize_t n = 0;
    if (pfds[0].revents != 0) n = ::read(read_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
        log_->Print(std::string_view(pending).substr(0, lf));
        pending.erase(0, lf + 1);
      }
      // A line without its end is cut where the logger would cut it.
      if (pending.size() >= base::Logger::kMaxLine) {
        log_->Print(pending);
        pending.clear();
      }
      continue;
    }
    // The end of the pipe, or nothing more while stopping.
    if (n == 0 && (pfds[0].revents != 0 || stopping)) break;
  }
  if (!pending.empty()) log_->Print(pending);
}

std::string helperLogPath() { return inDir(winsvc::LogDir(), "helper.log"); }

void migrateFolders() {
  winsvc::MigrationReport rep = winsvc::MigrateLegacyFolder();
  if (rep.lines.empty()) return;
  std::vector<std::string> lines = std::move(rep.lines);
  // A unit written by the earlier build still sends the host's output to the old folder.
  if (auto r = winsvc::RetargetUnitLog(); !r) {
    lines.push_back(base::Format("migration: service unit not updated: %v", r.error()));
  } else if (*r) {
    lines.push_back("migration: the service's output now goes to " + winsvc::HostLogPath());
  }
  auto log = openLog(helperLogPath());
  for (const std::string& l : lines) log->Printf("%s", l);
}

}  // namespace quillowmar::cmd
