#include "agent/internal/winsvc/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "agent/internal/winsvc/build_info.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/file.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::winsvc {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::FromErrno;
using base::Ok;
using base::Result;
using base::Status;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// join joins path elements and cleans the result lexically.
std::string join(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  for (auto part : parts) p /= std::filesystem::path(part);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string dirOf(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// kTempPrefix starts the names of savePrivateFile's temporary files, which
// go on with the decimal digits of randomSuffix().
constexpr std::string_view kTempPrefix = ".agent-";

bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view digits = name.substr(kTempPrefix.size());
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint32_t randomSuffix() {
  uint32_t v = 0;
  if (::getentropy(&v, sizeof v) != 0) {
    v = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v));
  }
  return v;
}

Status mkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(FromErrno(ENOTDIR, "mkdir", dir));
  }
  // Parent first: the path without its last element.
  std::string_view p = trimTrailingSlashes(dir);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) {
    std::string_view parent = trimTrailingSlashes(p.substr(0, slash));
    if (!parent.empty()) {
      Status st2 = mkdirAll(std::string(parent));
      if (!st2) return st2;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(FromErrno(e, "mkdir", dir));
  }
  return Ok();
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  auto data = ReadPrivateFile(path);
  if (!data) return Fail(std::move(data.error()));
  auto cfg = base::json::Decode<Config>(*data);
  if (!cfg) return Fail(std::move(cfg.error()));
  if (cfg->Server.empty() || cfg->DeviceID.empty() || cfg->Token.empty()) {
    return Fail(Error("incomplete agent configuration"));
  }
  auto [server, changed] = migrateServer(cfg->Server);
  if (changed) {
    cfg->Server = std::move(server);
    (void)SaveConfig(path, cfg->Server, cfg->DeviceID, cfg->Token);  // tried again at the next load
  }
  return cfg;
}

Status SaveConfig(const std::string& path, std::string_view server, std::string_view deviceID,
                  std::string_view token) {
  Config c{std::string(server), std::string(deviceID), std::string(token)};
  return savePrivateFile(path, base::json::EncodeIndent(c));
}

Status savePrivateFile(const std::string& path, std::string_view data) {
  const std::string prefix = join({dirOf(path), kTempPrefix});
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + std::to_string(randomSuffix());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(FromErrno(errno, "open", tmp));

  const auto fail = [&](int e, std::string_view op) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(FromErrno(e, op, tmp));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod");  // whatever the umask
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, "sync");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(FromErrno(e, "rename", tmp + " " + path));
  }
  // Until the directory itself is on disk, a power loss may bring the old
  // entry back.
  return syncDir(dirOf(path));
}

Status syncDir(const std::string& dir) {
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Fail(FromErrno(errno, "open", dir));
  if (::fsync(dfd.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    // EINVAL/ENOTSUP: a file system without directory sync (nothing to wait for).
    return Fail(FromErrno(errno, "sync", dir));
  }
  return Ok();
}

int RemoveStaleTempFiles(const std::string& dir, base::WallTime now, base::Duration maxAge) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!isTempName(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = base::ModTime(st);
    if (now - changed < maxAge) continue;  // possibly a write under way
    // unlinkat removes the entry itself, whatever it may have become since.
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::pair<std::string, bool> migrateServer(std::string_view server) {
  const std::string s = std::string(trimTrailingSlashes(lower(server)));
  const std::string bare = "https://" + lower(MakerDomain());
  const std::string www = "https://www." + lower(MakerDomain());
  if (s == bare || s == www) return {std::string(DefaultPortalURL()), true};
  return {std::string(server), false};
}

Result<std::string> WSURL(std::string_view server, std::string_view path) {
  const std::string_view s = trimTrailingSlashes(server);
  auto parsed = boost::urls::parse_uri_reference(s);
  if (!parsed) return Fail(base::Errorf("parse %q: %s", s, parsed.error().message()));
  // Boost.URL 1.81 reads "http://h:bad" as host "h", empty port, path "bad";
  // a path behind an authority must start with "/".
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    if (parsed->has_port()) {
      return Fail(base::Errorf("parse %q: invalid port %q after host", s,
                               ":" + std::string(parsed->port()) + std::string(parsed->encoded_path())));
    }
    return Fail(base::Errorf("parse %q: invalid URL", s));
  }
  try {
    boost::urls::url u(*parsed);
    const std::string scheme = lower(u.scheme());
    if (scheme == "http") {
      u.set_scheme("ws");
    } else if (scheme == "https") {
      u.set_scheme("wss");
    } else {
      return Fail(base::Errorf("unsupported server scheme %q", scheme));
    }
    const size_t q = path.find('?');
    u.set_path(std::string(u.path()) + std::string(path.substr(0, q)));
    if (q != std::string_view::npos) {
      std::string_view query = path.substr(q + 1);
      if (query.empty()) {
        u.remove_query();
      } else {
        u.set_encoded_query(query);
      }
    }
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return Fail(base::Errorf("parse %q: %s", path, e.what()));
  }
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

namespace {

// xdgBase is the XDG variable's folder, or "" where the rules say to ignore
// it (unset, empty, relative).
std::string xdgBase(EnvLookup env, const char* name) {
  const char* v = env != nullptr ? env(name) : nullptr;
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

std::string fallbackDir(Layout layout) {
  if (layout == Layout::kMac) return join({TempDir(), "quillowmar-agent"});
  return join({TempDir(), "quillowmar-agent-" + std::to_string(::geteuid())});
}

const char* processEnv(const char* name) { return std::getenv(name); }

}  // namespace

Dirs dirsFor(Layout layout, std::string_view home, EnvLookup env) {
  if (layout == Layout::kMac) {
    std::string d = home.empty() ? fallbackDir(layout) : join({home, "Library", "Application Support", "Quillowmar"});
    return Dirs{d, d};
  }
  Dirs d;
  if (std::string x = xdgBase(env, "XDG_CONFIG_HOME"); !x.empty()) {
    d.config = join({x, "quillowmar"});
  } else if (!home.empty()) {
    d.config = join({home, ".config", "quillowmar"});
  } else {
    d.config = fallbackDir(layout);
  }
  if (std::string x = xdgBase(env, "XDG_STATE_HOME"); !x.empty()) {
    d.logs = join({x, "quillowmar"});
  } else if (!home.empty()) {
    d.logs = join({home, ".local", "state", "quillowmar"});
  } else {
    d.logs = fallbackDir(layout);
  }
  return d;
}

std::string configDirFor(std::string_view home) { return dirsFor(kLayout, home, processEnv).config; }
std::string logDirFor(std::string_view home) { return dirsFor(kLayout, home, processEnv).logs; }

std::string legacyDirFor(std::string_view home) {
  if (home.empty()) return {};
  return join({home, "Library", "Application Support", "Quillowmar"});
}

std::string ConfigDir() { return configDirFor(homeDir()); }
std::string LogDir() { return logDirFor(homeDir()); }

std::string configPath() { return join({ConfigDir(), "agent.json"}); }

std::string hostPasswordPath() { return join({ConfigDir(), "host-password.hash"}); }

std::string UpdateStatusPath() { return join({ConfigDir(), "update-status.json"}); }

Status ProtectDir(const std::string& dir) {
  Status st = mkdirAll(dir);
  if (!st) return st;
  // The folder itself, never what a link there points to.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(Errorf("folder %s is a symbolic link, not a folder", dir));
    return Fail(FromErrno(errno, "open", dir));
  }
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return Fail(FromErrno(errno, "stat", dir));
  if (sb.st_uid != ::geteuid()) {
    return Fail(Errorf("folder %s belongs to another user (uid %d)", dir, static_cast<int>(sb.st_uid)));
  }
  if (::fchmod(fd.Get(), 0700) != 0) return Fail(FromErrno(errno, "chmod", dir));
  return Ok();
}

namespace {

std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// checkDirFd checks the opened folder (see CheckPrivateDir).
Status checkDirFd(int fd, const std::string& dir) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return Fail(FromErrno(errno, "stat", dir));
  if (sb.st_uid != ::geteuid()) {
    return Fail(Errorf("configuration folder %s belongs to another user (uid %d): refused", dir,
                       static_cast<int>(sb.st_uid)));
  }
  if ((sb.st_mode & 077) != 0) {
    return Fail(Errorf("configuration folder %s has permission %s, not 0700: refused (chmod 700 %s)", dir,
                       octal(sb.st_mode), dir));
  }
  return Ok();
}

Result<base::UniqueFd> openPrivateDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) return Fail(Errorf("configuration folder %s is a symbolic link: refused", dir));
    if (e == ENOTDIR) {
      struct stat sb {};
      if (::lstat(dir.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
        return Fail(Errorf("configuration folder %s is a symbolic link: refused", dir));
      }
    }
    return Fail(FromErrno(e, "open", dir));
  }
  if (Status st = checkDirFd(fd.Get(), dir); !st) return Fail(st.error());
  return fd;
}

}  // namespace

Status CheckPrivateDir(const std::string& dir) {
  auto fd = openPrivateDir(dir);
  if (!fd) return Fail(fd.error());
  return Ok();
}

Result<std::string> ReadPrivateFile(const std::string& path) {
  const std::string dir = dirOf(path);
  const std::string name = std::filesystem::path(path).filename().string();
  auto dfd = openPrivateDir(dir);
  if (!dfd) {
    // No folder, no file: the caller still sees the file's does-not-exist.
    if (base::Is(dfd.error(), base::ErrorKind::kNotExist)) return Fail(FromErrno(ENOENT, "open", path));
    return Fail(dfd.error());
  }
  if (name.empty() || name == "." || name == "..") return Fail(FromErrno(EISDIR, "open", path));
  // O_NONBLOCK: a FIFO put in the file's place does not hold the open.
  base::UniqueFd fd(::openat(dfd->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail(Errorf("open %s: a symbolic link: refused", path));
    return Fail(FromErrno(errno, "open", path));
  }
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return Fail(FromErrno(errno, "stat", path));
  if (!S_ISREG(sb.st_mode)) return Fail(Errorf("open %s: not a regular file: refused", path));
  if (sb.st_uid != ::geteuid()) {
    return Fail(Errorf("open %s: belongs to another user (uid %d): refused", path, static_cast<int>(sb.st_uid)));
  }
  if ((sb.st_mode & 022) != 0) {
    return Fail(Errorf("open %s: others may write it (permission %s): refused (chmod 600 %s)", path,
                       octal(sb.st_mode), path));
  }
  if (sb.st_size > static_cast<off_t>(kMaxPrivateFile)) {
    return Fail(Errorf("open %s: larger than %d bytes: refused", path, static_cast<int>(kMaxPrivateFile)));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxPrivateFile) {
      return Fail(Errorf("open %s: larger than %d bytes: refused", path, static_cast<int>(kMaxPrivateFile)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace quillowmar::winsvc
