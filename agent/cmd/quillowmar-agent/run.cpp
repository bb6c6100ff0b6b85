/*
 * Turns the program's arguments into one action and returns its status. A first argument without a
 * leading dash selects a sub-command; otherwise the flags are parsed and one run mode starts,
 * "manage" by default. Env carries the output streams and the modes' dependencies, whereas
 * reportFailure writes to the process's real standard error.
 */
#include "agent/cmd/quillowmar-agent/run.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent/cmd/quillowmar-agent/flags.hpp"
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::cmd {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

Status subcommand(const std::string& name, const std::vector<std::string>& rest, const Env& env) {
  // Folders are migrated before the command itself runs; open-website, collect-file-drag and
  // unknown names skip this step.
  if (name == "install" || name == "uninstall" || name == "set-host-password" || name == "configure-host-access") {
    migrateFolders();
  }
  if (name == "install") return install(rest, *env.err, env.deps);
  if (name == "uninstall") return uninstall(env.deps);  // further arguments are ignored
  if (name == "open-website") return openWebsite(rest);
  if (name == "collect-file-drag") return collectFileDrag(rest, *env.out);
  if (name == "set-host-password") return setHostPassword(rest, env.deps);
  if (name == "configure-host-access") return configureHostAccess(rest, env.deps);
  return Fail(Errorf("unbekannter Befehl %q", name));
}

}  // namespace

ModeDeps::ModeDeps()
    : openURL(openBrowser),
      terminal(::isatty(STDERR_FILENO) == 1 ? &std::cerr : nullptr),
      portal(winsvc::DefaultPortalURL()),
      newInventory(newPlatformInventory) {}

Status run(const std::vector<std::string>& args) { return run(args, Env{}); }

Status run(const std::vector<std::string>& args, const Env& env) {
  // An empty first argument counts as a command too: {""} ends as an unknown command, while {}
  // goes on to the flags and their defaults.
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    return subcommand(args[0], std::vector<std::string>(args.begin() + 1, args.end()), env);
  }

  FlagSet flags("quillowmar-agent", *env.err);
  std::string mode;
  std::string server;
  std::string stopEvent;
  bool version = false;
  flags.String(&mode, "mode", "manage", "quicksupport | host | helper | manage");
  flags.String(&server, "server", std::string(winsvc::DefaultPortalURL()), "server URL (quicksupport)");
  flags.String(&stopEvent, "helper-stop-event", "", "shutdown event (internal)");
  flags.Bool(&version, "version", false, "print version");
  if (auto st = flags.Parse(args); !st) return st;

  if (version) {
    *env.out << winsvc::kVersion << "\n";
    env.out->flush();
    return Ok();
  }

  // Looked up after the version output, which so works without it, but before the mode is checked:
  // a failed lookup hides an unknown mode.
  auto exe = executablePath();
  if (!exe) return Fail(exe.error());

  if (mode == "host" || mode == "helper" || mode == "manage") migrateFolders();

  if (mode == "quicksupport") return quickSupport(server, env.deps);
  if (mode == "host") return runHost(*exe, env.deps);
  if (mode == "helper") return helper(*exe, stopEvent, env.deps);
  if (mode == "manage") return manageHost(*exe, env.deps);
  return Fail(Errorf("unbekannter Modus %q", mode));
}

void reportFailure(const base::Error& err) {
  base::Logger::Stderr()->Printf("quillowmar-agent: %v", err);
  std::string line = "Fehler: " + err.Message() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line: after 10 of 30 bytes, p moves on by 10 and 20 remain. An
  // interrupted call is repeated; another error or a zero result ends the loop silently.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quillowmar::cmd
