// Sweeps of a network made by this test: main() moves the process into a
// network namespace of its own with a bridge 10.99.0.1/24 and no route
// out, and three further namespaces hang on the bridge by veth pairs:
//   10.99.0.11  answers echo, listens on TCP 22 and 3389
//   10.99.0.12  answers echo only
//   10.99.0.13  answers nothing (echo ignored, every port closed): known
//               only from the neighbour table
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent/internal/netscan/host.hpp"
#include "agent/internal/netscan/names.hpp"
#include "agent/internal/netscan/netio.hpp"
#include "agent/internal/netscan/scan.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::netscan {
namespace {

std::string g_problem;  // why the namespaces could not be made
bool g_skip = false;    // no privilege for them: skip rather than fail
std::vector<std::string> g_namespaces;
std::vector<int> g_listeners;

bool run(const std::vector<std::string>& argv) {
  base::Command c;
  c.argv = argv;
  c.combined_output = true;
  auto r = base::Run(base::Background(), c);
  if (!r) {
    g_problem = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " " + (argv.size() > 2 ? argv[2] : "") + ": " +
                r.error().Message() + " " + r.error().Message();
    return false;
  }
  return true;
}

bool writeProc(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  return bool(f);
}

// listenIn opens listening TCP sockets inside the named namespace.
bool listenIn(const std::string& ns, const std::string& ip, std::vector<int> ports) {
  bool ok = true;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ok = false;
      return;
    }
    ::close(fd);
    for (int p : ports) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) ok = false;
      g_listeners.push_back(s);
    }
  });
  t.join();
  return ok;
}

void MakeNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    g_problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    g_skip = errno == EPERM;
    return;
  }
  // Unprivileged echo sockets for every group, in this namespace only.
  if (!writeProc("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) {
    g_problem = "ping_group_range not writable";
    return;
  }
  if (!run({"ip", "link", "set", "lo", "up"}) || !run({"ip", "link", "add", "qmsbr0", "type", "bridge"}) ||
      !run({"ip", "addr", "add", "10.99.0.1/24", "dev", "qmsbr0"}) || !run({"ip", "link", "set", "qmsbr0", "up"})) {
    return;
  }
  const std::string pid = std::to_string(::getpid());
  for (int h : {11, 12, 13}) {
    const std::string ns = "qmscan-" + pid + "-" + std::to_string(h);
    const std::string veth = "qmsv" + std::to_string(h);
    const std::string ip = "10.99.0." + std::to_string(h);
    if (!run({"ip", "netns", "add", ns})) return;
    g_namespaces.push_back(ns);
    if (!run({"ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns}) ||
        !run({"ip", "link", "set", veth, "master", "qmsbr0", "up"}) ||
        !run({"ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0"}) ||
        !run({"ip", "-n", ns, "link", "set", "eth0", "up"}) || !run({"ip", "-n", ns, "link", "set", "lo", "up"})) {
      return;
    }
    if (h == 11 && !listenIn(ns, ip, {22, 3389})) {
      g_problem = "listen in " + ns;
      return;
    }
    if (h == 13 && !run({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"})) return;
  }
}

void RemoveNetwork() {
  for (int s : g_listeners) ::close(s);
  for (auto& ns : g_namespaces) {
    base::Command c;
    c.argv = {"ip", "netns", "del", ns};
    (void)base::Exec(base::Background(), c);
  }
}

#define REQUIRE_NETWORK()                              \
  do {                                                 \
    if (g_skip) GTEST_SKIP() << g_problem;             \
    ASSERT_EQ(g_problem, "") << "test network";       \
  } while (0)

const identifyFunc kNoIdentity = [](const base::Ctx&, const std::string&, const std::vector<int>&) {
  return identity{};
};

ScanRun startRun() {
  ScanRun r;
  r.State = "running";
  r.Technician = "Tina";
  return r;
}

TEST(Sweep, FindsListeningEchoOnlyAndNeighbourOnlyHosts) {
  REQUIRE_NETWORK();
  netIO io;
  dialFunc dial = [&](const base::Ctx& c, const std::string& a) { return io.tcpDial(c, a); };
  pingFunc ping = [&](const base::Ctx& c, const std::string& ip) { return io.icmpPing(c, ip); };
  lookupFunc lookup = [&](const base::Ctx& c, const std::string& ip) { return io.resolveName(c, ip); };
  std::vector<ScanRun> reports;
  ScanRun got = scan(base::Background(), Request{"10.99.0.0/24", {}}, dial, ping, startRun(), lookup,
                     neighborTable, kNoIdentity, [&](const ScanRun& r) { reports.push_back(r); });
  ASSERT_EQ(got.State, "done") << got.Message;
  EXPECT_EQ(got.Scanned, 254);
  std::vector<std::string> ips;
  for (auto& t : got.Found) ips.push_back(t.IP);
  // This machine (the bridge's own address) is listed too, with its MAC.
  ASSERT_EQ(ips, (std::vector<std::string>{"10.99.0.1", "10.99.0.11", "10.99.0.12", "10.99.0.13"}));
  const auto own = localAddresses();
  EXPECT_EQ(got.Found[0].MAC, own.at("10.99.0.1"));
  const Target& listening = got.Found[1];
  EXPECT_EQ(listening.Ports, (std::vector<int>{3389, 22}));
  EXPECT_TRUE(listening.Windows);
  const Target& echo = got.Found[2];
  EXPECT_TRUE(echo.Ports.empty());
  EXPECT_FALSE(echo.Windows);
  const Target& neighbour = got.Found[3];
  EXPECT_TRUE(neighbour.Ports.empty());
  EXPECT_FALSE(neighbour.Windows);
  for (size_t i = 1; i < got.Found.size(); i++) {
    EXPECT_EQ(NormalizeMAC(got.Found[i].MAC), got.Found[i].MAC);
    EXPECT_NE(got.Found[i].MAC, "") << got.Found[i].IP;
  }
  EXPECT_EQ(got.Message, "254 Adressen geprüft: 4 Gerät(e) antworten, davon 1 wahrscheinlich Windows.");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().Total, 254);
  EXPECT_EQ(reports.back().State, "done");
}

TEST(Sweep, EchoNeedsTheSystemsPermission) {
  REQUIRE_NETWORK();
  netIO io;
  auto ctx = base::Background();
  EXPECT_TRUE(io.icmpPing(ctx, "10.99.0.12"));
  EXPECT_FALSE(io.icmpPing(ctx, "10.99.0.13"));   // ignores echo
  EXPECT_FALSE(io.icmpPing(ctx, "10.99.0.200"));  // nobody there
  EXPECT_FALSE(io.icmpPing(ctx, "10.99.0"));
  ASSERT_TRUE(writeProc("/proc/sys/net/ipv4/ping_group_range", "1 0"));
  EXPECT_FALSE(io.icmpPing(ctx, "10.99.0.12"));  // the system refuses the socket
  ASSERT_TRUE(writeProc("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
}

TEST(Sweep, HostScansWithIdentification) {
  REQUIRE_NETWORK();
  Host host;
  int reports = 0;
  ScanRun got = host.Scan(base::Background(), Request{"10.99.0.11/32", {22}}, startRun(),
                          [&](const ScanRun&) { reports++; });
  ASSERT_EQ(got.State, "done") << got.Message;
  ASSERT_EQ(got.Found.size(), 1u);
  EXPECT_EQ(got.Found[0].IP, "10.99.0.11");
  EXPECT_EQ(got.Found[0].Ports, (std::vector<int>{22}));  // 3389 is not asked for
  EXPECT_FALSE(got.Found[0].Windows);
  EXPECT_NE(got.Found[0].MAC, "");
  EXPECT_GE(reports, 2);
}

}  // namespace
}  // namespace quillowmar::netscan

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs no namespace.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  quillowmar::netscan::MakeNetwork();
  int rc = RUN_ALL_TESTS();
  quillowmar::netscan::RemoveNetwork();
  return rc;
}
