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
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "agent/internal/winsvc/build_info.hpp"
#include "internal/base/file.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::winsvc {
namespace {

using base::Error;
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
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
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
  auto data = base::ReadFile(path);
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
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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

std::string configDirFor(std::string_view home) {
  if (home.empty()) return join({TempDir(), "quillowmar-agent"});
  return join({home, "Library", "Application Support", "Quillowmar"});
}

std::string ConfigDir() { return configDirFor(homeDir()); }

std::string configPath() { return join({ConfigDir(), "agent.json"}); }

std::string hostPasswordPath() { return join({ConfigDir(), "host-password.hash"}); }

std::string UpdateStatusPath() { return join({ConfigDir(), "update-status.json"}); }

Status ProtectDir(const std::string& dir) {
  Status st = mkdirAll(dir);
  if (!st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(FromErrno(errno, "chmod", dir));
  return Ok();
}

}  // namespace quillowmar::winsvc
