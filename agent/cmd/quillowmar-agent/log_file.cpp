#include <fcntl.h>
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
