// videoGuard keeps a native video encoder that crashes the process from
// doing so again: while an encoder of this process is new, a marker file
// "quillowmar-h264-<version>-<pid>.run" lies in the guard's folder (Dir: a
// folder of this user's own, so that nobody else can switch video off). A
// marker whose process is gone means that process died with its encoder
// armed; H.264 is then switched off for this agent version on this machine
// by the file "quillowmar-h264-<version>.off".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillowmar::client {

class videoGuard {
 public:
  // An empty dir disables the guard.
  videoGuard(std::string dir, std::string version) : dir(std::move(dir)), version(std::move(version)) {}
  // TempDir is the temporary folder: $TMPDIR, else "/tmp".
  static std::string TempDir();
  // Dir is the folder the guard uses. On the Mac it is TempDir (a folder of
  // the user's own there). On Linux, where /tmp is shared, it is
  // $XDG_RUNTIME_DIR when that is a folder of this user that no one else
  // may enter, else TempDir's "quillowmar-<uid>", made 0700 and checked to
  // be this user's own (no link); empty (guard off) when neither is.
  static std::string Dir();

  // usable reports whether H.264 may be used; it switches H.264 off when it
  // finds the marker of a dead process. It reads the whole folder.
  bool usable() const;
  // switchedOff looks up only the switch-off file, by its name.
  bool switchedOff() const;
  // arm makes sure this process's marker exists while any armed pipe lives;
  // the function it returns disarms once (later calls do nothing).
  std::function<void()> arm() const;

  std::string marker() const;
  std::string markerGlob() const;
  std::string offFile() const;

  const std::string dir;
  const std::string version;
};

// markerPID reads the process id of a marker's file name: the digits after
// the last "-" once ".run" is stripped. None when the name is not a marker
// of this version or the digits are not a process id.
std::optional<pid_t> markerPID(std::string_view name, std::string_view version);

// The number of pipes of this process that hold the marker (for tests).
int armedVideoPipes();

}  // namespace quillowmar::client
