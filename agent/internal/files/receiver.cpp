#include "agent/internal/files/receiver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::files {
namespace {

// ---- names ----------------------------------------------------------------

using base::DecodeRune;
constexpr char32_t kReplacement = base::kReplacementRune;

bool replaced(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == kReplacement) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(r) != std::u32string_view::npos;
}

// upperASCII gives the upper case of s when it consists of characters whose
// upper case is ASCII (ASCII itself, "ı" → "I", "ſ" → "S"), else "".
std::string upperASCII(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    if (r == 0x131) {
      r = U'I';
    } else if (r == 0x17F) {
      r = U'S';
    } else if (r >= 0x80) {
      return {};
    } else if (r >= U'a' && r <= U'z') {
      r -= U'a' - U'A';
    }
    out.push_back(static_cast<char>(r));
  }
  return out;
}

const std::set<std::string, std::less<>>& reservedNames() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (int d = 1; d <= 9; d++) {
      s.insert(base::Format("COM%d", d));
      s.insert(base::Format("LPT%d", d));
    }
    return s;
  }();
  return names;
}

// splitExt splits name at its last "." (the extension keeps the dot).
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// freeName returns name, or "stem (n).ext" for the smallest n ≥ 2, that
// taken() does not report as existing.
template <class Taken>
std::string freeName(const std::string& name, Taken taken) {
  if (!taken(name)) return name;
  auto [stem, ext] = splitExt(name);
  for (uint64_t n = 2;; n++) {
    std::string cand = base::Format("%s (%d)%s", stem, n, ext);
    if (!taken(cand)) return cand;
  }
}

// ---- file helpers ---------------------------------------------------------

// The search for a free name and the rename into it run under this lock, so
// two uploads of one name, even of different receivers, never meet.
std::mutex& renameMu() {
  static std::mutex mu;
  return mu;
}

// The temporary files of the uploads running in this process, by device
// and inode: a sweep for leftovers never takes one of them.
struct liveParts {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> files;
  static liveParts& get() {
    static liveParts l;
    return l;
  }
  void add(dev_t d, ino_t i) {
    std::lock_guard lk(mu);
    files.emplace(d, i);
  }
  void remove(dev_t d, ino_t i) {
    std::lock_guard lk(mu);
    files.erase({d, i});
  }
  bool has(dev_t d, ino_t i) {
    std::lock_guard lk(mu);
    return files.contains({d, i});
  }
};

bool partPattern(std::string_view name) {
  constexpr std::string_view kPrefix = ".quillowmar-", kSuffix = ".part";
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// removeLeftoversIn deletes the leftovers in the open folder dirfd (see
// Receiver::RemoveLeftovers) and adds their number to removed.
base::Status removeLeftoversIn(int dirfd, const std::string& shown, size_t& removed) {
  base::UniqueFd listing(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return base::Fail(base::FromErrno(errno, "open", shown));
  DIR* d = ::fdopendir(listing.Get());
  if (d == nullptr) return base::Fail(base::FromErrno(errno, "opendir", shown));
  (void)listing.Release();  // the DIR owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (partPattern(e->d_name)) names.emplace_back(e->d_name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::Fail(base::FromErrno(readErr, "readdir", shown));
  const uid_t self = ::geteuid();
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self || liveParts::get().has(st.st_dev, st.st_ino)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < kLeftoverAge) continue;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) ++removed;
  }
  return base::Ok();
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string randomToken() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<unsigned char, 12> raw{};
  if (::getentropy(raw.data(), raw.size()) != 0) {
    std::random_device rd;
    for (auto& c : raw) c = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % 36]);
  return out;
}

// makeDirs creates dir and its missing parents with perm (like mkdir -p).
base::Status makeDirs(const std::string& dir, mode_t perm) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), perm) != 0 && errno != EEXIST) return base::Fail(base::FromErrno(errno, "mkdir", part));
  }
  return base::Ok();
}

base::Result<base::UniqueFd> openDir(int at, const std::string& name, const std::string& shown, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  base::UniqueFd fd(::openat(at, name.c_str(), flags));
  if (!fd) return base::Fail(base::FromErrno(errno, "open", shown));
  return fd;
}

// renameNoReplace moves from to to inside dirfd and fails with EEXIST
// instead of replacing anything that appeared at to in the meantime.
int renameNoReplace(int dirfd, const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#elif defined(__APPLE__)
  if (::renameatx_np(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != EINVAL && errno != ENOTSUP) return errno;
#endif
  // The file system cannot rename without replacing: link, then unlink.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dirfd, from.c_str(), 0);
  return 0;
}


base::Error errNotRegular() { return base::Error("keine reguläre Datei"); }
base::Error errUnknown() { return base::Error("unbekannte Übertragung"); }

}  // namespace

bool CleanAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string_view::npos) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

// ---- SafeName, UniquePath -------------------------------------------------

std::string SafeName(std::string_view raw) {
  // 1. Only the last path element.
  if (size_t cut = raw.find_last_of("/\\"); cut != std::string_view::npos) raw.remove_prefix(cut + 1);

  // 2. Control characters, U+FFFD (and so every invalid byte) and the
  // characters Windows forbids in names become "_".
  std::string name;
  name.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    auto [r, n] = DecodeRune(raw, i);
    if (replaced(r)) {
      name.push_back('_');
    } else {
      name.append(raw.substr(i, n));
    }
    i += n;
  }

  // 3. White space at both ends, dots and spaces at the end.
  std::string_view t = base::TrimUnicodeSpace(name);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  name = std::string(t);

  // 4. At most 200 bytes, keeping a short extension, never splitting a
  // character.
  if (name.size() > kMaxNameBytes) {
    std::string_view ext = splitExt(name).second;
    if (ext.size() > kMaxExtBytes) ext = {};
    size_t cut = kMaxNameBytes - ext.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
    name = name.substr(0, cut) + std::string(ext);
  }

  // 5. Device names stay usable as file names only with a prefix.
  const std::string base = upperASCII(base::TrimUnicodeSpace(std::string_view(name).substr(0, name.find('.'))));
  if (name.empty() || reservedNames().contains(base)) name.insert(0, "_");

  // 6. Nothing left worth a name.
  if (name.find_first_not_of('_') == std::string::npos) return "datei";
  return name;
}

std::string UniquePath(const std::string& dir, const std::string& name) {
  // Only a name that lstat finds is taken; any other answer is left to the
  // operation that uses the path, which then reports the real error.
  return join(dir, freeName(name, [&](const std::string& cand) {
                struct stat st;
                return ::lstat(join(dir, cand).c_str(), &st) == 0;
              }));
}

// ---- downloads ------------------------------------------------------------

base::Result<OpenFile> OpenForRead(const std::string& path) {
  if (!CleanAbsolute(path)) return base::Fail(base::Error("ungültiger Pfad"));
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::Fail(base::FromErrno(errno, "open", path));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(errNotRegular());
  const int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return base::Fail(base::FromErrno(errno, "open", path));
  return OpenFile{std::move(fd), static_cast<int64_t>(st.st_size)};
}

ChunkRead ReadChunk(int fd, std::span<char> buffer) {
  ChunkRead out;
  while (out.N < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + out.N, buffer.size() - out.N);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.Status = base::Fail(base::FromErrno(errno, "read"));
      return out;
    }
    if (n == 0) {
      out.Status = base::Fail(base::ErrEOF());
      return out;
    }
    out.N += static_cast<size_t>(n);
  }
  return out;
}

// ---- uploads --------------------------------------------------------------

struct Receiver::incoming {
  std::mutex wmu;         // serialises the file's writes, its close and removal
  base::UniqueFd f;       // the open temporary file; closed once the upload ends
  base::UniqueFd dirfd;   // the target folder, as opened at the start
  std::string dir;        // its path
  std::string partName;   // the temporary file's name in the folder
  std::string part;       // its path
  std::string name;       // the safe final name
  int64_t size = 0;       // announced size
  int64_t received = 0;   // bytes written so far
  bool clip = false;
  bool gone = false;      // ended or cancelled: the file is closed and handled
  std::optional<std::pair<dev_t, ino_t>> live;  // listed in liveParts while running
};

Receiver::~Receiver() { CancelAll(); }

base::Status Receiver::run(const Work& work) const {
  if (Exec) return Exec(work);
  return work();
}

size_t Receiver::Running() const {
  std::lock_guard lock(mu);
  return in.size();
}

base::Status Receiver::Start(uint32_t id, std::string_view name, int64_t size, bool clip) {
  if (size < 0 || (MaxSize > 0 && size > MaxSize)) {
    return base::Fail(base::Error(base::Format("Datei zu groß (Limit %d MB)", MaxSize / 1048576)));
  }
  std::lock_guard lock(mu);
  if (in.contains(id)) return base::Fail(base::Error("Übertragung läuft bereits"));
  if (in.size() >= kMaxUploads) return base::Fail(base::Error("zu viele gleichzeitige Übertragungen"));

  auto up = std::make_shared<incoming>();
  up->name = SafeName(name);
  up->size = size;
  up->clip = clip;

  auto st = run([&]() -> base::Status {
    const bool ownClip = clip && ClipDir;
    const auto& dirFn = ownClip ? ClipDir : Dir;
    if (!dirFn) return base::Fail(base::Error("files: no target folder"));
    auto dir = dirFn();
    if (!dir) return base::Fail(dir.error());
    if (dir->empty()) return base::Fail(base::Error("files: empty target folder"));
    if (clip && !ownClip) {
      // Our own subfolder: made here, and never a link to elsewhere.
      if (auto s = makeDirs(*dir, 0700); !s) return s;
      auto parent = openDir(AT_FDCWD, *dir, *dir, true);
      if (!parent) return base::Fail(parent.error());
      const std::string sub(kClipSubdir);
      up->dir = join(*dir, sub);
      if (::mkdirat(parent->Get(), sub.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(base::FromErrno(errno, "mkdir", up->dir));
      }
      auto d = openDir(parent->Get(), sub, up->dir, false);
      if (!d) return base::Fail(d.error());
      up->dirfd = std::move(*d);
    } else {
      up->dir = *dir;
      auto d = openDir(AT_FDCWD, *dir, *dir, true);
      if (!d) return base::Fail(d.error());
      up->dirfd = std::move(*d);
    }
    // O_EXCL with O_NOFOLLOW: never an existing file, never through a link.
    for (int attempt = 0;; attempt++) {
      up->partName = ".quillowmar-" + randomToken() + ".part";
      up->part = join(up->dir, up->partName);
      up->f.Reset(::openat(up->dirfd.Get(), up->partName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (up->f) break;
      if (errno != EEXIST || attempt >= 100) return base::Fail(base::FromErrno(errno, "open", up->part));
    }
    struct stat st {};
    if (::fchmod(up->f.Get(), 0600) != 0 || ::fstat(up->f.Get(), &st) != 0) {
      const int e = errno;
      discard(*up);
      return base::Fail(base::FromErrno(e, "chmod", up->part));
    }
    up->live = {st.st_dev, st.st_ino};
    liveParts::get().add(st.st_dev, st.st_ino);
    return base::Ok();
  });
  if (!st) {
    if (up->f) discard(*up);  // Exec failed after the work made the file
    return st;
  }
  if (!up->f) return base::Fail(base::Error("files: temporary file not created"));
  in.emplace(id, std::move(up));
  return base::Ok();
}

void Receiver::discard(incoming& up) {
  up.f.Reset();
  if (up.dirfd && !up.partName.empty()) ::unlinkat(up.dirfd.Get(), up.partName.c_str(), 0);
  up.dirfd.Reset();
  up.gone = true;
  forget(up);
}

void Receiver::forget(incoming& up) {
  if (up.live) liveParts::get().remove(up.live->first, up.live->second);
  up.live.reset();
}

base::Result<size_t> Receiver::RemoveLeftovers() {
  size_t removed = 0;
  std::optional<base::Error> failed;
  auto st = run([&]() -> base::Status {
    // A folder that is not there (yet) has nothing to sweep.
    auto sweep = [&](int at, const std::string& name, const std::string& shown, bool follow) {
      base::UniqueFd d(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
      if (!d) {
        if (errno != ENOENT && !failed) failed = base::FromErrno(errno, "open", shown);
        return d;
      }
      if (auto s = removeLeftoversIn(d.Get(), shown, removed); !s && !failed) failed = s.error();
      return d;
    };
    if (Dir) {
      if (auto dir = Dir(); dir && !dir->empty()) {
        auto d = sweep(AT_FDCWD, *dir, *dir, true);
        // The clipboard subfolder is ours: swept when it is there, never
        // through a link.
        if (d && !ClipDir) {
          const std::string sub(kClipSubdir);
          struct stat s {};
          if (::fstatat(d.Get(), sub.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode)) {
            (void)sweep(d.Get(), sub, join(*dir, sub), false);
          }
        }
      } else if (!dir && !failed) {
        failed = dir.error();
      }
    }
    if (ClipDir) {
      if (auto dir = ClipDir(); dir && !dir->empty()) {
        (void)sweep(AT_FDCWD, *dir, *dir, true);
      } else if (!dir && !failed) {
        failed = dir.error();
      }
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (failed) return base::Fail(*failed);
  return removed;
}

void Receiver::drop(uint32_t id, const std::shared_ptr<incoming>& which) {
  {
    std::lock_guard lock(mu);
    auto it = in.find(id);
    if (it == in.end() || it->second != which) return;
    in.erase(it);
  }
  std::lock_guard w(which->wmu);
  if (!which->gone) discard(*which);
}

base::Result<int64_t> Receiver::Write(uint32_t id, std::string_view data) {
  std::shared_ptr<incoming> up;
  {
    std::lock_guard lock(mu);
    auto it = in.find(id);
    if (it == in.end()) return base::Fail(errUnknown());
    up = it->second;
  }
  base::Error failure;
  {
    std::lock_guard w(up->wmu);
    if (up->gone) return base::Fail(errUnknown());
    if (static_cast<uint64_t>(up->size - up->received) < data.size()) {
      failure = base::Error("mehr Daten als angekündigt");
    } else {
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::write(up->f.Get(), data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = base::FromErrno(errno, "write", up->part);
          break;
        }
        done += static_cast<size_t>(n);
      }
      if (done == data.size()) {
        up->received += static_cast<int64_t>(done);
        return up->received;
      }
    }
  }
  drop(id, up);
  return base::Fail(std::move(failure));
}

base::Result<Receiver::Done> Receiver::End(uint32_t id) {
  std::shared_ptr<incoming> up;
  {
    std::lock_guard lock(mu);
    auto it = in.find(id);
    if (it == in.end()) return base::Fail(errUnknown());
    up = std::move(it->second);
    in.erase(it);
  }
  std::lock_guard w(up->wmu);
  if (up->gone) return base::Fail(errUnknown());
  // The inode written to: the rename must move this file and nothing that
  // was put at the temporary name in its place.
  struct stat mine;
  if (::fstat(up->f.Get(), &mine) != 0) {
    const int e = errno;
    discard(*up);
    return base::Fail(base::FromErrno(e, "stat", up->part));
  }
  const int fd = up->f.Release();
  if (::close(fd) != 0) {
    const int e = errno;
    discard(*up);
    return base::Fail(base::FromErrno(e, "close", up->part));
  }
  if (up->received != up->size) {
    discard(*up);
    return base::Fail(base::Error("Übertragung unvollständig"));
  }
  std::string final, finalName;
  auto st = run([&]() -> base::Status {
    std::lock_guard lock(renameMu());
    struct stat now;
    if (::fstatat(up->dirfd.Get(), up->partName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::FromErrno(errno, "rename", up->part));
    }
    if (now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) {
      return base::Fail(base::Error(base::Format("rename %s: temporary file was replaced", up->part)));
    }
    // A name taken between the search and the rename (by something other
    // than a receiver) only sends the search on.
    for (int attempt = 0; attempt < 100; attempt++) {
      const std::string name = freeName(up->name, [&](const std::string& cand) {
        struct stat st;
        return ::fstatat(up->dirfd.Get(), cand.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      });
      const int e = renameNoReplace(up->dirfd.Get(), up->partName, name);
      if (e == 0) {
        finalName = name;
        final = join(up->dir, name);
        return base::Ok();
      }
      if (e != EEXIST) return base::Fail(base::FromErrno(e, "rename", up->part));
    }
    return base::Fail(base::FromErrno(EEXIST, "rename", up->part));
  });
  if (!st || final.empty()) {
    if (!final.empty()) {
      // The rename happened but Exec reports failure: take the file back out.
      ::unlinkat(up->dirfd.Get(), finalName.c_str(), 0);
    }
    discard(*up);
    if (st) return base::Fail(base::Error("files: rename did not run"));
    return base::Fail(st.error());
  }
  up->dirfd.Reset();
  up->gone = true;
  forget(*up);
  return Done{std::move(final), up->clip};
}

void Receiver::Cancel(uint32_t id) {
  std::shared_ptr<incoming> up;
  {
    std::lock_guard lock(mu);
    auto it = in.find(id);
    if (it == in.end()) return;
    up = std::move(it->second);
    in.erase(it);
  }
  std::lock_guard w(up->wmu);
  if (!up->gone) discard(*up);
}

void Receiver::CancelAll() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, up] : in) ids.push_back(id);
  }
  for (uint32_t id : ids) Cancel(id);
}

}  // namespace quillowmar::files
