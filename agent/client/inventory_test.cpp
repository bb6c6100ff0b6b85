#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "agent/client/control_testing.hpp"
#include "internal/base/json.hpp"

namespace quillowmar::client {
namespace {

using inventory::UpdateRun;

// testInventory is a component whose collections and update actions the
// test steps through.
class testInventory : public Inventory {
 public:
  base::Result<inventory::Inventory> Collect(const base::Ctx& ctx) override {
    auto woken = ctx->OnDone([this] { Wake(); });
    std::unique_lock lk(mu);
    ++collects;
    cv.notify_all();
    cv.wait(lk, [&] { return !holdCollect || ctx->Done(); });
    if (fail) return base::Fail(base::Error("kaputt"));
    return record;
  }
  UpdateRun WindowsUpdate(const base::Ctx& ctx, const UpdateRun& initial,
                          const std::function<void(const UpdateRun&)>& update) override {
    UpdateRun r = initial;
    auto woken = ctx->OnDone([this] { Wake(); });
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !steps.empty() || ctx->Done(); });
      if (steps.empty()) return r;
      r.State = steps.front().first;
      r.Message = steps.front().second;
      steps.erase(steps.begin());
      if (!inventory::Active(r.State)) return r;
      lk.unlock();
      update(r);
      lk.lock();
    }
  }
  void Step(std::string state, std::string message) {
    std::lock_guard lk(mu);
    steps.emplace_back(std::move(state), std::move(message));
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  void Release() {
    std::lock_guard lk(mu);
    holdCollect = false;
    cv.notify_all();
  }
  bool WaitCollects(int n, base::Duration limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return collects >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  inventory::Inventory record;
  bool holdCollect = false;
  bool fail = false;
  int collects = 0;
  std::vector<std::pair<std::string, std::string>> steps;
};

struct InventoryRig {
  InventoryRig() {
    h.opts.Inventory = inv;
    h.opts.Logger = FileLogger(dir.File("helper.log"));
  }
  // Next reads messages until one of the type comes and returns it.
  protocol::Control Next(ws::Conn& c, std::string_view type) {
    for (int i = 0; i < 20; ++i) {
      auto text = Harness::Read(c);
      if (text.empty()) break;
      auto m = protocol::DecodeControl(text);
      if (m && m->Type == type) return *m;
    }
    ADD_FAILURE() << "no " << type;
    return {};
  }
  std::string Log() { return testsupport::FileText(dir.File("helper.log")); }
  bool WaitLog(const std::string& line) {
    for (int i = 0; i < 5000; ++i) {
      if (Log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  Harness h{"host"};
  std::shared_ptr<testInventory> inv = std::make_shared<testInventory>();
  TempDir dir;
};

// software is a record whose JSON is exactly n bytes long.
inventory::Inventory sized(size_t n) {
  inventory::Inventory r;
  r.Software = std::vector<inventory::Software>{{"", "", "", ""}};
  size_t base = base::json::Encode(r).size();
  (*r.Software)[0].Name.assign(n - base, 'x');
  EXPECT_EQ(base::json::Encode(r).size(), n);
  return r;
}

TEST(Inventory, RequestedReportUpToThreeMiBIsSentOneByteMoreIsNot) {
  InventoryRig r;
  r.h.Start();
  std::string hello;
  auto c = r.h.Accept(&hello);
  EXPECT_NE(hello.find(R"("can_inventory":true,"can_winupdate":true)"), std::string::npos) << hello;

  r.inv->record = sized(kMaxInventoryReport);
  Harness::Send(*c, R"({"type":"host_inventory","request_id":"i1"})");
  auto reply = r.Next(*c, "inventory_reply");
  EXPECT_TRUE(reply.Accept);
  EXPECT_EQ(reply.RequestID, "i1");
  auto report = r.Next(*c, "inventory");
  EXPECT_EQ(report.Data.text.size(), kMaxInventoryReport);

  r.inv->record = sized(kMaxInventoryReport + 1);
  Harness::Send(*c, R"({"type":"host_inventory","request_id":"i2"})");
  EXPECT_TRUE(r.Next(*c, "inventory_reply").Accept);
  ASSERT_TRUE(r.WaitLog("inventory: report unusable (3145729 bytes, <nil>)")) << r.Log();
  {
    std::lock_guard lk(r.inv->mu);
    r.inv->fail = true;  // the third collection's error is logged, nothing sent
  }
  // The second collection may still be ending (a request then is dropped):
  // ask until the third one runs.
  for (int i = 0; i < 100 && !r.inv->WaitCollects(3, 20ms); ++i) {
    Harness::Send(*c, R"({"type":"host_inventory","request_id":"i3"})");
    EXPECT_TRUE(r.Next(*c, "inventory_reply").Accept);
  }
  ASSERT_TRUE(r.inv->WaitCollects(3));
  Harness::Send(*c, R"({"type":"host_log","request_id":"mark"})");
  EXPECT_EQ(r.Next(*c, "log_reply").RequestID, "mark");  // no "inventory" in between
  r.h.Stop();
  EXPECT_NE(r.Log().find("inventory: kaputt"), std::string::npos) << r.Log();
}

TEST(Inventory, ACollectionStartedWhileOneRunsIsDropped) {
  auto inv = std::make_shared<testInventory>();
  inv->holdCollect = true;
  Options o;
  o.Mode = "host";
  o.Inventory = inv;
  auto a = std::make_shared<agent>(o);
  std::thread first([&] { a->collectInventory(base::Background()); });
  ASSERT_TRUE(inv->WaitCollects(1));
  a->collectInventory(base::Background());  // returns at once, without collecting
  inv->Release();
  first.join();
  EXPECT_EQ(inv->collects, 1);
  a->collectInventory(base::Background());  // the next one runs again
  EXPECT_EQ(inv->collects, 2);
}

// A collection in progress when the connection drops finishes; the agent
// reconnects meanwhile, and the report fails for want of a connection.
TEST(Inventory, ACollectionOutlivesItsConnection) {
  InventoryRig r;
  r.inv->holdCollect = true;
  r.h.Start();
  auto c = r.h.Accept();
  Harness::Send(*c, R"({"type":"host_inventory","request_id":"i1"})");
  EXPECT_TRUE(r.Next(*c, "inventory_reply").Accept);
  ASSERT_TRUE(r.inv->WaitCollects(1));
  c->CloseNow();
  // The agent waits to dial again although the collection still runs.
  const auto delay = r.h.NextSleep();
  r.inv->Release();
  ASSERT_TRUE(r.WaitLog("inventory: send: keine Verbindung zum Server")) << r.Log();
  r.h.clock->Advance(delay);
  auto again = r.h.Accept();
  Harness::Send(*again, R"({"type":"host_log","request_id":"mark"})");
  EXPECT_EQ(r.Next(*again, "log_reply").RequestID, "mark");
  r.h.Stop();
  EXPECT_EQ(r.Log().find("inventory: context"), std::string::npos) << r.Log();
}

TEST(Inventory, ScheduleStartsTwentySecondsAfterEveryConnect) {
  InventoryRig r;
  r.h.Start();
  auto c = r.h.Accept();
  auto waitsFor = [&](base::Duration d) {
    for (int i = 0; i < 5000; ++i) {
      for (auto p : r.h.clock->PendingDurations()) {
        if (p == d) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(waitsFor(20s));
  r.h.clock->Advance(20s);
  r.Next(*c, "inventory");
  ASSERT_TRUE(waitsFor(6h));
  r.h.clock->Advance(5h);
  c->CloseNow();  // a reconnect starts over
  ASSERT_TRUE(waitsFor(1s));
  r.h.clock->Advance(1s);
  auto again = r.h.Accept();
  ASSERT_TRUE(waitsFor(20s));
  r.h.clock->Advance(20s);
  r.Next(*again, "inventory");
  EXPECT_EQ(r.inv->collects, 2);
}

TEST(Inventory, UpdateActionsOneAtATimeWithTheirStatesDelivered) {
  InventoryRig r;
  r.h.Start();
  auto c = r.h.Accept();
  Harness::Send(*c, R"({"type":"host_winupdate","request_id":"w0","action":"Search","technician":"Tom"})");
  EXPECT_EQ(r.Next(*c, "winupdate_reply").Message, "Unbekannte Windows-Update-Aktion");

  Harness::Send(*c, R"({"type":"host_winupdate","request_id":"w1","action":"install","technician":"Tom"})");
  // The reply and the first state come in either order: the state goes out
  // on the action's own task.
  std::optional<protocol::Control> accepted, started;
  for (int i = 0; i < 20 && !(accepted && started); ++i) {
    auto m = protocol::DecodeControl(Harness::Read(*c));
    ASSERT_TRUE(m.has_value());
    if (m->Type == "winupdate_reply") accepted = *m;
    if (m->Type == "winupdate_run") started = *m;
  }
  ASSERT_TRUE(accepted && started);
  EXPECT_EQ(accepted->RequestID, "w1");
  EXPECT_TRUE(accepted->Accept);
  UpdateRun first;
  ASSERT_TRUE(base::json::DecodeInto(started->Data.text, first));
  EXPECT_EQ(first.State, "searching");
  EXPECT_EQ(first.Message, "Suche nach Updates …");
  EXPECT_EQ(first.Technician, "Tom");

  r.inv->Step("downloading", "Lade 2 Updates …");
  UpdateRun dl;
  ASSERT_TRUE(base::json::DecodeInto(r.Next(*c, "winupdate_run").Data.text, dl));
  EXPECT_EQ(dl.State, "downloading");
  Harness::Send(*c, R"({"type":"host_winupdate","request_id":"w2","action":"install","technician":"Eva"})");
  auto refused = r.Next(*c, "winupdate_reply");
  EXPECT_EQ(refused.RequestID, "w2");
  EXPECT_EQ(refused.Message, "Auf diesem Host läuft bereits eine Windows-Update-Aktion");

  r.inv->Step("done", "2 Updates installiert");
  UpdateRun fin;
  ASSERT_TRUE(base::json::DecodeInto(r.Next(*c, "winupdate_run").Data.text, fin));
  EXPECT_EQ(fin.State, "done");
  r.Next(*c, "inventory");  // the status after the action
  Harness::Send(*c, R"({"type":"host_winupdate","request_id":"w3","action":"search","technician":"Eva"})");
  EXPECT_TRUE(r.Next(*c, "winupdate_reply").Accept);
  r.h.Stop();
  EXPECT_NE(r.Log().find("windows update (install by Tom): done: 2 Updates installiert"), std::string::npos) << r.Log();
}

TEST(Inventory, AStateReachedWhileDisconnectedIsDeliveredOnceAfterTheReconnect) {
  InventoryRig r;
  r.h.Start();
  auto c = r.h.Accept();
  Harness::Send(*c, R"({"type":"host_winupdate","request_id":"w1","action":"search","technician":"Tom"})");
  r.Next(*c, "winupdate_run");
  // The first state counts as delivered only once the agent has seen its
  // write complete: a reply written after it shows that.
  Harness::Send(*c, R"({"type":"host_log","request_id":"first"})");
  EXPECT_EQ(r.Next(*c, "log_reply").RequestID, "first");
  c->CloseNow();
  EXPECT_EQ(r.h.NextSleep(), 1s);
  r.inv->Step("failed", "Dienst nicht erreichbar");  // delivery fails: no connection
  ASSERT_TRUE(r.WaitLog("windows update (search by Tom): failed: Dienst nicht erreichbar")) << r.Log();
  r.h.clock->Advance(1s);
  auto again = r.h.Accept();
  UpdateRun fin;
  ASSERT_TRUE(base::json::DecodeInto(r.Next(*again, "winupdate_run").Data.text, fin));
  EXPECT_EQ(fin.State, "failed");
  EXPECT_EQ(fin.Message, "Dienst nicht erreichbar");
  // A reply written after the run means the run's write has completed on
  // the agent's side too (a socket dropped under a write still finishing may
  // report it failed, and the state would rightly count as undelivered).
  Harness::Send(*again, R"({"type":"host_log","request_id":"sync"})");
  EXPECT_EQ(r.Next(*again, "log_reply").RequestID, "sync");
  // Delivered: the next connection gets no copy.
  again->CloseNow();
  r.h.clock->Advance(r.h.NextSleep());
  auto third = r.h.Accept();
  Harness::Send(*third, R"({"type":"host_log","request_id":"mark"})");
  std::string next = Harness::Read(*third);
  EXPECT_EQ(next.find("winupdate_run"), std::string::npos) << next;
}

}  // namespace
}  // namespace quillowmar::client
