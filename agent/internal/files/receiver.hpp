// Files a technician uploads to this computer, and files opened for download.
//
// A Receiver takes several uploads at once. Each one is written into a hidden
// temporary file (".quillowmar-<random>.part", 0600) in its target folder and
// renamed to a safe, unique name when it is complete; a cancelled, failed or
// incomplete upload leaves nothing behind. Names from the viewer are never
// trusted: SafeName turns any text into one plain file name.
//
// All work on an upload's folder goes through a descriptor of the folder
// taken when the upload starts, so replacing the folder (or planting links
// in it) while the upload runs cannot redirect the file elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::files {

// At most this many uploads run at once per Receiver.
inline constexpr size_t kMaxUploads = 4;
// Safe names are at most this many bytes long.
inline constexpr size_t kMaxNameBytes = 200;
// An extension longer than this is dropped when a long name is cut.
inline constexpr size_t kMaxExtBytes = 20;
// The subfolder of Dir() for clipboard uploads when ClipDir is not set.
inline constexpr std::string_view kClipSubdir = "Zwischenablage";
// A temporary file of an upload unchanged for this long is taken for the
// leftover of an upload cut short (the agent ended while it ran).
inline constexpr std::chrono::seconds kLeftoverAge = std::chrono::minutes(10);

// SafeName turns any name into one plain file name: never empty, valid
// UTF-8, no path separators or control characters, no reserved device names,
// at most 200 bytes (a reserved name cut to 200 bytes gets its "_" after the
// cut, 201).
std::string SafeName(std::string_view name);

// UniquePath returns dir/name, or dir/"stem (2).ext", "stem (3).ext", … for
// the first of these that does not exist. Existence is checked without
// following symbolic links, so a dangling link counts as taken.
std::string UniquePath(const std::string& dir, const std::string& name);

// A file opened for download, with its size in bytes.
struct OpenFile {
  base::UniqueFd File;
  int64_t Size = 0;
};

// OpenForRead opens a regular file for reading. The path must be absolute
// and clean ("ungültiger Pfad"); folders, devices, pipes and sockets are
// refused ("keine reguläre Datei"). Other errors are the system's.
base::Result<OpenFile> OpenForRead(const std::string& path);

// What ReadChunk read: N bytes at the start of the buffer, and the status:
// ok when the buffer is full, an error of kind kEOF when the file ended
// first (N may be above 0), otherwise the read error.
struct ChunkRead {
  size_t N = 0;
  base::Status Status;
};

// ReadChunk fills the whole buffer from fd, except at the end of the file.
ChunkRead ReadChunk(int fd, std::span<char> buffer);

// CleanAbsolute reports whether p starts with "/" and has no empty, "." or
// ".." elements, no trailing "/" and no NUL byte (which would cut it short).
bool CleanAbsolute(std::string_view p);

class Receiver {
 public:
  using Work = std::function<base::Status()>;

  // Exec runs file-system work with the rights of the logged-in user (the
  // desktop's RunAsUser); unset, the work runs directly.
  std::function<base::Status(const Work&)> Exec;
  // Dir names the target folder of normal uploads.
  std::function<base::Result<std::string>()> Dir;
  // ClipDir names the target folder of clipboard uploads; unset, they go to
  // the subfolder "Zwischenablage" of Dir(), made on demand (0700).
  std::function<base::Result<std::string>()> ClipDir;
  // MaxSize is the largest accepted file in bytes; 0 or less: no limit.
  int64_t MaxSize = 0;

  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Uploads still running are cancelled.
  ~Receiver();

  // Start begins upload id of name with the announced size. On success a
  // temporary file exists in the target folder; on failure nothing does.
  base::Status Start(uint32_t id, std::string_view name, int64_t size, bool clip);
  // Write appends data and returns the bytes received so far. More data than
  // announced, or a failed write, cancels the upload.
  base::Result<int64_t> Write(uint32_t id, std::string_view data);

  struct Done {
    std::string Path;  // where the file now is
    bool Clip = false;
  };
  // End completes the upload: all announced bytes must have arrived. The
  // temporary file is renamed to a unique name, or deleted on any failure.
  base::Result<Done> End(uint32_t id);
  // Cancel aborts upload id and deletes its temporary file; unknown ids are
  // ignored.
  void Cancel(uint32_t id);
  // CancelAll aborts every running upload.
  void CancelAll();

  // Running returns the number of running uploads.
  size_t Running() const;

  // RemoveLeftovers deletes what uploads cut short left in the target
  // folders (Dir(), and ClipDir() or the clipboard subfolder when it
  // exists): entries named ".quillowmar-*.part" that are regular files of
  // this user, unchanged for kLeftoverAge, and no running upload of this
  // process. Links are never followed. It returns how many it removed; a
  // folder that is there and cannot be read is an error (the others are
  // swept all the same), a missing one is nothing to do.
  base::Result<size_t> RemoveLeftovers();

 private:
  struct incoming;
  void drop(uint32_t id, const std::shared_ptr<incoming>& which);
  static void discard(incoming& in);
  static void forget(incoming& in);
  base::Status run(const Work& work) const;

  mutable std::mutex mu;  // guards in
  std::map<uint32_t, std::shared_ptr<incoming>> in;
};

}  // namespace quillowmar::files
