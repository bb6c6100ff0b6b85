// Readers of the texts a Linux system describes itself with: os-release,
// /proc/cpuinfo, /proc/meminfo, /proc/self/mountinfo, /proc/net/route, the
// package manager's list of upgradable packages and its package list. Each takes any
// text and keeps what it understands; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/inventory/inventory.hpp"

namespace quillowmar::sysinfo {

// ParseOSRelease reads os-release(5): KEY=value lines, values bare or in
// double quotes (with \" \\ \$ \` escapes) or single quotes; comments and
// malformed lines are skipped.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

struct CPUInfo {
  std::string model;
  int64_t threads = 0;  // logical processors
  int64_t cores = 0;    // physical cores (threads when the text does not say)
  int64_t mhz = 0;      // of the first processor
};
CPUInfo ParseCPUInfo(std::string_view text);

// ParseMemTotal is MemTotal of /proc/meminfo in bytes (0 when missing).
int64_t ParseMemTotal(std::string_view text);

struct Mount {
  std::string device;      // "major:minor"
  std::string root;        // the mounted folder of the file system ("/" unless a bind mount)
  std::string mountPoint;  // octal escapes decoded
  std::string fsType;
  std::string source;
};
// ParseMountInfo reads /proc/self/mountinfo.
std::vector<Mount> ParseMountInfo(std::string_view text);
// PseudoFileSystem: kernel, memory and container file systems that are no
// volume of the computer (proc, sysfs, tmpfs, cgroup, overlay, squashfs, …).
bool PseudoFileSystem(std::string_view fsType);

// ParseDefaultGateways maps interface names to the gateway of their default
// route, from /proc/net/route (addresses in the kernel's hex notation).
std::map<std::string, std::string> ParseDefaultGateways(std::string_view text);

// ParseAptUpgradable reads the package manager's list of upgradable
// packages ("apt list --upgradable": "name/suite[,suite…] version arch
// [upgradable from: old]", the bracket in the user's language): one
// pending update per package, titled with its name and new version,
// "security" when one of its suites is a security archive. Other lines (the
// "Listing..." head) are skipped.
std::vector<inventory::Pending> ParseAptUpgradable(std::string_view text);

// ParseDpkgQuery reads lines of status abbreviation, package, version and
// maintainer separated by tabs; only installed packages ("ii") are kept,
// the publisher is the maintainer's name without the address.
std::vector<inventory::Software> ParseDpkgQuery(std::string_view text);

// ParseDMIDate turns the firmware's "MM/DD/YYYY" into RFC 3339 at midnight
// UTC; anything else gives "".
std::string ParseDMIDate(std::string_view text);

}  // namespace quillowmar::sysinfo
