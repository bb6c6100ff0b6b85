// The device inventory of a Linux computer, collected as the user the agent
// runs as (no root, no password): the operating system (os-release, kernel,
// architecture), hardware (DMI, processors, memory, graphics), disks
// (/sys/block), volumes (mounted file systems with their sizes, pseudo file
// systems left out), network adapters, pending package updates (the package
// manager's list of upgradable packages) and the installed packages (the package database). Also the
// update actions: "search" lists the pending updates; "install" is refused,
// as the agent installs no packages.
#pragma once

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/base/result.hpp"
#include "internal/base/task.hpp"
#include "internal/inventory/inventory.hpp"

namespace quillowmar::sysinfo {

// Sources are where the collector looks: the system itself, or a fixture.
struct Sources {
  // root is put before every absolute path read (/etc, /proc, /sys, /dev,
  // /var, /run and the mount points); "" is the system itself.
  std::string root;
  // run runs a command (dpkg-query, apt) and returns what it did.
  std::function<base::ProcessResult(const base::Ctx&, const std::vector<std::string>&)> run;
  // liveAddresses takes the adapters, their MACs and addresses from the
  // kernel (getifaddrs: this network namespace's own) and only their speed
  // from /sys/class/net; a fixture takes them from its tree.
  bool liveAddresses = true;
  // now gives the collection time; the system clock when empty.
  std::function<base::WallTime()> now;
  // euid is the user the agent runs as (what the refusal of "install" says).
  uid_t euid = ::geteuid();
};

// kMaxReport is the largest report the client sends (encoded JSON).
inline constexpr size_t kMaxReport = 3145728;

class LinuxInventory {
 public:
  explicit LinuxInventory(Sources s = {});
  // The destructor ends a prefetch under way and waits for it.
  ~LinuxInventory();
  LinuxInventory(const LinuxInventory&) = delete;
  LinuxInventory& operator=(const LinuxInventory&) = delete;

  // StartPrefetch asks for the pending updates on a task of its own, so
  // that the first collection finds them (the listing is the slow part: the
  // package manager reads all its lists).
  void StartPrefetch();

  // Collect gathers the inventory. A software list that would make the
  // encoded report larger than maxReport is cut at its end (softwareCut
  // says how many entries went), never the report refused.
  base::Result<inventory::Inventory> Collect(const base::Ctx& ctx, size_t maxReport = kMaxReport,
                                             size_t* softwareCut = nullptr);

  // Update runs one update action: "search" ends "completed" with the
  // pending updates as titles (or "failed" with the reason); "install" ends
  // "failed" with the German refusal (kInstallRefused).
  inventory::UpdateRun Update(const base::Ctx& ctx, const inventory::UpdateRun& initial,
                              const std::function<void(const inventory::UpdateRun&)>& update);

  // Parts of Collect, for tests.
  inventory::OS os();
  inventory::Hardware hardware();
  std::vector<inventory::Disk> disks();
  std::vector<inventory::Volume> volumes();
  std::vector<inventory::Adapter> adapters();
  inventory::Updates updates(const base::Ctx& ctx);
  base::Result<std::vector<inventory::Software>> software(const base::Ctx& ctx);

 private:
  std::string path(const std::string& abs) const { return src_.root + abs; }
  std::string read(const std::string& abs, size_t limit = 1 << 20) const;
  std::string stampKey();
  base::Result<std::vector<inventory::Pending>> pending(const base::Ctx& ctx);

  Sources src_;
  base::Ctx ctx_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
  std::mutex runMu_;  // one listing of upgradable packages at a time; a second caller waits and takes its answer
  // The listing takes a while (the package manager reads all its lists):
  // its answer is kept until the package lists or the installed packages
  // change.
  std::mutex mu_;
  std::string pendingKey_;
  std::vector<inventory::Pending> pending_;
};

// kInstallRefused is the final message of an "install" action of an agent
// that runs as a user; kInstallNotOffered that of one running as root,
// which installs nothing either (that is the package manager's work, with
// its own questions and logs).
extern const char* const kInstallRefused;
extern const char* const kInstallNotOffered;

}  // namespace quillowmar::sysinfo
