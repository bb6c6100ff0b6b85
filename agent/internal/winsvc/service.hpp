// The host's background service: a per-user launch agent on macOS, a
// systemd user unit on Linux. Both start the program with --mode=host at
// the user's login and again when it ends (at most every 10 s), with its
// output in host.log of the log folder.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace quillowmar::winsvc {

inline constexpr std::string_view kLaunchLabel = "de.quillowmar.host";
inline constexpr std::string_view kSystemdUnit = "de.quillowmar.host.service";

// Backend is the service manager that Install and Uninstall talk to.
enum class Backend { kLaunchd, kSystemd };
// DefaultBackend is launchd on macOS, systemd elsewhere.
Backend DefaultBackend();

// xmlText escapes text as XML character data (& < > ' " tab, LF, CR).
std::string xmlText(std::string_view s);
// LaunchAgentPlist is the launch agent's property list.
std::string LaunchAgentPlist(std::string_view exe, std::string_view logPath);
// SystemdUnitText is the user unit; it fails for paths that a unit file
// cannot carry (line breaks).
base::Result<std::string> SystemdUnitText(std::string_view exe, std::string_view logPath);

// launchAgentPath is the service file: ~/Library/LaunchAgents/<label>.plist,
// or the unit in the systemd user directory ($XDG_CONFIG_HOME or
// ~/.config, then systemd/user).
base::Result<std::string> launchAgentPath(Backend b = DefaultBackend());
// launchDomain is "gui/<uid>"; serviceTarget adds "/" and the label.
std::string launchDomain();
std::string serviceTarget();
// HostLogPath is LogDir()/host.log.
std::string HostLogPath();
// RetargetUnitLog points the output lines of an installed systemd user unit
// at HostLogPath() (after the logs moved) and reloads the units; it reports
// whether the unit changed (false also without a unit).
base::Result<bool> RetargetUnitLog();

// Install writes the service file for exe and (re)loads it.
base::Status Install(const std::string& exe, Backend b = DefaultBackend());
// Uninstall unloads the service and deletes its file.
base::Status Uninstall(Backend b = DefaultBackend());
// Installed reports whether the service file exists.
bool Installed(Backend b = DefaultBackend());
// launchJobLoaded reports whether the service manager still runs the job.
bool launchJobLoaded(Backend b = DefaultBackend());

// RestartResult is the outcome of a restart with the tool's output.
struct RestartResult {
  base::Status status;
  std::string output;
};
// RestartHost restarts the running host (launchctl kickstart -k, or
// systemctl --user restart).
RestartResult RestartHost(Backend b = DefaultBackend());

}  // namespace quillowmar::winsvc
