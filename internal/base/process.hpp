// Child processes: argv only (never a shell), started with posix_spawn in a
// process group of their own, every descriptor above 2 closed, output
// captured, waited for with a pidfd (a kqueue on the Mac) and bounded by a
// context. When the context ends, the whole group is killed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {

struct Command {
  // argv[0] without a slash is looked up in the PATH of env (or of this
  // process when env is not given); with a slash it is used as it is.
  std::vector<std::string> argv{};
  // The child's whole environment ("KEY=value"); the last entry of a key wins.
  // Not given: this process's environment.
  std::optional<std::vector<std::string>> env{};
  // Working directory of the child; empty: this process's.
  std::string dir{};
  // Bytes written to the child's standard input; empty: /dev/null.
  std::string stdin_data{};
  // Standard error goes to the same capture as standard output (out).
  bool combined_output = false;
  // Standard output and error go to /dev/null: nothing is captured, and Run
  // waits for the child alone, not for what it leaves running (a launcher
  // that starts a long-lived program).
  bool discard_output = false;
  // After the child has exited, how long descendants that still hold its
  // output open may keep Run waiting; then the rest of the group is killed.
  Duration wait_delay = seconds(2);
};

struct ProcessResult {
  pid_t pid = 0;        // 0 when the process never started
  int exit_code = -1;   // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, 0 if none
  std::string out;      // standard output (and standard error when combined)
  std::string err;      // standard error
  // Ok for exit code 0. Otherwise the start failure, "exit status N" (with
  // the code as Code()), or "signal: <name>"; a kill because the context
  // ended wraps the context's error, so Is(kCancelled/kDeadline) holds.
  Status status;
};

// Exec runs the command and waits for it; every outcome is in the result.
ProcessResult Exec(const Ctx& ctx, const Command& cmd);

// Run is Exec that fails unless the command exited with status 0. Callers
// that need the output of a failed command use Exec.
Result<ProcessResult> Run(const Ctx& ctx, const Command& cmd);

// Output runs the command and returns its standard output.
Result<std::string> Output(const Ctx& ctx, const Command& cmd);

// StartDetached starts the command in a session of its own with standard
// input and output on /dev/null (stdin_data and combined_output are ignored)
// and does not wait for it; the child is reaped in the background when it
// ends. Only a failure to start is an error.
Status StartDetached(const Command& cmd);

// BriefRun is what StartBriefly saw of a child in its short moment.
struct BriefRun {
  // Still running when the moment was over (or the context ended): left to
  // run, reaped in the background; status is Ok then.
  bool running = false;
  // Otherwise how it ended (as ProcessResult::status), or the start failure.
  Status status;
  // The last 4 KiB of its standard error.
  std::string err;
};

// StartBriefly starts the command as StartDetached does, with its standard
// error in an unlinked temporary file instead of /dev/null, and waits at most
// `moment` (less when ctx ends) for it: a launcher that fails at once reports
// its failure and what it said, one that stays (a browser in the foreground)
// is left running and does not hold the caller up.
BriefRun StartBriefly(const Ctx& ctx, const Command& cmd, Duration moment);

// LookPath finds an executable the way Exec does: a name with a slash is
// checked as it is, others are searched in the given PATH value (empty and
// relative elements are skipped).
Result<std::string> LookPath(const std::string& file, const std::string& path_value);

// Environ is this process's environment as "KEY=value" entries.
std::vector<std::string> Environ();

// SignalName is the lower-case name used in "signal: %s" ("killed", "terminated").
std::string SignalName(int sig);

}  // namespace quillowmar::base
