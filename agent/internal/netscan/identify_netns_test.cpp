// Identification of real services: sshd, nginx with a self-signed
// certificate, snmpd, smbd, a UPnP media renderer and busybox httpd, each with its own configuration in a scratch
// directory, run inside a network namespace that main() makes before any
// thread starts (loopback and a veth pair 10.78.0.1/24 – 10.78.0.2/24, no route out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent/internal/netscan/identify.hpp"
#include "agent/internal/netscan/rdp_probe.hpp"
#include "agent/internal/netscan/smb.hpp"
#include "agent/internal/netscan/snmp.hpp"
#include "agent/internal/netscan/ssdp.hpp"
#include "agent/internal/netscan/ssh_probe.hpp"
#include "agent/internal/netscan/test_servers.hpp"
#include "internal/base/process.hpp"
#include "internal/base/task.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::netscan {
namespace {

constexpr const char* kHost = "10.78.0.1";

std::string g_problem;  // why the namespace could not be made
bool g_skip = false;    // no privilege for it: skip rather than fail

void EnterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    g_problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    g_skip = errno == EPERM;
    return;
  }
  for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                        {"ip", "link", "add", "qm-id0", "type", "veth", "peer", "name", "qm-id1"},
                                        {"ip", "addr", "add", "10.78.0.1/24", "dev", "qm-id0"},
                                        {"ip", "addr", "add", "10.78.0.2/24", "dev", "qm-id1"},
                                        {"ip", "link", "set", "qm-id0", "up"},
                                        {"ip", "link", "set", "qm-id1", "up"}}) {
    base::Command c;
    c.argv = argv;
    c.combined_output = true;
    if (auto r = base::Run(base::Background(), c); !r) {
      g_problem = argv[0] + " " + argv[1] + " " + argv[2] + ": " + r.error().Message();
      return;
    }
  }
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return bool(f);
}

bool tcpOpen(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kHost, &a.sin_addr);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// services runs the four daemons as owned children; they are killed and
// waited for when it goes.
class services {
 public:
  explicit services(const std::string& dir) : dir_(dir) { std::tie(ctx_, cancel_) = base::WithCancel(base::Background()); }
  ~services() {
    cancel_();
    tasks_.Wait();
  }
  void start(const std::string& name, std::vector<std::string> argv, std::vector<std::string> extraEnv = {}) {
    base::Command c;
    c.argv = std::move(argv);
    c.combined_output = true;
    c.wait_delay = base::milliseconds(200);
    if (!extraEnv.empty()) {
      auto env = base::Environ();
      env.insert(env.end(), extraEnv.begin(), extraEnv.end());
      c.env = env;
    }
    tasks_.Go(name, [this, name, c] {
      base::ProcessResult r = base::Exec(ctx_, c);
      std::lock_guard lock(mu_);
      if (!ctx_->Done()) ended_ += name + " ended early: " + r.status.error().Message() + "\n" + r.out + "\n";
    });
  }
  std::string ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::string dir_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::string ended_;
};

class RealServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_skip) GTEST_SKIP() << "no network namespace: " << g_problem;
    ASSERT_EQ(g_problem, "");
    for (const char* bin : {"/usr/sbin/sshd", "/usr/sbin/nginx", "/usr/sbin/snmpd", "/usr/sbin/smbd", "/usr/bin/ssh-keygen"})
      ASSERT_EQ(::access(bin, X_OK), 0) << bin << " is missing (scripts/setup installs it)";
    const std::string d = tmp_.path();
    ASSERT_FALSE(d.empty());

    // sshd: its own host key and configuration.
    base::Command keygen;
    keygen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/hostkey"};
    keygen.combined_output = true;
    ASSERT_TRUE(base::Run(base::Background(), keygen));
    ::mkdir("/run/sshd", 0755);  // its privilege separation directory
    ASSERT_TRUE(write(d + "/sshd_config", "ListenAddress 10.78.0.1:22\nHostKey " + d +
                                              "/hostkey\nPidFile " + d + "/sshd.pid\nUsePAM no\n"));
    svc_.start("sshd", {"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});

    // nginx: plain and TLS with a certificate made here.
    testing::testCert cert("localhost", "Netns Storage", {"DNS:nas.netns.test"});
    ASSERT_TRUE(cert.writePEM(d + "/cert.pem", d + "/key.pem"));
    ASSERT_TRUE(write(d + "/nginx.conf",
                      "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                          "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                          "  client_body_temp_path " + d + "/t1;\n  proxy_temp_path " + d + "/t2;\n"
                          "  fastcgi_temp_path " + d + "/t3;\n  uwsgi_temp_path " + d + "/t4;\n  scgi_temp_path " +
                          d + "/t5;\n  server {\n    listen 10.78.0.1:80;\n    listen 10.78.0.1:443 ssl;\n"
                          "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n"
                          "    location / {\n      default_type text/html;\n"
                          "      return 200 \"<html><head><title>Netns &amp;\\n Box</title></head></html>\";\n"
                          "    }\n  }\n}\n"));
    svc_.start("nginx", {"/usr/sbin/nginx", "-p", d + "/", "-e", d + "/nginx-error.log", "-c", d + "/nginx.conf"});

    // snmpd: read community "public", its own persistent directory.
    ASSERT_TRUE(write(d + "/snmpd.conf",
                      "rocommunity public\nsysName netns-box\nsysDescr Synology DiskStation DS920+ test\n"
                      "sysLocation lab\nsysContact nobody\n"));
    ::mkdir((d + "/snmp").c_str(), 0700);
    svc_.start("snmpd",
               {"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", d + "/snmpd.conf", "-p", d + "/snmpd.pid",
                "udp:10.78.0.1:161"},
               {"SNMP_PERSISTENT_DIR=" + d + "/snmp", "MIBS="});

    // smbd: a standalone server with every directory in the scratch space.
    for (const char* sub : {"lock", "state", "cache", "private", "pid", "ncalrpc", "log"})
      ::mkdir((d + "/smb-" + sub).c_str(), 0700);
    ASSERT_TRUE(write(d + "/smb.conf",
                      "[global]\n  netbios name = NETNSBOX\n  workgroup = QMTEST\n  server role = standalone server\n"
                      "  lock directory = " + d + "/smb-lock\n  state directory = " + d + "/smb-state\n"
                      "  cache directory = " + d + "/smb-cache\n  private dir = " + d + "/smb-private\n"
                      "  pid directory = " + d + "/smb-pid\n  ncalrpc dir = " + d + "/smb-ncalrpc\n"
                      "  log file = " + d + "/smb-log/log.%m\n  interfaces = 10.78.0.1/24\n"
                      "  bind interfaces only = yes\n  smb ports = 445\n  disable netbios = yes\n"
                      "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n"));
    svc_.start("smbd", {"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", d + "/smb.conf"});

    // Wait until each answers (bounded).
    for (int port : {22, 80, 443, 445}) {
      bool up = false;
      for (int i = 0; i < 200 && !(up = tcpOpen(port)); ++i) std::this_thread::sleep_for(base::milliseconds(50));
      ASSERT_TRUE(up) << "port " << port << " did not open\n" << svc_.ended();
    }
    bool snmpUp = false;
    for (int i = 0; i < 40 && !snmpUp; ++i)
      snmpUp = !snmpIdentify(base::Background(), std::string(kHost) + ":161", base::milliseconds(250)).second.empty();
    ASSERT_TRUE(snmpUp) << "snmpd did not answer\n" << svc_.ended();
  }

  testsupport::TempDir tmp_;
  services svc_{tmp_.path()};
};

TEST_F(RealServices, IdentifiedEndToEnd) {
  auto t0 = std::chrono::steady_clock::now();
  identity id = deviceIdentify(base::Background(), kHost, {22, 80, 443, 445});
  auto took = std::chrono::steady_clock::now() - t0;
  std::cout << "identity: name=" << id.Name << " vendor=" << id.Vendor << " info=" << id.Info << "\n"
            << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(id.Name, "netns-box");  // the SNMP system name comes first
  EXPECT_EQ(id.Vendor, "Synology");
  // A standalone server names itself as its NetBIOS domain.
  EXPECT_NE(id.Info.find("Windows-Netzwerk: NETNSBOX Windows "), std::string::npos) << id.Info;
  EXPECT_NE(id.Info.find("SNMP: Synology DiskStation DS920+ test"), std::string::npos) << id.Info;
  EXPECT_NE(id.Info.find("Web: Netns & Box"), std::string::npos) << id.Info;
  EXPECT_NE(id.Info.find("Server: nginx"), std::string::npos) << id.Info;
  EXPECT_NE(id.Info.find("SSH: OpenSSH_"), std::string::npos) << id.Info;
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(RealServices, SingleProbes) {
  smbResult smb = smbIdentify(base::Background(), std::string(kHost) + ":445");
  EXPECT_TRUE(smb.found);
  std::string computer = smb.id.Computer;
  for (char& c : computer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The DNS computer name (the machine's host name) wins over the NetBIOS one.
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  std::string want = host;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(computer.substr(0, want.size()), want) << smb.id.Computer;
  EXPECT_EQ(smb.id.Domain, "NETNSBOX");
  EXPECT_EQ(smb.id.OS.substr(0, 8), "Windows ") << smb.id.OS;

  webInfo tls = webProbe(base::Background(), "https", kHost, 443);
  EXPECT_EQ(tls.certName, "nas.netns.test");
  EXPECT_EQ(tls.certOrg, "Netns Storage");
  EXPECT_EQ(tls.title, "Netns & Box");

  EXPECT_EQ(sshBanner(base::Background(), kHost).substr(0, 8), "OpenSSH_");
  // Nothing listens on RDP here: a refused connection gives nothing at once.
  EXPECT_EQ(rdpCertName(base::Background(), kHost), "");
}

// A real UPnP stack: a media renderer built on the portable UPnP SDK, which
// answers a unicast search from fresh ports of its own, not from 1900.
class RealUPnP : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_skip) GTEST_SKIP() << "no network namespace: " << g_problem;
    ASSERT_EQ(g_problem, "");
    ASSERT_EQ(::access("/usr/bin/gmediarender", X_OK), 0) << "gmediarender is missing (scripts/setup installs it)";
    svc_.start("gmediarender", {"/usr/bin/gmediarender", "-I", "qm-id0", "-f", "Netns Renderer", "-u",
                                "0b0c0d0e-1111-2222-3333-444455556666", "--gstout-audiosink", "fakesink",
                                "--logfile", tmp_.path() + "/gmediarender.log"});
    // Bounded wait until its search answers carry a description (a search
    // before it listens ends at once).
    for (int i = 0; i < 60 && upnp_.Name.empty(); ++i) {
      upnp_ = ssdpIdentify(base::Background(), std::string(kHost) + ":1900", base::milliseconds(250));
      if (upnp_.Name.empty()) std::this_thread::sleep_for(base::milliseconds(50));
    }
    ASSERT_FALSE(upnp_.Name.empty()) << "gmediarender did not answer\n" << svc_.ended();
  }

  testsupport::TempDir tmp_;
  services svc_{tmp_.path()};
  upnpInfo upnp_;
};

TEST_F(RealUPnP, Identified) {
  EXPECT_EQ(upnp_.Name, "Netns Renderer");
  EXPECT_EQ(upnp_.Manufacturer, "Ivo Clarysse, Henner Zeller");
  EXPECT_EQ(upnp_.Model, "gmediarender");
  EXPECT_NE(upnp_.Server.find("Portable SDK for UPnP devices"), std::string::npos) << upnp_.Server;

  identity id = deviceIdentify(base::Background(), kHost, {});
  EXPECT_EQ(id.Name, "Netns Renderer");
  EXPECT_EQ(id.Vendor, "Ivo Clarysse, Henner Zeller");
  EXPECT_NE(id.Info.find("UPnP: gmediarender"), std::string::npos) << id.Info;
}

// An old embedded web server that ends its header lines with a bare LF:
// busybox httpd, which hands on a CGI's own status line and headers as they
// are, with a CGI that answers like such a device.
TEST(OldWebServer, BareLineFeedsIdentified) {
  if (g_skip) GTEST_SKIP() << "no network namespace: " << g_problem;
  ASSERT_EQ(g_problem, "");
  ASSERT_EQ(::access("/bin/busybox", X_OK), 0) << "busybox is missing (scripts/setup installs it)";
  testsupport::TempDir tmp;
  const std::string www = tmp.path() + "/www";
  ASSERT_EQ(::mkdir(www.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((www + "/cgi-bin").c_str(), 0755), 0);
  const std::string cgi = www + "/cgi-bin/index.cgi";
  ASSERT_TRUE(write(cgi, "#!/bin/sh\nprintf 'HTTP/1.0 401 Unauthorized\\nServer: Boa/0.94.13\\n"
                         "WWW-Authenticate: Basic realm=\"IP Camera\"\\nContent-Type: text/html\\n\\n"
                         "<html><head><title>Network Camera</title></head></html>\\n'\n"));
  ASSERT_EQ(::chmod(cgi.c_str(), 0755), 0);
  services svc(tmp.path());
  svc.start("busybox httpd", {"/bin/busybox", "httpd", "-f", "-p", std::string(kHost) + ":80", "-h", www});
  bool up = false;
  for (int i = 0; i < 200 && !(up = tcpOpen(80)); ++i) std::this_thread::sleep_for(base::milliseconds(50));
  ASSERT_TRUE(up) << "busybox httpd did not listen\n" << svc.ended();

  webInfo w = webProbe(base::Background(), "http", kHost, 80);
  EXPECT_EQ(w.title, "Network Camera");
  EXPECT_EQ(w.server, "Boa/0.94.13");
  EXPECT_EQ(w.realm, "IP Camera");
  identity id = deviceIdentify(base::Background(), kHost, {80});
  EXPECT_NE(id.Info.find("Web: Network Camera"), std::string::npos) << id.Info;
  EXPECT_NE(id.Info.find("Server: Boa/0.94.13"), std::string::npos) << id.Info;
}

}  // namespace
}  // namespace quillowmar::netscan

int main(int argc, char** argv) {
  // Before any thread starts: unshare applies to this thread only otherwise.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) quillowmar::netscan::EnterNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
