// The probes against servers on loopback: TCP connects, the NetBIOS and
// multicast DNS exchanges, and name resolution under its time limit (the
// reverse lookup injected, the limits shortened).
#include "agent/internal/netscan/netio.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/internal/netscan/names.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::netscan {
namespace {

using namespace std::chrono_literals;

// udpServer answers the datagrams it receives through reply (no answer
// when it returns nothing) until destroyed.
class udpServer {
 public:
  explicit udpServer(std::function<std::optional<std::string>(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tasks_.Go("udp-server", [this] {
      while (!stop_) {
        char buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        requests++;
        last = std::string(buf, static_cast<size_t>(n));
        if (auto r = reply_(last)) {
          ::sendto(fd_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  ~udpServer() {
    stop_ = true;
    tasks_.Wait();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> requests{0};
  std::string last;  // read after the exchange only

 private:
  std::function<std::optional<std::string>(const std::string&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  base::TaskGroup tasks_;
};

std::string nbReplyNamed(const std::string& name) {
  std::string r(56, '\0');
  r[0] = 'N';
  r[1] = 'B';
  r[7] = 1;
  r.push_back(1);
  std::string e = name;
  e.resize(15, ' ');
  e += std::string("\x00\x04\x00", 3);
  return r + e;
}

std::string ptrReply(const std::string& query, const std::string& target) {
  std::string m = query;
  m[2] = '\x84';
  m[7] = 1;
  std::string rd;
  size_t start = 0;
  while (start < target.size()) {
    size_t dot = target.find('.', start);
    if (dot == std::string::npos) dot = target.size();
    rd.push_back(static_cast<char>(dot - start));
    rd += target.substr(start, dot - start);
    start = dot + 1;
  }
  rd.push_back('\0');
  m += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x78", 10);
  m.push_back(static_cast<char>(rd.size() >> 8));
  m.push_back(static_cast<char>(rd.size()));
  return m + rd;
}

TEST(NetIO, TcpDial) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int open = ntohs(a.sin_port);
  netIO io;
  auto ctx = base::Background();
  EXPECT_TRUE(io.tcpDial(ctx, "127.0.0.1:" + std::to_string(open)));
  ::close(l);
  EXPECT_FALSE(io.tcpDial(ctx, "127.0.0.1:" + std::to_string(open)));  // refused now
  EXPECT_FALSE(io.tcpDial(ctx, "127.0.0.1"));
  EXPECT_FALSE(io.tcpDial(ctx, "not-an-ip:80"));
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(io.tcpDial(done, "127.0.0.1:" + std::to_string(open)));
}

TEST(NetIO, NetbiosSecondAttemptAndRequestBytes) {
  std::atomic<int> seen{0};
  udpServer srv([&](const std::string&) -> std::optional<std::string> {
    if (++seen == 1) return std::nullopt;  // the first request goes unanswered
    return nbReplyNamed("DESKTOP-7");
  });
  netIOOptions o;
  o.netbiosAttempt = 150ms;
  netIO io(o);
  EXPECT_EQ(io.netbiosName(base::Background(), "127.0.0.1:" + std::to_string(srv.port())), "DESKTOP-7");
  EXPECT_EQ(srv.requests.load(), 2);
  EXPECT_EQ(srv.last, nbstatRequest());
}

TEST(NetIO, MdnsName) {
  udpServer srv([](const std::string& q) -> std::optional<std::string> { return ptrReply(q, "MacBook-Pro.local"); });
  netIO io;
  EXPECT_EQ(io.mdnsName(base::Background(), "127.0.0.1:" + std::to_string(srv.port())), "MacBook-Pro.local.");
  EXPECT_EQ(srv.last, mdnsQuery("127.0.0.1"));
  EXPECT_EQ(io.mdnsName(base::Background(), "[::1]:" + std::to_string(srv.port())), "");
}

TEST(NetIO, ResolvePrefersDnsThenNetbiosThenMdns) {
  udpServer nb([](const std::string&) -> std::optional<std::string> { return nbReplyNamed("HOST"); });
  udpServer md([](const std::string& q) -> std::optional<std::string> { return ptrReply(q, "host.local"); });
  udpServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  struct Case {
    std::string dns;
    int nbPort, mdPort;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"host.example.", nb.port(), md.port(), "host.example."},
           {"", nb.port(), md.port(), "HOST"},
           {"", silent.port(), md.port(), "host.local."},
       }) {
    netIOOptions o;
    o.netbiosPort = c.nbPort;
    o.mdnsPort = c.mdPort;
    o.netbiosAttempt = 100ms;
    o.mdnsWait = 500ms;
    o.reverseDNS = [dns = c.dns](const std::string& ip) {
      EXPECT_EQ(ip, "127.0.0.1");
      return dns;
    };
    netIO io(o);
    EXPECT_EQ(io.resolveName(base::Background(), "127.0.0.1"), c.want);
  }
}

// Names asked at once all get their lookups at once: with a resolver that
// answers only when 64 lookups are in flight together, every one of 64
// hosts asked side by side gets its name (a pool of fewer threads leaves the
// rest queued until their time is up).
TEST(NetIO, EveryHostGetsItsOwnLookupTime) {
  constexpr int kHosts = 64;
  udpServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  netIOOptions o;
  o.netbiosPort = o.mdnsPort = silent.port();
  o.netbiosAttempt = 20ms;
  o.mdnsWait = 50ms;
  o.reverseDNS = [&](const std::string& ip) {
    std::unique_lock lk(mu);
    ++inFlight;
    cv.notify_all();
    // Bounded: the test's own limit, far beyond the name time.
    cv.wait_for(lk, 10s, [&] { return inFlight >= kHosts; });
    return inFlight >= kHosts ? "h" + ip + ".example." : std::string();
  };
  std::vector<std::string> names(kHosts);
  {
    netIO io(o);
    base::TaskGroup askers;
    for (int i = 0; i < kHosts; ++i) {
      askers.Go("ask", [&, i] { names[i] = io.resolveName(base::Background(), "127.0.0.1"); });
    }
    askers.Wait();
  }
  for (int i = 0; i < kHosts; ++i) EXPECT_EQ(names[i], "h127.0.0.1.example.") << i;
}

TEST(NetIO, ResolveEndsAtItsLimitWhenAllAreSilent) {
  udpServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  netIOOptions o;
  o.nameTimeout = 300ms;  // stands for 2.5 s
  o.netbiosPort = o.mdnsPort = silent.port();
  o.reverseDNS = [&](const std::string&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });  // a resolver that never answers in time
    return std::string("late.example.");
  };
  {
    netIO io(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(io.resolveName(base::Background(), "127.0.0.1"), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_GE(silent.requests.load(), 2);  // NetBIOS and multicast DNS were both asked
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
}

}  // namespace
}  // namespace quillowmar::netscan
