// The engine with injected probes, neighbour table, identification and
// clock: no packet leaves the process.
#include "agent/internal/netscan/scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/testsupport/gate.hpp"

namespace quillowmar::netscan {
namespace {

using namespace std::chrono_literals;

struct recorder {
  std::mutex mu;
  std::vector<ScanRun> runs;
  updateFunc fn() {
    return [this](const ScanRun& r) {
      std::lock_guard lk(mu);
      runs.push_back(r);
    };
  }
  std::vector<ScanRun> get() {
    std::lock_guard lk(mu);
    return runs;
  }
};

ScanRun initialRun() {
  ScanRun r;
  r.State = "running";
  r.Message = "Suche nach Geräten im Netzwerk …";
  r.Technician = "Tech";
  r.StartedAt = 1000;
  r.Total = 256;
  return r;
}

const pingFunc kNoPing = [](const base::Ctx&, const std::string&) { return false; };
const dialFunc kNoDial = [](const base::Ctx&, const std::string&) { return false; };
const lookupFunc kNoName = [](const base::Ctx&, const std::string&) { return std::string(); };
const neighborFunc kNoNeighbors = [] { return neighborMap{}; };
const identifyFunc kNoIdentity = [](const base::Ctx&, const std::string&, const std::vector<int>&) {
  return identity{};
};

std::vector<std::string> ips(const std::vector<Target>& ts) {
  std::vector<std::string> out;
  for (auto& t : ts) out.push_back(t.IP);
  return out;
}

TEST(Engine, Addresses) {
  auto p = [](const char* s) { return ParseCIDR(s)->prefix; };
  auto a24 = addresses(p("10.1.2.77/24"));
  ASSERT_EQ(a24.size(), 254u);
  EXPECT_EQ(FormatIPv4(a24.front()), "10.1.2.1");
  EXPECT_EQ(FormatIPv4(a24.back()), "10.1.2.254");
  auto a31 = addresses(p("192.168.5.0/31"));
  ASSERT_EQ(a31.size(), 2u);
  EXPECT_EQ(FormatIPv4(a31[0]), "192.168.5.0");
  EXPECT_EQ(FormatIPv4(a31[1]), "192.168.5.1");
  auto a32 = addresses(p("192.168.5.9/32"));
  ASSERT_EQ(a32.size(), 1u);
  EXPECT_EQ(FormatIPv4(a32[0]), "192.168.5.9");
  EXPECT_EQ(addresses(p("10.0.0.0/20")).size(), 4094u);
  EXPECT_EQ(addresses(p("10.0.0.0/30")).size(), 2u);
}

TEST(Engine, TotalsAndRefusals) {
  struct Case {
    std::string cidr, state, normalised;
    int total, probed;
  };
  for (const Case& c : std::vector<Case>{
           {"10.1.2.77/24", "done", "10.1.2.0/24", 254, 254},
           {"192.168.5.0/31", "done", "192.168.5.0/31", 2, 2},
           {"192.168.5.9/32", "done", "192.168.5.9/32", 1, 1},
           {"10.0.0.0/20", "done", "10.0.0.0/20", 4094, 4094},
           {"10.0.0.0/19", "failed", "", 256, 0},
       }) {
    std::atomic<int> pings{0};
    std::mutex mu;
    std::set<std::string> seen;
    pingFunc ping = [&](const base::Ctx&, const std::string& ip) {
      pings++;
      std::lock_guard lk(mu);
      seen.insert(ip);
      return false;
    };
    recorder rec;
    Request req{c.cidr, {}};
    ScanRun got = scan(base::Background(), req, kNoDial, ping, initialRun(), kNoName, kNoNeighbors, kNoIdentity,
                       rec.fn());
    EXPECT_EQ(got.State, c.state) << c.cidr;
    EXPECT_EQ(got.Total, c.total) << c.cidr;
    EXPECT_EQ(got.CIDR, c.normalised) << c.cidr;
    EXPECT_EQ(pings.load(), c.probed) << c.cidr;
    EXPECT_EQ(static_cast<int>(seen.size()), c.probed) << c.cidr;
    EXPECT_NE(got.FinishedAt, 0);
    EXPECT_EQ(got.Technician, "Tech");
    EXPECT_EQ(got.StartedAt, 1000);
    auto runs = rec.get();
    ASSERT_FALSE(runs.empty());
    if (c.state == "failed") {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(got.Message, "das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)");
      EXPECT_EQ(got.Scanned, 0);
    } else {
      // The first report corrects the total and starts from zero.
      EXPECT_EQ(runs.front().Total, c.total);
      EXPECT_EQ(runs.front().Scanned, 0);
      EXPECT_EQ(runs.front().State, "running");
      EXPECT_EQ(runs.front().Message, "Suche nach Geräten im Netzwerk …");
      EXPECT_EQ(got.Scanned, c.total);
      EXPECT_EQ(got.Message, std::to_string(c.total) +
                                 " Adressen geprüft: 0 Gerät(e) antworten, davon 0 wahrscheinlich Windows.");
      EXPECT_EQ(runs.back().State, "done");
    }
  }
}

TEST(Engine, PortLists) {
  struct Case {
    std::vector<int> requested, want;
  };
  std::vector<int> twenty, twentyWant;
  for (int i = 0; i < 20; i++) twenty.push_back(i < 10 ? 20 + i : 9000 + i);  // 20..29 holds 21, 22, 23
  twentyWant.assign(twenty.begin(), twenty.begin() + 16);
  for (int p : {80, 443, 515, 631, 8080, 9100}) twentyWant.push_back(p);
  for (const Case& c : std::vector<Case>{
           {{0, 80, 80, 70000, 22}, {80, 22, 21, 23, 443, 515, 631, 8080, 9100}},
           {{}, {445, 3389, 5985, 5986, 139, 21, 22, 23, 80, 443, 515, 631, 8080, 9100}},
           {twenty, twentyWant},
       }) {
    std::mutex mu;
    std::vector<std::string> dialed;
    dialFunc dial = [&](const base::Ctx&, const std::string& addr) {
      std::lock_guard lk(mu);
      dialed.push_back(addr);
      return false;
    };
    scan(base::Background(), Request{"10.9.9.9/32", c.requested}, dial, kNoPing, initialRun(), kNoName,
         kNoNeighbors, kNoIdentity, [](const ScanRun&) {});
    std::vector<std::string> want;
    for (int p : c.want) want.push_back("10.9.9.9:" + std::to_string(p));
    EXPECT_EQ(dialed, want);
  }
}

TEST(Engine, EchoOnlyAndRdpOnlyAndNeighbourOnly) {
  pingFunc ping = [](const base::Ctx&, const std::string& ip) { return ip == "10.0.0.5"; };
  dialFunc dial = [](const base::Ctx&, const std::string& addr) { return addr == "10.0.0.7:3389"; };
  std::mutex mu;
  std::vector<std::string> looked;
  lookupFunc lookup = [&](const base::Ctx&, const std::string& ip) {
    {
      std::lock_guard lk(mu);
      looked.push_back(ip);
    }
    if (ip == "10.0.0.9") return std::string("printer.local.");
    if (ip == "10.0.0.7") return std::string("rdp.example.");
    return std::string();
  };
  neighborFunc neighbors = [] {
    return neighborMap{{"10.0.0.5", "00:1A:2B:3C:4D:05"},
                       {"10.0.0.9", "00:1A:2B:3C:4D:09"},
                       {"10.0.0.12", ""},                   // no MAC: not listed
                       {"10.0.1.3", "00:1A:2B:3C:4D:13"}};  // outside the sweep
  };
  identifyFunc identify = [](const base::Ctx&, const std::string& ip, const std::vector<int>& ports) {
    identity id;
    id.Name = "ident-" + ip;
    id.Vendor = ip == "10.0.0.9" ? "Brother" : "";
    id.Info = std::to_string(ports.size()) + " ports";
    return id;
  };
  ScanRun got = scan(base::Background(), Request{"10.0.0.0/24", {}}, dial, ping, initialRun(), lookup, neighbors,
                     identify, [](const ScanRun&) {});
  ASSERT_EQ(got.State, "done");
  ASSERT_EQ(ips(got.Found), (std::vector<std::string>{"10.0.0.5", "10.0.0.7", "10.0.0.9"}));
  const Target& echo = got.Found[0];
  EXPECT_TRUE(echo.Ports.empty());
  EXPECT_FALSE(echo.Windows);
  EXPECT_EQ(echo.MAC, "00:1A:2B:3C:4D:05");
  EXPECT_EQ(echo.Hostname, "ident-10.0.0.5");  // no name resolved: identification's
  const Target& rdp = got.Found[1];
  EXPECT_EQ(rdp.Ports, (std::vector<int>{3389}));
  EXPECT_TRUE(rdp.Windows);
  EXPECT_EQ(rdp.MAC, "");
  EXPECT_EQ(rdp.Hostname, "rdp.example.");  // the resolved name wins
  EXPECT_EQ(rdp.Info, "1 ports");
  const Target& neigh = got.Found[2];
  EXPECT_TRUE(neigh.Ports.empty());
  EXPECT_FALSE(neigh.Windows);
  EXPECT_EQ(neigh.MAC, "00:1A:2B:3C:4D:09");
  EXPECT_EQ(neigh.Hostname, "printer.local.");
  EXPECT_EQ(neigh.Vendor, "Brother");
  EXPECT_EQ(got.Message, "254 Adressen geprüft: 3 Gerät(e) antworten, davon 1 wahrscheinlich Windows.");
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"10.0.0.5", "10.0.0.7", "10.0.0.9"}));
  auto js = base::json::Encode(got.Found[0]);
  EXPECT_EQ(js, R"({"ip":"10.0.0.5","hostname":"ident-10.0.0.5","ports":[],"windows":false,"info":"0 ports",)"
                R"("mac":"00:1A:2B:3C:4D:05"})");
}

TEST(Engine, FoundListLimit) {
  // Every address of a /20 answers; only 1024 are listed, and no neighbour
  // is added beyond the limit.
  std::atomic<int> lookups{0};
  lookupFunc lookup = [&](const base::Ctx&, const std::string&) {
    lookups++;
    return std::string();
  };
  pingFunc ping = [](const base::Ctx&, const std::string&) { return true; };
  neighborFunc neighbors = [] {
    neighborMap m;
    for (int i = 1; i < 255; i++) m["10.0.15." + std::to_string(i)] = "00:1A:2B:3C:4D:5E";
    return m;
  };
  ScanRun got = scan(base::Background(), Request{"10.0.0.0/20", {}}, kNoDial, ping, initialRun(), lookup,
                     neighbors, kNoIdentity, [](const ScanRun&) {});
  EXPECT_EQ(got.Scanned, 4094);
  EXPECT_EQ(got.Found.size(), 1024u);
  EXPECT_EQ(lookups.load(), 4094);  // every responsive host was looked up, none added after
  EXPECT_TRUE(std::is_sorted(got.Found.begin(), got.Found.end(), [](const Target& a, const Target& b) {
    uint32_t x, y;
    ParseIPv4(a.IP, x);
    ParseIPv4(b.IP, y);
    return x < y;
  }));
}

TEST(Engine, CancelDuringSweep) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> pings{0};
  std::atomic<bool> neighboursRead{false}, identified{false};
  pingFunc ping = [&, cancel = cancel](const base::Ctx&, const std::string&) {
    if (++pings == 600) cancel();
    return true;
  };
  neighborFunc neighbors = [&] {
    neighboursRead = true;
    return neighborMap{};
  };
  identifyFunc identify = [&](const base::Ctx&, const std::string&, const std::vector<int>&) {
    identified = true;
    return identity{"x", "y", "z"};
  };
  ScanRun got = scan(ctx, Request{"10.0.0.0/20", {}}, kNoDial, ping, initialRun(), kNoName, neighbors, identify,
                     [](const ScanRun&) {});
  EXPECT_EQ(got.State, "failed");
  EXPECT_GE(got.Scanned, 600);
  EXPECT_LT(got.Scanned, 4094);
  EXPECT_EQ(got.Message, "Der Scan wurde abgebrochen (" + std::to_string(got.Scanned) + " von 4094 Adressen geprüft).");
  EXPECT_FALSE(neighboursRead.load());
  EXPECT_FALSE(identified.load());
  // Probes that saw the end report no answer; only those already past
  // their last port when it came may still be listed.
  EXPECT_LT(got.Found.size(), 600u + kMaxWorkers);
  EXPECT_LT(got.Found.size(), static_cast<size_t>(got.Scanned));
  for (size_t i = 1; i < got.Found.size(); i++) {
    uint32_t a, b;
    ParseIPv4(got.Found[i - 1].IP, a);
    ParseIPv4(got.Found[i].IP, b);
    EXPECT_LT(a, b);
  }
  for (auto& t : got.Found) EXPECT_EQ(t.MAC, "");
}

using gate = testsupport::Gate;  // a probe waits on it until the test opens it

TEST(Engine, ProgressInCompletionOrderFinalSorted) {
  auto clock = std::make_shared<base::ManualClock>();
  auto ctx = base::Background(clock);
  gate g10, g20;
  pingFunc ping = [&](const base::Ctx&, const std::string& ip) {
    if (ip == "10.0.0.10") g10.wait();
    if (ip == "10.0.0.20") g20.wait();
    return ip == "10.0.0.10" || ip == "10.0.0.20" || ip == "10.0.0.30";
  };
  recorder rec;
  ScanRun got;
  std::thread t([&] {
    got = scan(ctx, Request{"10.0.0.0/24", {}}, kNoDial, ping, initialRun(), kNoName, kNoNeighbors, kNoIdentity,
               rec.fn());
  });
  // Ticks until a report lists `want` (the engine reports on each tick).
  auto tickUntil = [&](const std::vector<std::string>& want) {
    for (int i = 0; i < 2000; i++) {
      clock->WaitPending(2);  // the ticker and the scan's time limit
      clock->Advance(kProgressInterval);
      std::this_thread::sleep_for(1ms);
      auto runs = rec.get();
      if (!runs.empty() && ips(runs.back().Found) == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(tickUntil({"10.0.0.30"}));
  g20.release();
  ASSERT_TRUE(tickUntil({"10.0.0.30", "10.0.0.20"}));
  g10.release();
  t.join();
  auto runs = rec.get();
  EXPECT_EQ(ips(got.Found), (std::vector<std::string>{"10.0.0.10", "10.0.0.20", "10.0.0.30"}));
  EXPECT_EQ(ips(runs.back().Found), ips(got.Found));
  EXPECT_EQ(runs.back().State, "done");
  for (size_t i = 0; i + 1 < runs.size(); i++) EXPECT_EQ(runs[i].State, "running");
}

TEST(Engine, ThirtyMinuteLimit) {
  auto clock = std::make_shared<base::ManualClock>();
  auto ctx = base::Background(clock);
  std::atomic<int> pinged{0};
  pingFunc ping = [&](const base::Ctx& c, const std::string& ip) {
    if (ip == "10.0.0.77") c->Wait();  // a probe that only the limit ends
    pinged++;
    return false;
  };
  std::atomic<bool> neighboursRead{false};
  neighborFunc neighbors = [&] {
    neighboursRead = true;
    return neighborMap{};
  };
  ScanRun got;
  std::thread t([&] {
    got = scan(ctx, Request{"10.0.0.0/24", {}}, kNoDial, ping, initialRun(), kNoName, neighbors, kNoIdentity,
               [](const ScanRun&) {});
  });
  ASSERT_TRUE(clock->WaitPending(2));
  for (int i = 0; i < 10000 && pinged.load() < 253; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pinged.load(), 253);
  clock->Advance(kScanTimeout - base::seconds(1));
  clock->Advance(base::seconds(1));
  t.join();
  EXPECT_EQ(got.State, "failed");
  EXPECT_EQ(got.Message, "Der Scan wurde abgebrochen (254 von 254 Adressen geprüft).");
  EXPECT_FALSE(neighboursRead.load());
}

}  // namespace
}  // namespace quillowmar::netscan
