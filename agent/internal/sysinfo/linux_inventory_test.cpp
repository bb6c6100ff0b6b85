/*
 * Checks LinuxInventory in two ways. The OnThisMachine tests collect once from the real system and
 * compare that shared report with what tools such as lsblk, ip and dpkg-query print. The
 * FixtureInventory tests build a small tree of system files in a temporary folder, hand it over
 * through Sources together with a lambda that plays the commands, and check exact values, caching,
 * cutting and the update actions. In those the fixture has to be declared before the inventory,
 * because the lambda and a prefetch task use it until the inventory is destroyed.
 */
#include "agent/internal/sysinfo/linux_inventory.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "agent/internal/sysinfo/parse.hpp"
#include "internal/base/json.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::sysinfo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A command that fails is recorded as a non-fatal test failure and gives "", so the caller goes on
// and compares against an empty text. argv needs at least one entry, as the failure message names
// argv[0].
std::string output(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  auto r = base::Output(base::Background(), cmd);
  EXPECT_TRUE(r) << cmd.argv[0] << ": " << r.error().Message();
  return r ? *r : "";
}

// Tools end their output with a line break that the inventory's values do not have; blanks at the
// front stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The inventory of this machine against what its own tools say.
class OnThisMachine : public ::testing::Test {
 protected:
  // Both collections use the same inventory, so the second timing shows what a collection costs
  // once the pending updates may already be known.
  static void SetUpTestSuite() {
    LinuxInventory inv;
    auto start = std::chrono::steady_clock::now();
    auto got = inv.Collect(base::Background());
    firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(got) << got.error().Message();
    // The report outlives the inventory that made it and is shared by the tests of this suite. It
    // stays null when the first collection fails, which is why each test checks the pointer before
    // reading through it.
    report = new inventory::Inventory(std::move(*got));
    start = std::chrono::steady_clock::now();
    auto again = inv.Collect(base::Background());
    againMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(again);
  }
  static void TearDownTestSuite() { delete report; }
  static inline inventory::Inventory* report = nullptr;
  static inline long long firstMs = 0, againMs = 0;
};

TEST_F(OnThisMachine, OperatingSystemIsOsRelease) {
  ASSERT_TRUE(report);
  // The shell itself reads os-release here, so its quoting rules are the reference for the parser.
  // VERSION_ID steps in when VERSION is unset or empty. printf ends both values with a line break,
  // hence the "\n" added on the other side.
  const std::string want = output({"sh", "-c", ". /etc/os-release && printf '%s\\n%s\\n' \"$NAME\" \"${VERSION:-$VERSION_ID}\""});
  EXPECT_EQ(report->OS.Name + "\n" + report->OS.Version + "\n", want);
  EXPECT_EQ(report->OS.Build, trimmed(output({"uname", "-r"})));
  EXPECT_EQ(report->OS.Architecture, trimmed(output({"uname", "-m"})));
  EXPECT_FALSE(report->OS.LastBoot.empty());
  EXPECT_GT(report->Hardware.CPUThreads, 0);
  // --all counts the installed processors; plain nproc would give fewer when the test process is
  // bound to some of them.
  EXPECT_EQ(report->Hardware.CPUThreads, std::stoll(trimmed(output({"nproc", "--all"}))));
  EXPECT_GT(report->Hardware.MemoryBytes, 0);
  RecordProperty("collect_ms", std::to_string(firstMs));
  RecordProperty("collect_again_ms", std::to_string(againMs));
  // The times are only recorded and printed; no limit is put on them, since they depend on the
  // machine.
  std::cout << "collection: " << firstMs << " ms, again " << againMs << " ms, report "
            << base::json::Encode(*report).size() << " bytes\n";
}

TEST_F(OnThisMachine, DisksAreLsblksDisks) {
  ASSERT_TRUE(report && report->Disks);
  // -d leaves out partitions and -b gives sizes as plain byte numbers instead of rounded texts
  // such as "1G".
  auto doc = json::parse(output({"lsblk", "-J", "-d", "-b", "-o", "NAME,SIZE,TYPE,MODEL"}));
  // A multiset, because two disks of the same model and size are equal pairs and must still count
  // as two.
  std::multiset<std::pair<std::string, int64_t>> want, got;
  for (const auto& d : doc.at("blockdevices").as_array()) {
    const auto& o = d.as_object();
    if (o.at("type").as_string() != "disk") continue;
    // Boost.JSON stores a number as uint64 only when it is too large for int64, so both kinds have
    // to be accepted.
    const int64_t size = o.at("size").is_int64() ? o.at("size").as_int64() : static_cast<int64_t>(o.at("size").as_uint64());
    // A drive without a medium, such as an empty card reader, reports size 0 and is not expected
    // in the inventory.
    if (size <= 0) continue;
    // The model is null for devices that have none, for instance many virtual disks; the expected
    // model is then the kernel's device name.
    std::string model = o.at("model").is_string() ? std::string(o.at("model").as_string()) : "";
    while (!model.empty() && model.back() == ' ') model.pop_back();
    want.insert({model.empty() ? std::string(o.at("name").as_string()) : model, size});
  }
  for (const auto& d : *report->Disks) got.insert({d.Model, d.Bytes});
  EXPECT_EQ(got, want);
}

TEST_F(OnThisMachine, AdaptersAreIpAddr) {
  ASSERT_TRUE(report && report->Adapters);
  auto doc = json::parse(output({"ip", "-j", "addr"}));
  std::map<std::string, std::pair<std::string, std::set<std::string>>> want, got;
  for (const auto& i : doc.as_array()) {
    const auto& o = i.as_object();
    if (o.at("link_type").as_string() == "loopback") continue;
    // The entry is made before any address is seen, so an adapter without MAC or IP addresses is
    // still expected in the report, with empty values.
    auto& entry = want[std::string(o.at("ifname").as_string())];
    if (o.contains("address")) entry.first = o.at("address").as_string();
    // "local" is the bare address without its prefix length. The addresses go into a set, so their
    // order does not matter.
    for (const auto& a : o.at("addr_info").as_array()) entry.second.insert(std::string(a.at("local").as_string()));
  }
  for (const auto& a : *report->Adapters) {
    got[a.Name] = {a.MAC, std::set<std::string>(a.IPs->begin(), a.IPs->end())};
  }
  EXPECT_EQ(got, want);
}

// dpkgInstalled is dpkg-query's list of installed packages as name=version.
std::set<std::string> dpkgInstalled() {
  std::set<std::string> want;
  // The status abbreviation is padded to three characters, as in "ii ". binary:Package adds the
  // architecture where the name alone is ambiguous, so one package installed for two architectures
  // gives two entries.
  std::string list = output({"dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${binary:Package}\t${Version}\n"});
  for (size_t at = 0; at < list.size();) {
    // Without a final line break nl is npos; substr then stops at the end of the list, and at is
    // set to its size, which ends the loop.
    size_t nl = list.find('\n', at);
    std::string line = list.substr(at, nl - at);
    at = nl == std::string::npos ? list.size() : nl + 1;
    // Packages in other states are listed too, for example "rc" for one that was removed but left
    // its configuration.
    if (!line.starts_with("ii")) continue;
    line = line.substr(line.find('\t') + 1);
    // Only the tab between name and version is left by now: "bash\t5.2" becomes "bash=5.2".
    want.insert(line.replace(line.find('\t'), 1, "="));
  }
  return want;
}

// Writes the same name=version form as dpkgInstalled, so that the two sets can be compared
// directly.
std::set<std::string> names(const std::vector<inventory::Software>& list) {
  std::set<std::string> got;
  for (const auto& s : list) got.insert(s.Name + "=" + s.Version);
  return got;
}

TEST_F(OnThisMachine, SoftwareIsTheInstalledPackages) {
  ASSERT_TRUE(report && report->Software);
  std::set<std::string> got = names(*report->Software), want = dpkgInstalled();
  if (got != want) {
    // The machine is live: a package may have come or gone since the
    // collection. Both views once more, right after each other.
    LinuxInventory inv;
    auto again = inv.software(base::Background());
    ASSERT_TRUE(again);
    got = names(*again);
    want = dpkgInstalled();
  }
  EXPECT_EQ(got, want);
  // Two empty sets would be equal as well, so a listing that gave nothing must not pass.
  EXPECT_FALSE(want.empty());
}

TEST_F(OnThisMachine, VolumesAndUpdates) {
  ASSERT_TRUE(report && report->Volumes);
  // The sizes change while the machine runs, so only relations that hold at any moment are
  // checked, not exact numbers.
  for (const auto& v : *report->Volumes) {
    EXPECT_FALSE(PseudoFileSystem(v.FileSystem)) << v.Drive;
    EXPECT_GT(v.Bytes, 0) << v.Drive;
    EXPECT_LE(v.FreeBytes, v.Bytes) << v.Drive;
  }
  EXPECT_TRUE(report->Updates.Supported) << report->Updates.Error;
  EXPECT_TRUE(report->Updates.Pending.has_value());
  EXPECT_LE(base::json::Encode(*report).size(), kMaxReport);
}

// A fixture tree in place of the system and a stand-in for the tools.
struct Fixture {
  testsupport::TempDir root;
  std::mutex mu;  // the stand-in may run on the prefetch task too
  int aptRuns = 0, dpkgRuns = 0;
  std::vector<std::vector<std::string>> calls;
  std::string dpkgOut = "ii \tbash\t5.2\tMatthias Klose <doko@debian.org>\n";
  std::string aptOut = "Listing...\nbash/stable-security 5.2 amd64 [upgradable from: 5.1]\n";
  int aptExit = 0;

  // rel begins with "/", so it is joined as text; the / operator of fs::path would drop the root
  // in front of an absolute path. An existing file is overwritten, and the temporary stream closes
  // at the end of its statement, so the data is on disk when file returns.
  void file(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(root.path() + rel).parent_path());
    std::ofstream(root.path() + rel) << data;
  }
  // For disks, adapters and mounts the tree holds one entry that must be reported next to others
  // that must be left out: loop0, lo, proc and the second mount of 8:1.
  Fixture() {
    file("/etc/os-release", "NAME=\"Test Linux\"\nVERSION=\"7 (seven)\"\n");
    file("/proc/sys/kernel/osrelease", "6.1.0-test\n");
    file("/proc/cpuinfo", "processor : 0\nmodel name : Test CPU\ncpu cores : 1\n");
    file("/proc/meminfo", "MemTotal: 1024 kB\n");
    file("/sys/class/dmi/id/sys_vendor", "Maker\n");
    file("/sys/class/dmi/id/bios_date", "02/03/2021\n");
    file("/sys/block/sda/size", "2048\n");
    file("/sys/block/sda/device/model", "Disk Model  \n");
    file("/sys/block/sda/queue/rotational", "0\n");
    file("/sys/block/loop0/size", "100\n");
    file("/sys/class/net/eth0/type", "1\n");
    file("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    file("/sys/class/net/eth0/speed", "1000\n");
    file("/sys/class/net/lo/type", "772\n");
    file("/proc/net/route", "Iface\tDestination\tGateway\nhead\neth0\t00000000\t0100000A\t0003\n");
    // Mount points are looked up beneath the root too, so the folder has to exist there.
    fs::create_directories(root.path() + "/data");
    file("/proc/self/mountinfo",
         "1 0 8:1 / /data rw - ext4 /dev/sda1 rw\n2 0 0:5 / /proc rw - proc proc rw\n"
         "3 0 8:1 /x /data2 rw - ext4 /dev/sda1 rw\n");
    file("/var/lib/dpkg/status", "x");
  }
  // The returned Sources hold a pointer to this fixture inside run, so they must not be used after
  // it is gone.
  Sources sources() {
    Sources s;
    s.root = root.path();
    // Otherwise the adapters would come from the kernel of the test machine instead of the tree.
    s.liveAddresses = false;
    s.run = [this](const base::Ctx&, const std::vector<std::string>& argv) {
      std::lock_guard lk(mu);
      calls.push_back(argv);
      base::ProcessResult r;
      r.pid = 1;
      if (argv[0] == "dpkg-query") {
        ++dpkgRuns;
        r.exit_code = 0;
        r.out = dpkgOut;
      } else {
        // Every command other than dpkg-query is answered as apt and counted as such; calls keeps
        // the exact arguments for tests that care.
        ++aptRuns;
        r.exit_code = aptExit;
        r.out = aptOut;
        // A failed run carries the exit code, the error text and a failed status together, and
        // aptOut is still returned as its output.
        if (aptExit != 0) {
          r.err = "E: Could not open lock file\n";
          r.status = base::Fail(base::Error("exit status " + std::to_string(aptExit)));
        }
      }
      return r;
    };
    return s;
  }
};

TEST(FixtureInventory, ReadsTheTree) {
  Fixture fx;
  LinuxInventory inv(fx.sources());
  auto got = inv.Collect(base::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->OS.Name, "Test Linux");
  EXPECT_EQ(got->OS.Version, "7 (seven)");
  EXPECT_EQ(got->OS.Build, "6.1.0-test");
  EXPECT_EQ(got->Hardware.Manufacturer, "Maker");
  // The firmware's date has the month first: 02/03/2021 is the third of February.
  EXPECT_EQ(got->Hardware.BIOSDate, "2021-02-03T00:00:00Z");
  EXPECT_EQ(got->Hardware.CPU, "Test CPU");
  // 1024 kB in meminfo are 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(got->Hardware.MemoryBytes, 1024 * 1024);
  ASSERT_EQ(got->Disks->size(), 1u);  // the loop device is none
  EXPECT_EQ((*got->Disks)[0].Model, "Disk Model");
  // /sys/block gives sizes in units of 512 bytes, so 2048 of them make 1048576 bytes.
  EXPECT_EQ((*got->Disks)[0].Bytes, 2048 * 512);
  EXPECT_EQ((*got->Disks)[0].Type, "SSD");
  ASSERT_EQ(got->Adapters->size(), 1u);  // not the loopback
  EXPECT_EQ((*got->Adapters)[0].MAC, "52:54:00:12:34:56");
  EXPECT_EQ((*got->Adapters)[0].SpeedMbps, 1000);
  EXPECT_EQ((*got->Adapters)[0].Gateway, "10.0.0.1");
  ASSERT_EQ(got->Volumes->size(), 1u);  // not proc, not the bind mount
  EXPECT_EQ((*got->Volumes)[0].Drive, "/data");
  EXPECT_EQ((*got->Volumes)[0].FileSystem, "ext4");
  ASSERT_TRUE(got->Updates.Supported);
  ASSERT_EQ(got->Updates.Pending->size(), 1u);
  EXPECT_EQ((*got->Updates.Pending)[0].Category, "security");
  ASSERT_EQ(got->Software->size(), 1u);
  EXPECT_EQ((*got->Software)[0].Publisher, "Matthias Klose");
  const std::string encoded = base::json::Encode(*got);
  EXPECT_NE(encoded.find(R"("speed_mbps":1000)"), std::string::npos) << encoded;

  // The upgradable packages are listed again only when the package state changes.
  ASSERT_TRUE(inv.Collect(base::Background()));
  EXPECT_EQ(fx.aptRuns, 1);
  // The new text differs in length too, so the change shows even if the file's time stamp is too
  // coarse to move.
  fx.file("/var/lib/dpkg/status", "changed, and longer");
  ASSERT_TRUE(inv.Collect(base::Background()));
  EXPECT_EQ(fx.aptRuns, 2);
}

// The slow listing of upgradable packages, asked for ahead, is not asked again by the
// first collection.
TEST(FixtureInventory, PrefetchServesTheFirstCollection) {
  Fixture fx;
  {
    LinuxInventory inv(fx.sources());
    // Whether the prefetch is finished, still running or not yet begun when Collect asks, a single
    // listing must result: one caller does the work and the other takes its answer.
    inv.StartPrefetch();
    auto got = inv.Collect(base::Background());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Updates.Pending->size(), 1u);
  }  // the prefetch task is joined here
  // Read without the mutex, which is fine only because the inventory's destructor has already
  // waited for the task.
  EXPECT_EQ(fx.aptRuns, 1);
}

// A package list too long for one report is cut at its end; the report
// itself goes.
TEST(FixtureInventory, SoftwareListIsCutToTheLimit) {
  Fixture fx;
  fx.dpkgOut.clear();
  for (int i = 0; i < 40000; ++i) {
    fx.dpkgOut += "ii \tpackage-with-a-long-name-number-" + std::to_string(i) + "\t1.2.3-4+deb12u5\tA Maintainer <m@x>\n";
  }
  LinuxInventory inv(fx.sources());
  size_t cut = 0;
  auto got = inv.Collect(base::Background(), kMaxReport, &cut);
  ASSERT_TRUE(got);
  const size_t size = base::json::Encode(*got).size();
  EXPECT_LE(size, kMaxReport);
  // The lower bound catches a cut that drops far more entries than needed to fit.
  EXPECT_GT(size, kMaxReport - 200);  // as much as fits
  EXPECT_GT(cut, 0u);
  EXPECT_EQ(got->Software->size() + cut, 40000u);
  // The names are numbered from 0 in listing order, so with n entries kept the last must be number
  // n - 1. This fails if entries go from the front or middle, or if the order changes.
  EXPECT_EQ(got->Software->back().Name, "package-with-a-long-name-number-" + std::to_string(got->Software->size() - 1));
  // Starts at 1 so that the 0 checked below must have been written by Collect, even when nothing
  // is cut.
  size_t none = 1;
  ASSERT_TRUE(inv.Collect(base::Background(), kMaxReport * 4, &none));
  EXPECT_EQ(none, 0u);
}

TEST(FixtureInventory, UpdateActions) {
  // The failed search must name the command, its exit status and its error output in one message.
  // The two install cases differ only in the user id, which picks the refusal text.
  struct Case {
    const char* action;
    int aptExit;
    uid_t euid;
    std::string state, message;
    int64_t found;
  } cases[] = {
      {"search", 0, 1000, "completed", "1 Updates verfügbar.", 1},
      {"search", 100, 1000, "failed", "Suche nach Updates fehlgeschlagen: apt list --upgradable: exit status 100: E: Could not open lock file", 0},
      {"install", 0, 1000, "failed", kInstallRefused, 0},
      {"install", 0, 0, "failed", kInstallNotOffered, 0},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so that recorded calls and a kept listing do not carry over
    // to the next one.
    Fixture fx;
    fx.aptExit = c.aptExit;
    Sources src = fx.sources();
    src.euid = c.euid;
    LinuxInventory inv(src);
    std::vector<std::string> states;
    auto run = inv.Update(base::Background(), inventory::NewRun(c.action, "Tina", 1700000000),
                          [&](const inventory::UpdateRun& r) { states.push_back(r.State); });
    EXPECT_EQ(run.State, c.state) << c.action;
    EXPECT_EQ(run.Message, c.message) << c.action;
    EXPECT_EQ(run.Found, c.found) << c.action;
    EXPECT_GT(run.FinishedAt, 0) << c.action;
    EXPECT_FALSE(inventory::Active(run.State)) << c.action;
    if (c.found > 0) {
      EXPECT_EQ(run.Titles, std::vector<std::string>{"bash 5.2"}) << c.action;
    }
    // Nothing ever installs, and nothing asks for a password: the only
    // commands are the two listings.
    for (const auto& call : fx.calls) {
      // The apt call is compared argument by argument, so an added option or another subcommand
      // fails; for dpkg-query the program name is enough.
      const bool listing = call == std::vector<std::string>{"apt", "-o", "Apt::Cmd::Disable-Script-Warning=true", "list",
                                                              "--upgradable"} ||
                           call.front() == "dpkg-query";
      EXPECT_TRUE(listing) << c.action << ": " << call.front();
    }
    // An install is refused before any command runs, not even a listing.
    if (std::string_view(c.action) == "install") {
      EXPECT_TRUE(fx.calls.empty());
    }
  }
}

}  // namespace
}  // namespace quillowmar::sysinfo
