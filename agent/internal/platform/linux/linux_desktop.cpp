#include "agent/internal/platform/linux/linux_desktop.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/internal/platform/folders.hpp"
#include "internal/base/format.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {

base::Result<std::string> CacheDir() {
  if (const char* x = ::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    if (x[0] != '/') return base::Fail(base::Error("path in $XDG_CACHE_HOME is relative"));
    return std::string(x);
  }
  auto home = HomeDir();
  if (!home) return home;
  return Join(*home, ".cache");
}

LinuxDesktopBase::LinuxDesktopBase(DesktopOptions opts, std::optional<std::vector<std::string>> volume_dirs)
    : opts_(std::move(opts)), volume_dirs_(std::move(volume_dirs)) {}

base::Result<std::string> LinuxDesktopBase::ClipboardDir() {
  auto cache = CacheDir();
  if (!cache) return cache;
  std::string dir = Join(Join(*cache, "Quillowmar"), "Zwischenablage");
  if (auto s = MakeDirs(dir, 0700); !s) return base::Fail(s.error());
  return dir;
}

base::Result<std::string> LinuxDesktopBase::IncomingDir() {
  auto home = HomeDir();
  if (!home) return home;
  std::string dir = Join(*home, "Desktop");
  if (auto s = MakeDirs(dir, 0755); !s) return base::Fail(s.error());
  return dir;
}

base::Result<std::vector<protocol::Entry>> LinuxDesktopBase::Roots() {
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  std::vector<std::string> volumes;
  if (volume_dirs_) {
    volumes = *volume_dirs_;
  } else if (std::string user = UserName(); !user.empty()) {
    volumes = {"/media/" + user, "/run/media/" + user};
  }
  return UserRoots(*home, volumes);
}

std::string LinuxDesktopBase::UserName() {
  std::call_once(user_once_, [this] {
    std::string name;
    if (PasswdEntry(nullptr, &name)) user_name_ = name;
  });
  return user_name_;
}

base::Status LinuxDesktopBase::RunAsUser(const std::function<base::Status()>& fn) {
  // The agent already runs as the user whose desktop this is.
  if (!fn) return base::Ok();
  return fn();
}

base::Status LinuxDesktopBase::SecureAttention() {
  if (opts_.HostMode && opts_.SAS) return opts_.SAS();
  return base::Fail(base::ErrNotSupported());
}

}  // namespace quillowmar::platform
