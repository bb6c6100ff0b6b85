// Scan and deployment runs over the control connection: refusals, one scan
// at a time, and delivery of the newest state after a reconnect.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/client/control_testing.hpp"
#include "agent/internal/netscan/host.hpp"
#include "internal/testsupport/gate.hpp"

namespace quillowmar::client {
namespace {

using protocol::Control;

using gate = testsupport::Gate;

// fakeScanner reports one progress state, waits for `finish`, reports the
// final state, and waits for `leave` before returning it.
class fakeScanner : public netscan::NetScan {
 public:
  bool CanDeploy() override { return canDeploy; }
  netscan::DeployRun Deploy(const base::Ctx&, const netscan::DeployRequest& req, netscan::DeployRun run,
                            const deployUpdate& update) override {
    {
      std::lock_guard lk(mu);
      deployed.push_back(req);
    }
    run.State = "failed";
    update(run);
    return run;
  }
  netscan::ScanRun Scan(const base::Ctx&, const netscan::Request& req, netscan::ScanRun run,
                        const scanUpdate& update) override {
    {
      std::lock_guard lk(mu);
      requests.push_back(req);
    }
    run.Total = 254;
    run.Scanned = 10;
    update(run);
    handedOn();
    finish.wait();
    run.State = "done";
    run.Scanned = 254;
    run.Message = "254 Adressen geprüft: 0 Gerät(e) antworten, davon 0 wahrscheinlich Windows.";
    update(run);
    handedOn();
    // With firstLeave set, the first scan waits for it instead of leave.
    if (firstLeave != nullptr && req.CIDR == firstCIDR) {
      firstLeave->wait();
    } else {
      leave.wait();
    }
    return run;
  }
  // WaitUpdates waits until Scan has handed on n states (each one's update
  // has returned).
  bool WaitUpdates(int n) {
    std::unique_lock lk(mu);
    return updatesCv.wait_for(lk, std::chrono::seconds(10), [&] { return updates >= n; });
  }
  bool canDeploy = false;
  gate finish, leave;
  gate* firstLeave = nullptr;
  std::string firstCIDR;
  std::mutex mu;
  std::condition_variable updatesCv;
  int updates = 0;
  std::vector<netscan::Request> requests;
  std::vector<netscan::DeployRequest> deployed;

 private:
  void handedOn() {
    std::lock_guard lk(mu);
    ++updates;
    updatesCv.notify_all();
  }
};

struct rig {
  explicit rig(std::string mode = "host") : h(std::move(mode)) {
    h.opts.NetScan = scanner;
    h.opts.Logger = FileLogger(logPath);
  }
  void Start() {
    h.Start();
    c = h.Accept(&hello);
  }
  void Reconnect() {
    c = h.Accept(&hello);
  }
  void Send(const Control& m) { Harness::Send(*c, protocol::EncodeControl(m)); }
  Control Next() {
    auto r = protocol::DecodeControl(Harness::Read(*c));
    EXPECT_TRUE(r.has_value());
    return r ? *r : Control{};
  }
  static Control Req(const char* type, const char* id, std::string data) {
    Control m;
    m.Type = type;
    m.RequestID = id;
    m.Technician = "Tina";
    m.Data.text = std::move(data);
    return m;
  }
  static netscan::ScanRun Run(const Control& m) {
    EXPECT_EQ(m.Type, "netscan_run");
    auto r = base::json::Decode<netscan::ScanRun>(m.Data.text);
    EXPECT_TRUE(r.has_value()) << m.Data.text;
    return r ? *r : netscan::ScanRun{};
  }

  TempDir dir;
  std::string logPath = dir.File("host.log");
  std::shared_ptr<fakeScanner> scanner = std::make_shared<fakeScanner>();
  Harness h;
  std::unique_ptr<ws::Conn> c;
  std::string hello;
};

TEST(NetScanRuns, HelloAnnouncesScanning) {
  rig r;
  r.Start();
  EXPECT_NE(r.hello.find(R"("can_netscan":true)"), std::string::npos) << r.hello;
}

TEST(NetScanRuns, RefusedRequests) {
  struct Case {
    std::string mode, data, want;
  };
  const std::string invalid = "„192.168.1.1“ ist kein gültiges IPv4-Netzwerk (Beispiel: 192.168.1.0/24)";
  for (const Case& tc : std::vector<Case>{
           {"host", R"({"cidr":"10.0.0.0/24","ports":"80"})", kBadScanRequest},
           {"host", R"("10.0.0.0/24")", kBadScanRequest},
           {"host", "", kBadScanRequest},
           {"host", R"({"cidr":"192.168.1.1"})", invalid},
           {"host", R"({"cidr":"10.0.0.0/19"})", "das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)"},
           {"host", R"({"cidr":"127.0.0.0/24"})", "dieses Netzwerk kann nicht gescannt werden"},
           {"quicksupport", R"({"cidr":"10.0.0.0/24"})", kNoNetScan},
       }) {
    SCOPED_TRACE(tc.mode + " " + tc.data);
    rig r(tc.mode);
    r.Start();
    r.Send(rig::Req("host_netscan", "s1", tc.data));
    auto rep = r.Next();
    EXPECT_EQ(rep.Type, "netscan_reply");
    EXPECT_EQ(rep.RequestID, "s1");
    EXPECT_FALSE(rep.Accept);
    EXPECT_EQ(rep.Message, tc.want);
    std::lock_guard lk(r.scanner->mu);
    EXPECT_TRUE(r.scanner->requests.empty());
  }
}

// nextOf reads until a message of the type arrives; others are kept in order.
Control nextOf(rig& r, const std::string& type, std::deque<Control>& others) {
  for (int i = 0; i < 20; i++) {
    auto m = r.Next();
    if (m.Type == type) return m;
    others.push_back(m);
  }
  ADD_FAILURE() << "no " << type;
  return {};
}

TEST(NetScanRuns, OneScanAtATimeAndEveryStateDelivered) {
  rig r;
  r.Start();
  r.Send(rig::Req("host_netscan", "s1", R"({"cidr":"192.168.10.77/24","ports":[22]})"));
  std::deque<Control> runs;
  auto rep = nextOf(r, "netscan_reply", runs);
  EXPECT_TRUE(rep.Accept);
  EXPECT_EQ(rep.Message, "");
  while (runs.size() < 2) runs.push_back(r.Next());
  auto first = rig::Run(runs[0]);
  EXPECT_EQ(first.CIDR, "192.168.10.0/24");
  EXPECT_EQ(first.State, "running");
  EXPECT_EQ(first.Total, 256);  // network and broadcast included until the engine's first report
  EXPECT_EQ(first.Message, "Suche nach Geräten im Netzwerk …");
  EXPECT_EQ(first.Technician, "Tina");
  EXPECT_NE(first.StartedAt, 0);
  EXPECT_EQ(runs[0].Data.text.find(R"("found":[])") != std::string::npos, true) << runs[0].Data.text;
  EXPECT_EQ(rig::Run(runs[1]).Total, 254);
  runs.clear();

  r.Send(rig::Req("host_netscan", "s2", R"({"cidr":"10.0.0.0/24"})"));
  auto busy = r.Next();
  EXPECT_EQ(busy.Type, "netscan_reply");
  EXPECT_FALSE(busy.Accept);
  EXPECT_EQ(busy.Message, kScanRunning);

  r.scanner->finish.release();
  auto done1 = rig::Run(r.Next());
  EXPECT_EQ(done1.State, "done");
  r.scanner->leave.release();
  auto done2 = rig::Run(r.Next());  // the final state, published once more by the task
  EXPECT_EQ(done2.State, "done");
  EXPECT_EQ(done2.Scanned, 254);

  // After the end a new scan is accepted and replaces the record (a second
  // run of the fake passes its gates at once).
  r.Send(rig::Req("host_netscan", "s3", R"({"cidr":"10.0.0.0/24"})"));
  auto again = nextOf(r, "netscan_reply", runs);
  EXPECT_TRUE(again.Accept);
  while (runs.size() < 2) runs.push_back(r.Next());  // the initial state and the scanner's first report
  {
    std::lock_guard lk(r.scanner->mu);
    ASSERT_EQ(r.scanner->requests.size(), 2u);
    EXPECT_EQ(r.scanner->requests[0].Ports, (std::vector<int>{22}));
    EXPECT_EQ(r.scanner->requests[1].CIDR, "10.0.0.0/24");
  }
  r.h.Stop();
  auto log = testsupport::FileText(r.logPath);
  EXPECT_NE(log.find("network scan of 192.168.10.0/24 by Tina: done: 254 Adressen geprüft"), std::string::npos)
      << log;
  // Two accepted requests, two lines; the refused one writes none.
  size_t requested = 0;
  for (size_t at = log.find("network scan requested by Tina"); at != std::string::npos;
       at = log.find("network scan requested by Tina", at + 1)) {
    ++requested;
  }
  EXPECT_EQ(requested, 2u) << log;
}

// A scan whose engine returns well after its final report (the real one
// still ends its lookups then) may see a new request accepted meanwhile: its
// task's last publish of the old final state must not replace the new run,
// or the console would show the old run as the one it asked for.
TEST(NetScanRuns, AnOldScanWindingUpDoesNotReplaceTheNewOne) {
  rig r;
  gate firstLeaves;
  r.scanner->firstLeave = &firstLeaves;
  r.scanner->firstCIDR = "192.168.10.0/24";
  r.scanner->leave.release();  // the second scan returns at once
  r.Start();
  r.Send(rig::Req("host_netscan", "s1", R"({"cidr":"192.168.10.0/24"})"));
  std::deque<Control> runs;
  EXPECT_TRUE(nextOf(r, "netscan_reply", runs).Accept);
  while (runs.size() < 2) runs.push_back(r.Next());  // the initial state and the first report
  r.scanner->finish.release();
  EXPECT_EQ(rig::Run(r.Next()).State, "done");  // the engine's final report; it has not returned yet
  runs.clear();

  r.Send(rig::Req("host_netscan", "s2", R"({"cidr":"10.0.0.0/24"})"));
  EXPECT_TRUE(nextOf(r, "netscan_reply", runs).Accept);
  while (runs.size() < 4) runs.push_back(r.Next());  // initial, report, final by the engine and by the task
  for (const auto& m : runs) EXPECT_EQ(rig::Run(m).CIDR, "10.0.0.0/24");
  EXPECT_EQ(rig::Run(runs[3]).State, "done");

  // Now the first engine returns; its task logs the run and ends.
  firstLeaves.release();
  bool logged = false;
  for (int i = 0; i < 5000 && !logged; ++i) {
    logged = testsupport::FileText(r.logPath).find("network scan of 192.168.10.0/24 by Tina: done") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logged) << testsupport::FileText(r.logPath);
  // Nothing more is sent: the publish that follows the log line finds its
  // run replaced (a stale state would arrive within moments).
  auto [quiet, stop] = base::WithTimeout(base::Background(), 300ms);
  auto late = r.c->Read(quiet);
  stop();
  EXPECT_FALSE(late.has_value()) << late->data;
  r.h.Stop();
}

TEST(NetScanRuns, RedeliveredAfterReconnectAndNotSentTwice) {
  rig r;
  r.Start();
  r.Send(rig::Req("host_netscan", "s1", R"({"cidr":"10.5.0.0/24"})"));
  std::deque<Control> runs;
  EXPECT_TRUE(nextOf(r, "netscan_reply", runs).Accept);
  while (runs.size() < 2) runs.push_back(r.Next());

  // The connection breaks; the scan ends while the agent waits to reconnect.
  r.c->CloseNow();
  const auto delay = r.h.NextSleep();
  r.scanner->finish.release();  // its report cannot be delivered now
  EXPECT_TRUE(r.scanner->WaitUpdates(2));
  r.h.clock->Advance(delay);
  r.Reconnect();
  auto caught = rig::Run(r.Next());
  EXPECT_EQ(caught.State, "done");
  EXPECT_EQ(caught.Scanned, 254);
  // A reply written after the run means the run's write has completed on
  // the agent's side too (a socket closed under a write in flight may report
  // it failed, and the run would count as undelivered).
  r.Send(rig::Req("host_netdeploy", "sync", "{}"));
  EXPECT_EQ(r.Next().RequestID, "sync");

  // Delivered: a further reconnect sends nothing again.
  r.c->CloseNow();
  r.h.clock->Advance(r.h.NextSleep());
  r.Reconnect();
  r.Send(rig::Req("host_netdeploy", "mark", "{}"));
  auto m = r.Next();
  EXPECT_EQ(m.Type, "netdeploy_reply");
  EXPECT_EQ(m.RequestID, "mark");
  r.scanner->leave.release();
}

TEST(NetDeployRuns, RefusedOnThisPlatformAndInOtherModes) {
  struct Case {
    std::string mode, data, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"host", R"({"targets":["10.0.0.1"],"username":"a","password":"b","command":"c"})", kDeployWindowsOnly},
           {"host", R"("kein Auftrag")", kDeployWindowsOnly},  // refused before the data is decoded
           {"quicksupport", R"({"targets":["10.0.0.1"]})", kNoDeploy},
       }) {
    SCOPED_TRACE(tc.mode + " " + tc.data);
    rig r(tc.mode);
    r.Start();
    r.Send(rig::Req("host_netdeploy", "d1", tc.data));
    auto rep = r.Next();
    EXPECT_EQ(rep.Type, "netdeploy_reply");
    EXPECT_EQ(rep.RequestID, "d1");
    EXPECT_FALSE(rep.Accept);
    EXPECT_EQ(rep.Message, tc.want);
  }
  EXPECT_EQ(std::string(kDeployWindowsOnly), netscan::kDeployWindowsOnly);
}

TEST(NetDeployRuns, WhereDeploymentIsPossible) {
  rig r;
  r.scanner->canDeploy = true;
  r.Start();
  struct Case {
    std::string data, want;
  };
  std::string targets65 = "[";
  for (int i = 0; i < 65; i++) targets65 += std::string(i ? "," : "") + "\"10.0.0." + std::to_string(i + 1) + "\"";
  targets65 += "]";
  const std::string longCmd(8193, 'x');
  for (const Case& tc : std::vector<Case>{
           {R"({"targets":"10.0.0.1"})", kBadDeployRequest},
           {R"({"targets":)" + targets65 + R"(,"username":"a","password":"b","command":"c"})",
            "Es sind 1 bis 64 Ziele erlaubt"},
           {R"({"targets":[],"username":"a","password":"b","command":"c"})", "Es sind 1 bis 64 Ziele erlaubt"},
           {R"({"targets":["10.0.0.1"],"username":"   ","password":"b","command":"c"})",
            "Benutzername und Kennwort fehlen"},
           {R"({"targets":["10.0.0.1"],"username":"a","password":"","command":"c"})",
            "Benutzername und Kennwort fehlen"},
           {R"({"targets":["10.0.0.1"],"username":"a","password":"b","command":"  "})",
            "Der Befehl ist leer oder zu lang"},
           {R"({"targets":["10.0.0.1"],"username":"a","password":"b","command":")" + longCmd + R"("})",
            "Der Befehl ist leer oder zu lang"},
           {R"({"targets":["10.0.0.1","fe80::1","server.local"],"username":"a","password":"b","command":"c"})",
            "„server.local“ ist keine IP-Adresse"},
       }) {
    SCOPED_TRACE(tc.want);
    r.Send(rig::Req("host_netdeploy", "d1", tc.data));
    auto rep = r.Next();
    EXPECT_FALSE(rep.Accept);
    EXPECT_EQ(rep.Message, tc.want);
  }
  r.Send(rig::Req("host_netdeploy", "d2",
                  R"({"targets":["10.0.0.1","::1"],"username":"a","password":" b ","command":"Get-Date"})"));
  std::deque<Control> runs;
  EXPECT_TRUE(nextOf(r, "netdeploy_reply", runs).Accept);
  while (runs.size() < 2) runs.push_back(r.Next());
  auto first = base::json::Decode<netscan::DeployRun>(runs[0].Data.text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "running");
  ASSERT_EQ(first->Results.size(), 2u);
  EXPECT_EQ(first->Results[1].Target, "::1");
  EXPECT_EQ(first->Results[1].State, "running");
  EXPECT_EQ(runs[0].Data.text.find("Get-Date"), std::string::npos);  // the request is not reported
  const std::string log = testsupport::FileText(r.logPath);
  const size_t line = log.find("distribution requested by Tina");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find("distribution requested by", line + 1), std::string::npos) << log;  // only the accepted one
  std::lock_guard lk(r.scanner->mu);
  ASSERT_EQ(r.scanner->deployed.size(), 1u);
}

TEST(NetDeployRuns, HostDeployFailsEveryTarget) {
  netscan::Host host;
  EXPECT_FALSE(host.CanDeploy());
  netscan::DeployRun run;
  run.State = "running";
  run.Results = {{"10.0.0.1", "running", ""}, {"10.0.0.2", "skipped", "x"}};
  int calls = 0;
  auto got = host.Deploy(base::Background(), {}, run, [&](const netscan::DeployRun& r) {
    calls++;
    EXPECT_EQ(r.State, "failed");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.State, "failed");
  EXPECT_NE(got.FinishedAt, 0);
  EXPECT_EQ(got.Results[0].State, "failed");
  EXPECT_EQ(got.Results[0].Message, kDeployWindowsOnly);
  EXPECT_EQ(got.Results[1].State, "skipped");
}

}  // namespace
}  // namespace quillowmar::client
