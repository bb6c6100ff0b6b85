// Inventory reports and OS-update runs: one collection at a time, the size
// limit of a report, the schedule per connection, and the delivery of the
// newest update-run state across reconnects.
#include <utility>

#include "agent/client/agent.hpp"
#include "internal/base/json.hpp"
#include "internal/base/scope.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

using base::Status;
using protocol::Control;
namespace ct = protocol::ctl;

void reporting::setConn(ConnPtr c) {
  std::lock_guard lk(mu);
  conn = std::move(c);
}

void reporting::clearConn(const ConnPtr& c) {
  std::lock_guard lk(mu);
  if (conn == c) conn.reset();
}

void agent::collectInventory(const base::Ctx& ctx) {
  if (!opts.Inventory) return;
  {
    std::lock_guard lk(rep.mu);
    if (rep.collecting) return;  // dropped, not queued
    rep.collecting = true;
  }
  auto done = base::Defer([&] {
    std::lock_guard lk(rep.mu);
    rep.collecting = false;
  });
  auto record = opts.Inventory->Collect(ctx);
  if (!record) {
    log->Printf("inventory: %v", record.error());
    return;
  }
  std::string data = base::json::Encode(*record);
  if (data.size() > kMaxInventoryReport) {
    log->Printf("inventory: report unusable (%d bytes, %v)", data.size(), "<nil>");
    return;
  }
  Control m;
  m.Type = ct::kInventory.name;
  m.Data = base::json::RawJson{std::move(data)};
  if (auto st = sendControl(ctx, m); !st) log->Printf("inventory: send: %v", st.error());
}

void agent::inventoryLoop(const base::Ctx& ctx) {
  if (!opts.Inventory) return;
  if (!base::Sleep(ctx, kFirstInventory)) return;
  for (;;) {
    // The schedule is the connection's; the collection it starts is the
    // agent's, as a requested one is.
    runTasks.Go("inventory", [this] { collectInventory(agentCtx); });
    if (!base::Sleep(ctx, kInventoryInterval)) return;
  }
}

Status agent::startWindowsUpdate(const base::Ctx& ctx, const std::string& action, const std::string& technician) {
  if (!opts.Inventory) return base::Fail(base::Error(kNoWinUpdate));
  if (action != "search" && action != "install") return base::Fail(base::Error("Unbekannte Windows-Update-Aktion"));
  inventory::UpdateRun initial;
  {
    std::lock_guard lk(rep.mu);
    if (inventory::Active(rep.run.State)) {
      return base::Fail(base::Error("Auf diesem Host läuft bereits eine Windows-Update-Aktion"));
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(ctx->clock()->Now().time_since_epoch()).count();
    initial = inventory::NewRun(action, technician, now);
    rep.run = initial;
    rep.runPending = true;
  }
  runTasks.Go("winupdate", [this, ctx, initial] {
    deliverRun(ctx);
    auto final = opts.Inventory->WindowsUpdate(ctx, initial, [&](const inventory::UpdateRun& r) { publishRun(ctx, r); });
    log->Printf("windows update (%s by %s): %s: %s", base::PeerText(final.Action), base::PeerText(final.Technician), final.State, final.Message);
    publishRun(ctx, final);
    if (!ctx->Done()) collectInventory(ctx);
  });
  return base::Ok();
}

void agent::publishRun(const base::Ctx& ctx, const inventory::UpdateRun& run) {
  {
    std::lock_guard lk(rep.mu);
    rep.run = run;
    rep.runPending = true;
  }
  deliverRun(ctx);
}

void agent::deliverRun(const base::Ctx& ctx) {
  std::lock_guard send(rep.sendMu);
  inventory::UpdateRun run;
  {
    std::lock_guard lk(rep.mu);
    if (!rep.runPending || rep.run.State.empty()) return;
    run = rep.run;
  }
  Control m;
  m.Type = ct::kWinUpdateRun.name;
  m.Data = base::json::RawJson{base::json::Encode(run)};
  if (!sendControl(ctx, m)) return;  // stays pending
  std::lock_guard lk(rep.mu);
  // A newer state that differs only in counters, titles or times counts as
  // delivered; one with another state or message goes out next time.
  if (rep.run.State == run.State && rep.run.Message == run.Message) rep.runPending = false;
}

}  // namespace quillowmar::client
