#include "agent/internal/platform/folders.hpp"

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

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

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

base::Result<std::string> HomeDir() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  std::string home;
  if (PasswdEntry(&home, nullptr) && !home.empty()) return home;
  return base::Fail(base::Error("$HOME is not defined"));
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

std::vector<protocol::Entry> UserRoots(const std::string& home, const std::vector<std::string>& volumeDirs) {
  std::vector<protocol::Entry> out;
  auto folder = [&](std::string path) {
    protocol::Entry e;
    e.Name = std::move(path);
    e.Dir = true;
    out.push_back(std::move(e));
  };
  for (const std::string& cand : {Join(home, "Desktop"), Join(home, "Documents"), Join(home, "Downloads"), home}) {
    if (IsDir(cand)) folder(cand);
  }
  for (const auto& vol : volumeDirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(vol, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) continue;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) folder(Join(vol, n));
  }
  return out;
}

}  // namespace quillowmar::platform
