/*
 * Files in one folder carry the news of a crash from one process to the next. arm leaves an empty
 * marker that its returned function removes, so a process that dies in between leaves it behind; a
 * later usable finds it, probes its process id and writes the switch-off file. One count under
 * guardMu serves the whole process: the first arm writes the marker, the last disarm removes it.
 * File errors are not reported to the caller.
 */
#include "agent/client/video/video_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/base/format.hpp"

namespace quillowmar::client {

namespace {

constexpr std::string_view kPrefix = "quillowmar-h264-";
constexpr std::string_view kRunSuffix = ".run";
constexpr std::string_view kOffText = "native video encoder crashed\n";

// The markers are shared by every pipe of the process.
std::mutex guardMu;
int armed = 0;  // under guardMu

// Signal 0 is not delivered, it only tests for the process. EPERM means that it exists but may not
// be signalled, so it counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// writeFile writes a small file of mode 0644. The temporary folder may be
// shared, so a symbolic link put in the file's place is never followed.
void writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::fchmod(fd, 0644);
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

std::string videoGuard::TempDir() {
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string videoGuard::Dir() {
#if defined(__APPLE__)
  return TempDir();
#else
  const uid_t self = ::geteuid();
  if (const char* run = ::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    // lstat does not follow a link, so a link fails S_ISDIR. The mask 077 refuses any right of
    // group or others: 0711 & 077 is 0011.
    struct stat st {};
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == self && (st.st_mode & 077) == 0) return run;
  }
  const std::string dir = (std::filesystem::path(TempDir()) / base::Format("quillowmar-%d", self)).string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // The owner check and fchmod use this descriptor, so both act on the same folder even if its
  // name is replaced meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == self && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ours ? dir : "";
#endif
}

std::string videoGuard::marker() const {
  return (std::filesystem::path(dir) / base::Format("quillowmar-h264-%s-%d.run", version, ::getpid())).string();
}

std::string videoGuard::markerGlob() const {
  return (std::filesystem::path(dir) / (std::string(kPrefix) + version + "-*.run")).string();
}

std::string videoGuard::offFile() const {
  return (std::filesystem::path(dir) / (std::string(kPrefix) + version + ".off")).string();
}

std::optional<pid_t> markerPID(std::string_view name, std::string_view version) {
  // The glob: the prefix, the version, "-", anything, ".run".
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (!name.starts_with(version)) return std::nullopt;
  name.remove_prefix(version.size());
  if (!name.starts_with("-") || !name.ends_with(kRunSuffix) || name.size() < 1 + kRunSuffix.size()) return std::nullopt;
  name.remove_suffix(kRunSuffix.size());
  // The name still starts with "-", so rfind finds one: "-x-42" gives "42", and "--1" gives "1",
  // not a negative number.
  const auto dash = name.rfind('-');
  std::string_view digits = name.substr(dash + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // An id too large for pid_t ends here with an out-of-range error.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

bool videoGuard::switchedOff() const {
  if (dir.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(offFile(), ec));
}

bool videoGuard::usable() const {
  if (dir.empty()) return true;
  if (switchedOff()) return false;
  std::error_code ec;
  const pid_t self = ::getpid();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = markerPID(name, version);
    // A process id of 0 or below would probe a process group, not a process.
    if (!pid || *pid <= 0 || *pid == self || alive(*pid)) continue;
    // The switch-off file is written before the marker goes, so a process that ends between the
    // two steps still leaves a trace of the crash.
    writeFile(offFile(), kOffText);
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    return false;
  }
  return true;
}

std::function<void()> videoGuard::arm() const {
  {
    std::lock_guard l(guardMu);
    if (armed++ == 0) writeFile(marker(), "");
  }
  // Copies of the returned function share this flag, so the count drops once however many copies
  // are called.
  auto done = std::make_shared<std::once_flag>();
  std::string path = marker();
  return [done, path] {
    std::call_once(*done, [&] {
      std::lock_guard l(guardMu);
      if (--armed == 0) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    });
  };
}

int armedVideoPipes() {
  std::lock_guard l(guardMu);
  return armed;
}

}  // namespace quillowmar::client
