#include "agent/internal/sysinfo/parse.hpp"

#include <gtest/gtest.h>

namespace quillowmar::sysinfo {
namespace {

TEST(OSRelease, Cases) {
  auto got = ParseOSRelease(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\n"
      "ID=debian\n"
      "QUOTED=\"a \\\"b\\\" \\$c \\\\ d\"\n"
      "lower=x\n"
      "UNCLOSED=\"abc\n"
      "=novalue\n"
      "EMPTY=\n");
  EXPECT_EQ(got["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(got["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(got["VERSION_ID"], "12");
  EXPECT_EQ(got["ID"], "debian");
  EXPECT_EQ(got["QUOTED"], "a \"b\" $c \\ d");
  EXPECT_EQ(got["EMPTY"], "");
  EXPECT_FALSE(got.contains("lower"));
  EXPECT_FALSE(got.contains("UNCLOSED"));
  EXPECT_EQ(got.size(), 6u);
}

TEST(CPUInfo, Cases) {
  struct Case {
    const char* name;
    std::string text;
    CPUInfo want;
  } cases[] = {
      {"two cores with hyperthreads",
       "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU\ncpu MHz\t\t: 2399.998\nphysical id\t: 0\ncore id\t\t: 0\n"
       "cpu cores\t: 2\n\n"
       "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU\ncpu MHz\t\t: 1200.0\nphysical id\t: 0\ncore id\t\t: 1\n\n"
       "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
       "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n",
       {"Intel(R) Xeon(R) CPU", 4, 2, 2399}},
      {"only cpu cores", "processor : 0\ncpu cores : 8\n\nprocessor : 1\n", {"", 2, 8, 0}},
      {"no topology (an ARM board)", "processor : 0\nBogoMIPS : 48.00\n\nprocessor : 1\n", {"", 2, 2, 0}},
      {"nothing", "", {"", 0, 0, 0}},
  };
  for (const auto& c : cases) {
    CPUInfo got = ParseCPUInfo(c.text);
    EXPECT_EQ(got.model, c.want.model) << c.name;
    EXPECT_EQ(got.threads, c.want.threads) << c.name;
    EXPECT_EQ(got.cores, c.want.cores) << c.name;
    EXPECT_EQ(got.mhz, c.want.mhz) << c.name;
  }
}

TEST(MemInfo, Total) {
  EXPECT_EQ(ParseMemTotal("MemFree: 5 kB\nMemTotal:       16303044 kB\n"), 16303044LL * 1024);
  EXPECT_EQ(ParseMemTotal("MemTotal: 12\n"), 12);
  EXPECT_EQ(ParseMemTotal("MemTotal: x kB\n"), 0);
  EXPECT_EQ(ParseMemTotal(""), 0);
}

TEST(MountInfo, FieldsEscapesAndPseudo) {
  auto got = ParseMountInfo(
      "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "24 22 254:2 /sub /mnt/bind rw - ext4 /dev/vda2 rw\n"
      "25 22 8:17 / /media/anna/USB\\040Stick rw master:2 extra:3 - vfat /dev/sdb1 rw\n"
      "26 22 0:50 / /srv/share rw - nfs4 server:/export rw\n"
      "broken line\n"
      "27 22 1:2 / /x rw no-dash-here\n");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].device, "254:1");
  EXPECT_EQ(got[0].mountPoint, "/");
  EXPECT_EQ(got[0].fsType, "ext4");
  EXPECT_EQ(got[0].source, "/dev/vda1");
  EXPECT_EQ(got[2].root, "/sub");
  EXPECT_EQ(got[3].mountPoint, "/media/anna/USB Stick");
  EXPECT_EQ(got[3].fsType, "vfat");
  EXPECT_EQ(got[4].source, "server:/export");
  EXPECT_TRUE(PseudoFileSystem("proc"));
  EXPECT_TRUE(PseudoFileSystem("tmpfs"));
  EXPECT_TRUE(PseudoFileSystem("overlay"));
  EXPECT_FALSE(PseudoFileSystem("ext4"));
  EXPECT_FALSE(PseudoFileSystem("nfs4"));
}

TEST(Routes, DefaultGateways) {
  auto got = ParseDefaultGateways(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\tZZ00A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["eth0"], "192.168.0.1");
}

TEST(Apt, UpgradableList) {
  auto got = ParseAptUpgradable(
      "Listing...\n"
      "base-files/oldstable 12.4+deb12u15 amd64 [upgradable from: 12.4+deb12u11]\n"
      "libc6-dbg/oldstable-security 2.36-9+deb12u15 amd64 [upgradable from: 2.36-9+deb12u14]\n"
      "tzdata/stable-updates,stable-security 2025b-0+deb12u2 all [aktualisierbar von: 2025a]\n"
      "openssl/jammy-security 3.0.2-0ubuntu1.19 amd64\n"
      "Auflistung… Fertig\n"
      "/suite 1.0 all\n"
      "nover/stable\n"
      "\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Title, "base-files 12.4+deb12u15");
  EXPECT_EQ(got[0].Category, "update");
  EXPECT_EQ(got[1].Title, "libc6-dbg 2.36-9+deb12u15");
  EXPECT_EQ(got[1].Category, "security");
  EXPECT_EQ(got[2].Title, "tzdata 2025b-0+deb12u2");
  EXPECT_EQ(got[2].Category, "security");
  EXPECT_EQ(got[3].Category, "security");
}

TEST(Dpkg, InstalledPackagesOnly) {
  auto got = ParseDpkgQuery(
      "ii \tbash\t5.2.15-2+b8\tMatthias Klose <doko@debian.org>\n"
      "rc \told-thing\t1.0\tSomeone <a@b>\n"
      "ii \tlibc6:amd64\t2.36-9\tGNU Libc Maintainers <debian-glibc@lists.debian.org>\n"
      "ii \tnomaint\t1\n"
      "garbage\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "bash");
  EXPECT_EQ(got[0].Version, "5.2.15-2+b8");
  EXPECT_EQ(got[0].Publisher, "Matthias Klose");
  EXPECT_EQ(got[1].Name, "libc6:amd64");
  EXPECT_EQ(got[1].Publisher, "GNU Libc Maintainers");
  EXPECT_EQ(got[2].Publisher, "");
}

TEST(DMI, Dates) {
  EXPECT_EQ(ParseDMIDate("04/01/2014\n"), "2014-04-01T00:00:00Z");
  EXPECT_EQ(ParseDMIDate("13/01/2014"), "");
  EXPECT_EQ(ParseDMIDate("2014-04-01"), "");
  EXPECT_EQ(ParseDMIDate(""), "");
}

}  // namespace
}  // namespace quillowmar::sysinfo
