#include "agent/internal/platform/linux/linux_desktop.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/format.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// PasswdEntry looks up the account of the real user: its home folder and name.
bool PasswdEntry(std::string* home, std::string* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return false;
  if (home) *home = pw.pw_dir ? pw.pw_dir : "";
  if (name) *name = pw.pw_name ? pw.pw_name : "";
  return true;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

base::Result<std::string> HomeDir() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  std::string home;
  if (PasswdEntry(&home, nullptr) && !home.empty()) return home;
  return base::Fail(base::Error("$HOME is not defined"));
}

base::Result<std::string> CacheDir() {
  if (const char* x = ::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    if (x[0] != '/') return base::Fail(base::Error("path in $XDG_CACHE_HOME is relative"));
    return std::string(x);
  }
  auto home = HomeDir();
  if (!home) return home;
  return Join(*home, ".cache");
}

base::Status MakeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    if (IsDir(path)) return base::Ok();
    return base::Fail(base::FromErrno(err, "mkdir", path));
  }
  return base::Ok();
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
  std::vector<protocol::Entry> out;
  for (const std::string& cand :
       {Join(*home, "Desktop"), Join(*home, "Documents"), Join(*home, "Downloads"), *home}) {
    if (IsDir(cand)) {
      protocol::Entry e;
      e.Name = cand;
      e.Dir = true;
      out.push_back(std::move(e));
    }
  }
  std::vector<std::string> volumes;
  if (volume_dirs_) {
    volumes = *volume_dirs_;
  } else if (std::string user = UserName(); !user.empty()) {
    volumes = {"/media/" + user, "/run/media/" + user};
  }
  for (const auto& vol : volumes) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(vol, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) continue;  // an unreadable volume folder is left out
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      protocol::Entry e;
      e.Name = Join(vol, n);
      e.Dir = true;
      out.push_back(std::move(e));
    }
  }
  return out;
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
