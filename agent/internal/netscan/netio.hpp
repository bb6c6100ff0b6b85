// The scan's probes on a network I/O context of the scan's own: TCP
// connects, ICMP echo, the NetBIOS and multicast DNS name queries, and the
// name resolution that runs three lookups side by side. Every call blocks
// its caller (a sweep worker) but none holds a thread of its own: the
// sockets and timers are asynchronous operations on one I/O thread, and
// reverse DNS runs on a bounded pool of resolver threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::netscan {

inline constexpr base::Duration kConnectTimeout = base::milliseconds(600);
inline constexpr base::Duration kEchoWait = base::milliseconds(800);
inline constexpr size_t kEchoBuffer = 1500;
inline constexpr base::Duration kNameTimeout = base::milliseconds(2500);
inline constexpr base::Duration kNetbiosAttempt = base::milliseconds(700);
inline constexpr int kNetbiosAttempts = 2;
inline constexpr base::Duration kMDNSWait = base::milliseconds(1200);
// kResolverThreads bounds the blocking reverse lookups of one scan: as many
// as the scan can have names asked at once (256 sweep workers and 32
// neighbour lookups), so that every host gets its whole name time however
// slowly the resolver answers; started only as lookups overlap.
inline constexpr int kResolverThreads = 288;

struct netIOOptions {
  base::Duration connectTimeout = kConnectTimeout;
  base::Duration echoWait = kEchoWait;
  base::Duration nameTimeout = kNameTimeout;
  base::Duration netbiosAttempt = kNetbiosAttempt;
  base::Duration mdnsWait = kMDNSWait;
  int netbiosPort = 137;
  int mdnsPort = 5353;
  // The reverse lookup through the system resolver (blocking; run on the
  // resolver pool). Empty: getnameinfo.
  std::function<std::string(const std::string& ip)> reverseDNS;
  int resolverThreads = kResolverThreads;
};

class netIO {
 public:
  explicit netIO(netIOOptions opts = {});
  ~netIO();
  netIO(const netIO&) = delete;
  netIO& operator=(const netIO&) = delete;

  // tcpDial answers whether "address:port" accepts a connection within
  // 600 ms (and before ctx ends); the connection is closed at once.
  bool tcpDial(const base::Ctx& ctx, const std::string& address);
  // icmpPing sends one echo request from an unprivileged ICMP datagram
  // socket and waits 800 ms for the reply; false where the system refuses
  // such sockets.
  bool icmpPing(const base::Ctx& ctx, const std::string& ip);
  // netbiosName asks "address:port" for its node status (two tries).
  std::string netbiosName(const base::Ctx& ctx, const std::string& address);
  // mdnsName asks "address:port" for the PTR record of its reverse name.
  std::string mdnsName(const base::Ctx& ctx, const std::string& address);
  // resolveName runs reverse DNS, NetBIOS and multicast DNS side by side
  // under one 2.5 s limit and takes the first name in that order.
  std::string resolveName(const base::Ctx& ctx, const std::string& ip);

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

// reverseLookup asks the system resolver for the first name of an address,
// as an absolute name with its final dot; empty when none.
std::string reverseLookup(const std::string& ip);

}  // namespace quillowmar::netscan
