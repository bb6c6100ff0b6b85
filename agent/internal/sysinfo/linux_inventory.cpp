/*
 * Builds a Linux host's inventory from files in /proc, /sys, /etc, /var, /run and /dev, a few
 * system calls, and runs of apt and dpkg-query. Collect gathers the sections in turn and shortens
 * the software list when the encoded report is too large. The pending updates are cached by
 * pending, which the background prefetch, the inventory and Update share under two mutexes. Update
 * searches for updates and reports them, but refuses to install. File paths go through path(), so
 * most sections can also be read from a fixture tree. A value that can't be read is mostly left
 * empty or zero instead of failing the report.
 */
#include "agent/internal/sysinfo/linux_inventory.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <tuple>

#include "agent/internal/sysinfo/parse.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"

namespace quillowmar::sysinfo {

// Update gives this answer when the effective user is not root; it explains the refusal by the
// missing rights.
const char* const kInstallRefused =
    "Updates werden auf diesem Host nicht vom Agenten installiert: Er läuft als Benutzer ohne "
    "Administratorrechte und fragt nach keinem Kennwort. Bitte installieren Sie die Updates mit der "
    "Paketverwaltung des Systems.";

// The answer for an agent running as root, where the text about missing rights would be untrue.
const char* const kInstallNotOffered =
    "Updates werden auf diesem Host nicht vom Agenten installiert. Bitte installieren Sie die Updates mit der "
    "Paketverwaltung des Systems.";

namespace {

// kToolLimit bounds every run of dpkg-query and apt.
constexpr base::Duration kToolLimit = base::seconds(60);

// Files in /proc and /sys usually end in a newline, which would break comparisons such as == "1"
// and spoil joined names. Newlines are stripped at the end only, not at the start.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

// gmtime_r gives UTC, which the literal Z promises; local time here would shift each stamp by the
// zone's offset.
std::string rfc3339(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Expects a path that has already gone through path(). An empty result means the time is unknown,
// and updates uses that to choose its fallback.
std::string mtimeStamp(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return rfc3339(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir returns entries in no fixed order; sorting keeps the report stable between runs. The
  // order is by bytes, so card10 comes before card2.
  std::sort(out.begin(), out.end());
  return out;
}

// Follows symbolic links to the real location, and gives an empty string when some part of the
// path doesn't exist. Callers use the result to learn a device's bus, driver or label.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

int64_t toInt(const std::string& s) {
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it, so an older error would otherwise turn a
  // good number into 0. Text after the digits is ignored: "12 kB" gives 12, while "abc" gives 0.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str()) return 0;
  return v;
}

// The ids must match as trimmed, lower-case text. An unknown id is returned unchanged, so the
// report still carries the number.
std::string vendorName(const std::string& id) {
  static const std::pair<const char*, const char*> kVendors[] = {
      {"0x8086", "Intel"},  {"0x10de", "NVIDIA"}, {"0x1002", "AMD"},    {"0x1af4", "Virtio"},
      {"0x1234", "QEMU"},   {"0x15ad", "VMware"}, {"0x80ee", "VirtualBox"}, {"0x1b36", "Red Hat"},
      {"0x102b", "Matrox"}, {"0x1a03", "ASPEED"},
  };
  for (const auto& [k, v] : kVendors) {
    if (id == k) return v;
  }
  return id;
}

// udev writes a blank in a link name as \x20.
std::string unescapeUdev(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 3 < s.size() makes sure that both hex digits exist. "My\x20Disk" becomes "My Disk"; a
    // sequence that isn't hex is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      const std::string hex = s.substr(i + 2, 2);
      char* end = nullptr;
      long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        // Skips x and the two digits; the loop's own ++i passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

base::ProcessResult runTool(const base::Ctx& ctx, const std::vector<std::string>& argv) {
  base::Command cmd;
  cmd.argv = argv;
  cmd.env = base::Environ();
  cmd.env->push_back("LC_ALL=C");  // the tools' words, not a translation of them
  // The limit is derived from the caller's context, so cancelling the caller also ends the wait
  // for the tool.
  auto [c, cancel] = base::WithTimeout(ctx, kToolLimit);
  base::ProcessResult r = base::Exec(c, cmd);
  cancel();
  return r;
}

std::string firstLine(const std::string& s) {
  std::string t = trim(s);
  return t.substr(0, t.find('\n'));
}

}  // namespace

// Callers may supply their own run and now; empty ones get the real tool runner and the system
// clock. ctx_ hangs on no caller's context and lasts until the destructor calls stop_.
LinuxInventory::LinuxInventory(Sources s) : src_(std::move(s)) {
  if (!src_.run) src_.run = runTool;
  if (!src_.now) src_.now = [] { return std::chrono::system_clock::now(); };
  std::tie(ctx_, stop_) = base::WithCancel(base::Background());
}

LinuxInventory::~LinuxInventory() {
  // Cancel first, then wait: the prefetch task uses this object's members, so it must end before
  // they are destroyed. Without the cancel the wait could last as long as a whole apt run.
  stop_();
  tasks_.Wait();
}

// Fills the cache early so that a later inventory need not wait for apt. The result is dropped on
// purpose: pending stores successes only, so after a failure the next call tries again.
void LinuxInventory::StartPrefetch() {
  tasks_.Go("inventory-prefetch", [this] { (void)pending(ctx_); });
}

std::string LinuxInventory::read(const std::string& abs, size_t limit) const {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer, and O_CLOEXEC keeps the
  // descriptor out of the tools started meanwhile.
  const int fd = ::open(path(abs).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  // Reads until end of file because files in /proc report size 0. The limit bounds memory; a
  // longer file is cut there, and after a read error the part already read is returned.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inventory::OS LinuxInventory::os() {
  inventory::OS o;
  std::string text = read("/etc/os-release");
  if (text.empty()) text = read("/usr/lib/os-release");
  auto rel = ParseOSRelease(text);
  o.Name = rel.contains("NAME") ? rel["NAME"] : "Linux";
  o.Version = rel.contains("VERSION") ? rel["VERSION"] : rel["VERSION_ID"];
  o.Build = trim(read("/proc/sys/kernel/osrelease"));
  // uname asks the running kernel, so the architecture is the live host's even when the files come
  // from a fixture.
  struct utsname u {};
  if (::uname(&u) == 0) o.Architecture = u.machine;
  const std::string uptime = read("/proc/uptime");
  if (!uptime.empty()) {
    // The file holds two numbers and strtod stops after the first, the seconds since boot. With
    // 3600.00 and a clock at 12:00:00 the last boot is 11:00:00.
    const double secs = std::strtod(uptime.c_str(), nullptr);
    if (secs > 0) {
      o.LastBoot = rfc3339(src_.now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                           std::chrono::duration<double>(secs)));
    }
  }
  std::string domain = trim(read("/proc/sys/kernel/domainname"));
  // The kernel writes "(none)" when no domain name is set; Domain then keeps its default.
  if (domain != "(none)") o.Domain = domain;
  return o;
}

inventory::Hardware LinuxInventory::hardware() {
  inventory::Hardware h;
  const auto dmi = [&](const char* name) { return trim(read(std::string("/sys/class/dmi/id/") + name)); };
  h.Manufacturer = dmi("sys_vendor");
  h.Model = dmi("product_name");
  h.Serial = dmi("product_serial");  // readable by root only on most systems
  // The outer trim removes the joining blank when either part is missing, and leaves an empty
  // string when both are.
  h.Board = trim(dmi("board_vendor") + " " + dmi("board_name"));
  h.BIOS = trim(dmi("bios_vendor") + " " + dmi("bios_version"));
  h.BIOSDate = ParseDMIDate(dmi("bios_date"));
  // cpuinfo repeats a block for each logical processor, so a large host needs this higher limit of
  // 4 MiB.
  const CPUInfo cpu = ParseCPUInfo(read("/proc/cpuinfo", 4 << 20));
  h.CPU = cpu.model;
  h.CPUCores = cpu.cores;
  h.CPUThreads = cpu.threads;
  h.CPUMHz = cpu.mhz;
  h.MemoryBytes = ParseMemTotal(read("/proc/meminfo"));
  std::vector<inventory::GPU> gpus;
  for (const std::string& card : listDir(path("/sys/class/drm"))) {
    // The directory also lists connectors such as card0-HDMI-A-1 and render nodes such as
    // renderD128; counting those would report one GPU several times.
    if (!card.starts_with("card") || card.find('-') != std::string::npos) continue;
    const std::string dev = "/sys/class/drm/" + card + "/device/";
    inventory::GPU g;
    g.Name = trim(vendorName(trim(read(dev + "vendor"))) + " " + trim(read(dev + "device")));
    // driver is a link to the driver's directory, and the last part of its target is the driver's
    // name. Without a bound driver the name stays empty.
    const std::string driver = realPath(path(dev + "driver"));
    g.Driver = driver.empty() ? "" : driver.substr(driver.rfind('/') + 1);
    // A driver that doesn't offer this file leaves the memory size at 0.
    g.Bytes = toInt(trim(read(dev + "mem_info_vram_total")));
    gpus.push_back(std::move(g));
  }
  h.GPUs = std::move(gpus);
  return h;
}

std::vector<inventory::Disk> LinuxInventory::disks() {
  std::vector<inventory::Disk> out;
  for (const std::string& name : listDir(path("/sys/block"))) {
    bool skip = false;
    // Matched as prefixes, so loop0 and md127 are both skipped. Device-mapper and md devices sit
    // on top of other disks and would count their capacity twice.
    for (const char* virt : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"}) skip = skip || name.starts_with(virt);
    if (skip) continue;
    const std::string base = "/sys/block/" + name + "/";
    const int64_t sectors = toInt(trim(read(base + "size")));
    // A size of 0 means a drive without a medium, such as an empty card reader.
    if (sectors <= 0) continue;
    inventory::Disk d;
    d.Model = trim(read(base + "device/model"));
    if (d.Model.empty()) d.Model = name;  // virtual disks have no model
    // sysfs counts in units of 512 bytes whatever the disk's own block size: 2000000 sectors are
    // 1024000000 bytes.
    d.Bytes = sectors * 512;
    d.Type = trim(read(base + "queue/rotational")) == "1" ? "HDD" : "SSD";
    const std::string real = realPath(path("/sys/block/" + name));
    // The resolved path names the controllers between the system and the disk. The order matters:
    // USB and SATA disks usually have a /host part in their path too, so that test must come last.
    // With no match Bus is left unset.
    if (real.find("/nvme") != std::string::npos) {
      d.Bus = "NVMe";
    } else if (real.find("/usb") != std::string::npos) {
      d.Bus = "USB";
    } else if (real.find("/virtio") != std::string::npos) {
      d.Bus = "Virtio";
    } else if (real.find("/ata") != std::string::npos) {
      d.Bus = "SATA";
    } else if (real.find("/mmc") != std::string::npos) {
      d.Bus = "MMC";
    } else if (real.find("/host") != std::string::npos) {
      d.Bus = "SCSI";
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<inventory::Volume> LinuxInventory::volumes() {
  static const std::set<std::string_view> kNetwork = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
  std::map<std::string, std::string> labels;  // device path -> label
  for (const std::string& link : listDir(path("/dev/disk/by-label"))) {
    const std::string dev = realPath(path("/dev/disk/by-label/" + link));
    // Keyed by the resolved device, since a mount may name the same device through another link,
    // such as one in /dev/mapper.
    if (!dev.empty()) labels[dev] = unescapeUdev(link);
  }
  std::vector<inventory::Volume> out;
  std::set<std::string> seen;
  for (const Mount& m : ParseMountInfo(read("/proc/self/mountinfo", 4 << 20))) {
    if (PseudoFileSystem(m.fsType) || m.root != "/") continue;  // kernel file systems, bind mounts
    // Network shares have sources like server:/export, so they are let in by type instead of by a
    // /dev/ path.
    if (!m.source.starts_with("/dev/") && !kNetwork.contains(m.fsType)) continue;
    if (!seen.insert(m.device).second) continue;  // the same file system mounted again
    struct statvfs sv {};
    if (::statvfs(path(m.mountPoint).c_str(), &sv) != 0) continue;
    if (sv.f_blocks == 0) continue;  // no storage behind it: a desktop service's FUSE folder and the like
    inventory::Volume v;
    v.Drive = m.mountPoint;
    v.FileSystem = m.fsType;
    // f_blocks counts units of f_frsize, not of f_bsize. The casts come before the multiplication
    // so that it is done in 64 bits.
    v.Bytes = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
    // f_bavail leaves out the blocks reserved for root, so this is the space that ordinary users
    // can fill.
    v.FreeBytes = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
    // A source that can't be resolved gives an empty key, which labels doesn't contain, and the
    // volume stays without a label.
    if (auto it = labels.find(realPath(path(m.source))); it != labels.end()) v.Label = it->second;
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// kernelLink is one network interface as the kernel lists it for this
// process's network namespace.
struct kernelLink {
  // index is kept as text so that it compares directly with sysfs's ifindex and can name a lease
  // file.
  std::string name, mac, index;
  bool loopback = false;
  std::vector<std::string> ips;
};

// Writes lower-case pairs joined by colons, as sysfs does, because adapters compares the two
// texts. The bytes 0x02, 0x0a give "02:0a"; no bytes give an empty string.
std::string macText(const unsigned char* b, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += base::Format("%s%02x", i == 0 ? "" : ":", static_cast<unsigned>(b[i]));
  return out;
}

// kernelLinks lists the interfaces of this network namespace (getifaddrs:
// one AF_PACKET entry per interface, then its addresses), in index order.
std::vector<kernelLink> kernelLinks() {
  std::vector<kernelLink> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Finds a link by name or appends it, so an interface's entries merge whichever comes first. The
  // reference holds only until the next append, which may move the vector's elements; callers use
  // it at once.
  auto find = [&](const char* name) -> kernelLink& {
    for (kernelLink& l : out) {
      if (l.name == name) return l;
    }
    kernelLink& l = out.emplace_back();
    l.name = name;
    return l;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        kernelLink& l = find(a->ifa_name);
        l.index = std::to_string(ll->sll_ifindex);
        l.loopback = ll->sll_hatype == ARPHRD_LOOPBACK || (a->ifa_flags & IFF_LOOPBACK) != 0;
        // sll_halen can be larger than the 8 bytes sll_addr holds, as with InfiniBand's 20-byte
        // addresses, so the length is capped.
        l.mac = macText(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
        break;
      }
      case AF_INET:
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        find(a->ifa_name).ips.push_back(buf);
        break;
      case AF_INET6:
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        find(a->ifa_name).ips.push_back(buf);
        break;
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<inventory::Adapter> LinuxInventory::adapters() {
  // The kernel's list is the truth for this process's network namespace;
  // /sys/class/net shows the namespace sysfs was mounted in, which in a
  // container or a namespace of its own is another one. Its details (speed,
  // the lease's index) count only for the very interface: same name, index
  // and address. A fixture has only its tree.
  std::vector<kernelLink> links;
  if (src_.liveAddresses) {
    links = kernelLinks();
  } else {
    for (const std::string& name : listDir(path("/sys/class/net"))) {
      const std::string base = "/sys/class/net/" + name + "/";
      const std::string type = trim(read(base + "type"));
      if (type.empty()) continue;  // not an interface
      kernelLink& l = links.emplace_back();
      l.name = name;
      l.mac = trim(read(base + "address"));
      l.index = trim(read(base + "ifindex"));
      // 772 is ARPHRD_LOOPBACK, the same type that kernelLinks checks.
      l.loopback = type == "772";
    }
  }
  const auto gateways = ParseDefaultGateways(read("/proc/net/route"));
  std::vector<inventory::Adapter> out;
  for (kernelLink& l : links) {
    if (l.loopback) continue;
    const std::string base = "/sys/class/net/" + l.name + "/";
    // In the live case this is false when sysfs shows another namespace's interface of the same
    // name, or none. In a fixture both sides come from the same files.
    const bool sysfs = trim(read(base + "ifindex")) == l.index && trim(read(base + "address")) == l.mac;
    inventory::Adapter a;
    a.Name = l.name;
    a.MAC = l.mac;
    // The kernel reports -1 when the speed is unknown, for example with no cable; max turns that
    // into 0.
    a.SpeedMbps = sysfs ? std::max<int64_t>(0, toInt(trim(read(base + "speed")))) : 0;
    a.IPs = std::move(l.ips);
    if (auto it = gateways.find(l.name); it != gateways.end()) a.Gateway = it->second;
    // The lease file is named by index, and an index means nothing outside its namespace, hence
    // the sysfs condition. An empty index would test the leases directory itself and claim DHCP
    // wherever that exists.
    a.DHCP = (sysfs && !l.index.empty() && exists(path("/run/systemd/netif/leases/" + l.index))) ||
             exists(path("/var/lib/dhcp/dhclient." + l.name + ".leases"));
    out.push_back(std::move(a));
  }
  return out;
}

// Fingerprints the files that decide which updates apt would list, by modification time and size.
// A missing path adds "-;", so the key is never empty and an empty pendingKey_ can mean that
// nothing is cached yet.
std::string LinuxInventory::stampKey() {
  std::string key;
  for (const char* p : {"/var/lib/dpkg/status", "/var/lib/apt/lists", "/etc/apt/sources.list", "/etc/apt/sources.list.d"}) {
    struct stat st {};
    if (::stat(path(p).c_str(), &st) == 0) {
      key += base::Format("%d.%d.%d;", static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
                          static_cast<long long>(st.st_size));
    } else {
      key += "-;";
    }
  }
  return key;
}

base::Result<std::vector<inventory::Pending>> LinuxInventory::pending(const base::Ctx& ctx) {
  // Held for the whole call, so callers arriving during an apt run wait and then find its result
  // in the cache. mu_ guards just the cached values and is taken second; keep that order.
  std::lock_guard run(runMu_);
  // Taken before apt runs: if the package files change meanwhile, the stored key no longer matches
  // and the next call asks apt again.
  const std::string key = stampKey();
  {
    std::lock_guard lk(mu_);
    if (!pendingKey_.empty() && key == pendingKey_) return pending_;
  }
  // The list apt itself points to after an update: it needs neither root
  // nor the package manager's lock, and unlike a simulated upgrade it runs
  // no solver (a fraction of a second instead of one or more).
  base::ProcessResult r = src_.run(ctx, {"apt", "-o", "Apt::Cmd::Disable-Script-Warning=true", "list", "--upgradable"});
  // A failure leaves the cache and its key untouched.
  if (!r.status) {
    std::string why = firstLine(r.err);
    return base::Fail(base::Errorf("apt list --upgradable: %v%s", r.status.error(), why.empty() ? "" : ": " + why));
  }
  auto list = ParseAptUpgradable(r.out);
  std::lock_guard lk(mu_);
  pendingKey_ = key;
  pending_ = list;
  return list;
}

inventory::Updates LinuxInventory::updates(const base::Ctx& ctx) {
  inventory::Updates u;
  u.ServiceState = "apt";
  u.RebootRequired = exists(path("/run/reboot-required"));
  u.LastInstall = mtimeStamp(path("/var/lib/dpkg/status"));
  u.LastSearch = mtimeStamp(path("/var/lib/apt/periodic/update-success-stamp"));
  // The stamp exists where periodic updates run; elsewhere the time of the package lists stands in
  // for the last search.
  if (u.LastSearch.empty()) u.LastSearch = mtimeStamp(path("/var/lib/apt/lists"));
  auto p = pending(ctx);
  // After a failed search the report still carries the times and the reboot flag filled in above,
  // with the reason in Error.
  if (!p) {
    u.Error = p.error().Message();
    return u;
  }
  u.Supported = true;
  u.Pending = std::move(*p);
  return u;
}

base::Result<std::vector<inventory::Software>> LinuxInventory::software(const base::Ctx& ctx) {
  base::ProcessResult r = src_.run(
      ctx, {"dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${binary:Package}\t${Version}\t${Maintainer}\n"});
  if (!r.status) return base::Fail(base::Errorf("dpkg-query: %v: %s", r.status.error(), firstLine(r.err)));
  auto list = ParseDpkgQuery(r.out);
  // dpkg writes a package's .list file when it unpacks it, so an upgrade moves this time forward
  // as well. Without the file it stays empty.
  for (auto& s : list) s.InstalledAt = mtimeStamp(path("/var/lib/dpkg/info/" + s.Name + ".list"));
  return list;
}

base::Result<inventory::Inventory> LinuxInventory::Collect(const base::Ctx& ctx, size_t maxReport, size_t* softwareCut) {
  inventory::Inventory inv;
  inv.CollectedAt = rfc3339(src_.now());
  inv.OS = os();
  inv.Hardware = hardware();
  inv.Disks = disks();
  inv.Volumes = volumes();
  inv.Adapters = adapters();
  inv.Updates = updates(ctx);
  // A cancelled context would otherwise look like a mere update error inside a finished report. A
  // failure of software below is tolerated and leaves that list unset.
  if (base::Status st = ctx->Err(); !st) return base::Fail(st.error());
  if (auto sw = software(ctx)) inv.Software = std::move(*sw);
  if (softwareCut) *softwareCut = 0;
  // The software list gives way when the report would be too large: the
  // longest prefix that fits is kept.
  auto size = [&](const inventory::Inventory& i) { return base::json::Encode(i).size(); };
  if (size(inv) > maxReport && inv.Software) {
    std::vector<inventory::Software> all = std::move(*inv.Software);
    size_t lo = 0, hi = all.size();  // lo fits, hi is the first that may not
    while (lo < hi) {
      // Rounds up so that the loop ends: with lo = 0 and hi = 1, rounding down would try 0 again
      // and again. If 3 of 5 entries fit, it tries 3 (fits), then 4 (too large), and stops at 3
      // with 2 cut.
      const size_t mid = (lo + hi + 1) / 2;
      inv.Software = std::vector<inventory::Software>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
      if (size(inv) <= maxReport) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // Rebuilt because the last size tried may have been one that didn't fit. At lo = 0 the list is
    // empty, and the report is returned whatever its size.
    inv.Software = std::vector<inventory::Software>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
    if (softwareCut) *softwareCut = all.size() - lo;
  }
  return inv;
}

inventory::UpdateRun LinuxInventory::Update(const base::Ctx& ctx, const inventory::UpdateRun& initial,
                                            const std::function<void(const inventory::UpdateRun&)>& update) {
  inventory::UpdateRun run = initial;
  // Sets the closing fields on run and returns a copy of it, so each exit reports the counts
  // gathered up to that point. FinishedAt is in Unix seconds.
  const auto finish = [&](const char* state, std::string message) {
    run.State = state;
    run.Message = std::move(message);
    run.FinishedAt = std::chrono::duration_cast<std::chrono::seconds>(src_.now().time_since_epoch()).count();
    return run;
  };
  // Decided before the callback and before apt, so a refused install neither reports progress nor
  // starts a tool.
  if (run.Action == "install") return finish("failed", src_.euid == 0 ? kInstallNotOffered : kInstallRefused);
  // Passes on the run as it stands before the search, since pending may take a while when its
  // cache is out of date.
  if (update) update(run);
  auto p = pending(ctx);
  if (!p) return finish("failed", "Suche nach Updates fehlgeschlagen: " + p.error().Message());
  run.Found = static_cast<int64_t>(p->size());
  // initial may already carry titles; without the clear they would mix with the new ones and no
  // longer match Found.
  run.Titles.clear();
  for (const auto& item : *p) run.Titles.push_back(item.Title);
  run.RebootRequired = exists(path("/run/reboot-required"));
  if (p->empty()) return finish("completed", "Keine Updates verfügbar.");
  return finish("completed", base::Format("%d Updates verfügbar.", static_cast<int>(p->size())));
}

}  // namespace quillowmar::sysinfo
