// Scan and deployment runs: request checks, one run of each kind at a time
// on a task of its own, and delivery of the newest state to the server with
// sequence numbers, again after every reconnect.
#include <arpa/inet.h>
#include <string.h>

#include "agent/client/agent.hpp"
#include "internal/base/format.hpp"
#include "internal/protocol/messages.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::client {

using base::Fail;
using base::Ok;
using base::Status;
using protocol::Control;
namespace ct = protocol::ctl;

namespace {

int64_t unixNow(const std::shared_ptr<base::Clock>& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

netscan::ScanRun NewScanRun(const netscan::ParsedCIDR& cidr, const std::string& technician, int64_t now) {
  netscan::ScanRun run;
  run.CIDR = cidr.prefix.String();
  run.State = netscan::kStateRunning;
  run.Message = kScanStarted;
  run.Technician = technician;
  run.StartedAt = now;
  run.Total = cidr.count;
  return run;
}

netscan::DeployRun NewDeployRun(const netscan::DeployRequest& req, const std::string& technician, int64_t now) {
  netscan::DeployRun run;
  run.State = netscan::kStateRunning;
  run.Technician = technician;
  run.StartedAt = now;
  for (const auto& t : req.Targets) run.Results.push_back({t, std::string(netscan::kStateRunning), ""});
  return run;
}

Status validDeployRequest(const netscan::DeployRequest& req) {
  if (req.Targets.empty() || req.Targets.size() > static_cast<size_t>(kMaxDeployTargets)) {
    return Fail(base::Errorf("Es sind 1 bis %d Ziele erlaubt", kMaxDeployTargets));
  }
  if (base::TrimSpace(req.Username).empty() || req.Password.empty()) {
    return Fail(base::Error("Benutzername und Kennwort fehlen"));
  }
  if (base::TrimSpace(req.Command).empty() || req.Command.size() > kMaxDeployCommand) {
    return Fail(base::Error("Der Befehl ist leer oder zu lang"));
  }
  for (const auto& t : req.Targets) {
    if (!isIPAddress(t)) return Fail(base::Errorf("„%s“ ist keine IP-Adresse", t));
  }
  return Ok();
}

Status agent::startNetScan(const base::Ctx& ctx, const base::json::RawJson& data, const std::string& technician) {
  if (!hostMode() || !opts.NetScan) return Fail(base::Error(kNoNetScan));
  if (data.empty()) return Fail(base::Error(kBadScanRequest));
  auto req = base::json::Decode<netscan::Request>(data.text);
  if (!req) return Fail(base::Error(kBadScanRequest));
  auto cidr = netscan::ParseCIDR(req->CIDR);
  if (!cidr) return Fail(cidr.error());
  netscan::ScanRun run;
  uint64_t request = 0;
  {
    std::lock_guard lk(net.mu);
    if (netscan::Active(net.scan.run.State)) return Fail(base::Error(kScanRunning));
    run = NewScanRun(*cidr, technician, unixNow(clock_));
    net.scan.run = run;
    net.scan.seq++;
    request = ++net.scan.request;
  }
  runTasks.Go("netscan", [this, ctx, req = std::move(*req), run, request] {
    deliverScan(ctx);
    auto final = opts.NetScan->Scan(ctx, req, run,
                                    [this, ctx, request](const netscan::ScanRun& r) { publishScan(ctx, request, r); });
    log->Printf("network scan of %s by %s: %s: %s", base::PeerText(final.CIDR), base::PeerText(final.Technician), final.State, final.Message);
    publishScan(ctx, request, final);
  });
  return Ok();
}

template <class Run>
void agent::publishNet(const base::Ctx& ctx, runRecord<Run>& rec, uint64_t request, const Run& run,
                       std::string_view type) {
  {
    std::lock_guard lk(net.mu);
    // A run's task can still be winding up (its final state is published
    // once more when the engine returns) after a new request replaced the
    // run: its late states would stand in for the newer run's.
    if (rec.request != request) return;
    rec.run = run;
    rec.seq++;
  }
  deliverNet(ctx, rec, type);
}

template <class Run>
void agent::deliverNet(const base::Ctx& ctx, runRecord<Run>& rec, std::string_view type) {
  std::lock_guard send(rec.sendMu);
  Run run;
  uint64_t seq = 0, sent = 0;
  {
    std::lock_guard lk(net.mu);
    run = rec.run;
    seq = rec.seq;
    sent = rec.sent;
  }
  if (seq == sent || run.State.empty()) return;
  Control m;
  m.Type = std::string(type);
  m.Data = base::json::ToRaw(run);
  if (!sendControl(ctx, m)) return;
  std::lock_guard lk(net.mu);
  rec.sent = seq;
}

void agent::publishScan(const base::Ctx& ctx, uint64_t request, const netscan::ScanRun& run) {
  publishNet(ctx, net.scan, request, run, ct::kNetScanRun.name);
}
void agent::deliverScan(const base::Ctx& ctx) { deliverNet(ctx, net.scan, ct::kNetScanRun.name); }
void agent::publishDeploy(const base::Ctx& ctx, uint64_t request, const netscan::DeployRun& run) {
  publishNet(ctx, net.deploy, request, run, ct::kNetDeployRun.name);
}
void agent::deliverDeploy(const base::Ctx& ctx) { deliverNet(ctx, net.deploy, ct::kNetDeployRun.name); }

Status agent::startNetDeploy(const base::Ctx& ctx, const base::json::RawJson& data, const std::string& technician) {
  if (!hostMode() || !opts.NetScan) return Fail(base::Error(kNoDeploy));
  if (!opts.NetScan->CanDeploy()) return Fail(base::Error(kDeployWindowsOnly));
  if (data.empty()) return Fail(base::Error(kBadDeployRequest));
  auto req = base::json::Decode<netscan::DeployRequest>(data.text);
  if (!req) return Fail(base::Error(kBadDeployRequest));
  auto blank = [](netscan::DeployRequest& r) {
    explicit_bzero(r.Password.data(), r.Password.size());
    r.Password.clear();
  };
  if (auto st = validDeployRequest(*req); !st) {
    blank(*req);
    return st;
  }
  netscan::DeployRun run;
  uint64_t request = 0;
  {
    std::lock_guard lk(net.mu);
    if (netscan::Active(net.deploy.run.State)) {
      blank(*req);
      return Fail(base::Error(kDeployRunning));
    }
    run = NewDeployRun(*req, technician, unixNow(clock_));
    net.deploy.run = run;
    net.deploy.seq++;
    request = ++net.deploy.request;
  }
  auto shared = std::make_shared<netscan::DeployRequest>(std::move(*req));
  blank(*req);
  runTasks.Go("netdeploy", [this, ctx, shared, run, blank, request] {
    deliverDeploy(ctx);
    auto final = opts.NetScan->Deploy(
        ctx, *shared, run, [this, ctx, request](const netscan::DeployRun& r) { publishDeploy(ctx, request, r); });
    blank(*shared);  // the credentials are not kept beyond the deployment
    log->Printf("distribution to %d target(s) by %s: %s", final.Results.size(), base::PeerText(final.Technician), final.State);
    publishDeploy(ctx, request, final);
  });
  return Ok();
}

}  // namespace quillowmar::client
