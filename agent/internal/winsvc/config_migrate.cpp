#include "agent/internal/winsvc/config_migrate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::winsvc {
namespace {

using base::Errorf;
using base::Fail;
using base::FromErrno;
using base::Ok;
using base::Status;
using base::UniqueFd;

struct Known {
  const char* name;
  bool log;
};
constexpr Known kKnown[] = {
    {"agent.json", false}, {"host-password.hash", false}, {"update-status.json", false},
    {"helper.log", true},  {"helper.log.1", true},        {"host.log", true},
};

bool isKnown(std::string_view name) {
  for (const Known& k : kKnown) {
    if (name == k.name) return true;
  }
  return false;
}

bool isTempName(std::string_view name) {
  if (!name.starts_with(".agent-") || name.size() == 7) return false;
  for (char c : name.substr(7)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void step(const MigrationHooks& hooks) {
  if (hooks.before) hooks.before();
}

void syncFd(int fd) { (void)::fsync(fd); }

// sameContent reports whether the two regular files hold the same bytes.
bool sameContent(int afd, const char* name, int bfd) {
  UniqueFd a(::openat(afd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd b(::openat(bfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!a || !b) return false;
  struct stat sa {}, sb {};
  if (::fstat(a.Get(), &sa) != 0 || ::fstat(b.Get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  char ba[8192], bb[8192];
  for (;;) {
    ssize_t na = ::read(a.Get(), ba, sizeof ba);
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      ssize_t nb = ::read(b.Get(), bb + got, static_cast<size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (std::memcmp(ba, bb, got) != 0) return false;
    if (na == 0) {
      char extra;
      return ::read(b.Get(), &extra, 1) == 0;
    }
  }
}

std::string tempName() {
  uint32_t v = 0;
  if (::getentropy(&v, sizeof v) != 0) v = static_cast<uint32_t>(::getpid());
  return ".agent-" + std::to_string(v);
}

// copyInto copies the open source into a new temporary file of dir and
// gives back its name once the data is on disk.
base::Result<std::string> copyInto(int src, int dir, const MigrationHooks& hooks) {
  std::string tmp;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    tmp = tempName();
    step(hooks);
    out.Reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return Fail(FromErrno(errno, "open", tmp));
  const auto fail = [&](int e, const char* op) {
    out.Reset();
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return Fail(FromErrno(e, op, tmp));
  };
  if (::fchmod(out.Get(), 0600) != 0) return fail(errno, "chmod");
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "read");
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.Get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno, "write");
      off += w;
    }
  }
  if (::fsync(out.Get()) != 0) return fail(errno, "sync");
  if (::close(out.Release()) != 0) return fail(errno, "close");
  return tmp;
}

enum class Outcome { kMoved, kAbsent, kConflict, kRefused };

struct MoveResult {
  Outcome outcome;
  std::string why;
};

// moveOne moves name from the folder from into the folder to (see
// migrateFolder).
MoveResult moveOne(int from, int to, const char* name, const MigrationHooks& hooks) {
  struct stat ss {};
  if (::fstatat(from, name, &ss, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {Outcome::kAbsent, {}};
    return {Outcome::kRefused, std::strerror(errno)};
  }
  if (!S_ISREG(ss.st_mode)) return {Outcome::kRefused, "not a regular file"};
  if (ss.st_uid != ::geteuid()) return {Outcome::kRefused, "belongs to another user"};

  const auto dropOld = [&]() -> MoveResult {
    step(hooks);
    if (::unlinkat(from, name, 0) != 0 && errno != ENOENT) return {Outcome::kRefused, std::strerror(errno)};
    syncFd(from);
    return {Outcome::kMoved, {}};
  };

  struct stat ds {};
  if (::fstatat(to, name, &ds, AT_SYMLINK_NOFOLLOW) == 0) {
    // A move cut short after the new name was made, or the same file twice.
    if (S_ISREG(ds.st_mode) && sameContent(from, name, to)) return dropOld();
    return {Outcome::kConflict, "a different file of that name exists in the new folder"};
  }

  bool copy = hooks.copyAcross;
  if (!copy) {
    step(hooks);
#if defined(__linux__)
    const int renamed = ::renameat2(from, name, to, name, RENAME_NOREPLACE);
#elif defined(__APPLE__)
    const int renamed = ::renameatx_np(from, name, to, name, RENAME_EXCL);
#else
    errno = ENOSYS;
    const int renamed = -1;
#endif
    if (renamed == 0) {
      syncFd(to);
      syncFd(from);
      return {Outcome::kMoved, {}};
    }
    const int e = errno;
    if (e == EEXIST) return {Outcome::kConflict, "a file of that name appeared in the new folder"};
    if (e == ENOENT) return {Outcome::kAbsent, {}};  // moved by another process
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
      // No exchange-free rename here: a hard link never replaces either.
      step(hooks);
      if (::linkat(from, name, to, name, 0) == 0) {
        syncFd(to);
        return dropOld();
      }
      if (errno == EEXIST) return {Outcome::kConflict, "a file of that name appeared in the new folder"};
      copy = true;
    } else if (e == EXDEV) {
      copy = true;
    } else {
      return {Outcome::kRefused, std::strerror(e)};
    }
  }

  UniqueFd src(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) return {Outcome::kRefused, std::strerror(errno)};
  auto tmp = copyInto(src.Get(), to, hooks);
  if (!tmp) return {Outcome::kRefused, tmp.error().Message()};
  step(hooks);
  const int linked = ::linkat(to, tmp->c_str(), to, name, 0);
  const int e = errno;
  step(hooks);
  (void)::unlinkat(to, tmp->c_str(), 0);
  syncFd(to);
  if (linked != 0) {
    if (e == EEXIST) return {Outcome::kConflict, "a file of that name appeared in the new folder"};
    return {Outcome::kRefused, std::strerror(e)};
  }
  return dropOld();
}

// openOwnDir opens dir, not following a link, if it is this user's folder.
base::Result<UniqueFd> openOwnDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(FromErrno(errno, "open", dir));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(FromErrno(errno, "stat", dir));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("%s belongs to another user", dir));
  return fd;
}

std::vector<std::string> entries(int dirfd) {
  std::vector<std::string> out;
  int dup = ::dup(dirfd);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return out;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

MigrationReport migrateFolder(const std::string& legacy, const Dirs& to, const MigrationHooks& hooks) {
  MigrationReport rep;
  struct stat st {};
  if (legacy.empty() || ::lstat(legacy.c_str(), &st) != 0) return rep;  // nothing to move
  auto from = openOwnDir(legacy);
  if (!from) {
    rep.lines.push_back(base::Format("migration: %s left alone: %v", legacy, from.error()));
    return rep;
  }
  UniqueFd cfgDir, logDir;
  for (auto [dir, fd] : {std::pair{&to.config, &cfgDir}, std::pair{&to.logs, &logDir}}) {
    if (Status s = ProtectDir(*dir); !s) {
      rep.lines.push_back(base::Format("migration: %s not moved: %v", legacy, s.error()));
      return rep;
    }
    auto d = openOwnDir(*dir);
    if (!d) {
      rep.lines.push_back(base::Format("migration: %s not moved: %v", legacy, d.error()));
      return rep;
    }
    *fd = std::move(*d);
  }

  // A copy across file systems that was cut short leaves its temporary file
  // (the config folder's are swept by the host at its start).
  if (to.logs != to.config) (void)RemoveStaleTempFiles(to.logs, std::chrono::system_clock::now());

  bool left = false;
  for (const Known& k : kKnown) {
    MoveResult r = moveOne(from->Get(), k.log ? logDir.Get() : cfgDir.Get(), k.name, hooks);
    switch (r.outcome) {
      case Outcome::kMoved:
        ++rep.moved;
        break;
      case Outcome::kAbsent:
        break;
      case Outcome::kConflict:
      case Outcome::kRefused:
        left = true;
        rep.lines.push_back(base::Format("migration: %s left in %s: %s", k.name, legacy, r.why));
        break;
    }
  }
  if (rep.moved > 0) {
    rep.lines.insert(rep.lines.begin(), base::Format("migrated %d files from %s to %s and %s", rep.moved, legacy,
                                                     to.config, to.logs));
  }
  if (left) return rep;

  // What an interrupted write of the earlier build left, old enough to be
  // no write under way; then the folder, if nothing else is in it.
  (void)RemoveStaleTempFiles(legacy, std::chrono::system_clock::now());
  std::vector<std::string> rest;
  for (std::string& n : entries(from->Get())) {
    if (!isKnown(n) && !isTempName(n)) rest.push_back(std::move(n));
  }
  if (!rest.empty()) {
    rep.lines.push_back(base::Format("migration: %s kept: %d entries that are not the agent's", legacy,
                                     static_cast<int>(rest.size())));
    return rep;
  }
  from->Reset();
  step(hooks);
  if (::rmdir(legacy.c_str()) != 0) return rep;
  rep.legacyRemoved = true;
  std::filesystem::path p(legacy);
  for (int up = 0; up < 2 && p.has_parent_path(); ++up) {
    p = p.parent_path();
    const std::string name = p.filename().string();
    if (name != "Application Support" && name != "Library") break;
    step(hooks);
    if (::rmdir(p.c_str()) != 0) break;
  }
  return rep;
}

MigrationReport MigrateLegacyFolder() {
  if (kLayout == Layout::kMac) return {};
  const std::string home = homeDir();
  if (home.empty()) return {};
  return migrateFolder(legacyDirFor(home), Dirs{ConfigDir(), LogDir()});
}

}  // namespace quillowmar::winsvc
