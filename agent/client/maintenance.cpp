// Requests of the server outside sessions: maintenance (log, update,
// restart, password), scans, deployments, inventory and OS updates.
#include "agent/client/agent.hpp"

namespace quillowmar::client {

using base::Status;
using protocol::Control;

namespace {

Control replyTo(const Control& req, const char* type) {
  Control r;
  r.Type = type;
  r.RequestID = req.RequestID;
  return r;
}

}  // namespace

// The log tail is not sent by this build yet.
Status agent::handleHostLog(connState& cs, const Control& msg) {
  auto r = replyTo(msg, "log_reply");
  r.Message = kNoLog;
  return reply(cs, r);
}

Status agent::handleHostUpdate(connState& cs, const Control& msg) {
  auto r = replyTo(msg, "update_reply");
  if (!hostMode() || !opts.Update || msg.RequestID.empty()) {
    r.Message = kNoUpdate;
    return reply(cs, r);
  }
  if (auto st = opts.Update(); !st) {
    log->Printf("host update: %v", st.error());
    r.Message = st.error().Message();
    return reply(cs, r);
  }
  r.Accept = true;
  log->Printf("update check requested by %s", msg.Technician);
  return reply(cs, r);
}

Status agent::handleHostRestart(connState& cs, const Control& msg) {
  auto r = replyTo(msg, "restart_reply");
  if (!hostMode() || !opts.Restart || msg.RequestID.empty()) {
    r.Message = kNoRestart;
    return reply(cs, r);
  }
  if (auto st = opts.Restart(); !st) {
    log->Printf("host restart: %v", st.error());
    r.Message = st.error().Message();
    return reply(cs, r);
  }
  r.Accept = true;
  log->Printf("Windows restart scheduled by %s", msg.Technician);
  return reply(cs, r);
}

// Remote host passwords are not taken by this build yet.
Status agent::handleHostPassword(connState& cs, Control& msg) {
  std::fill(msg.Password.begin(), msg.Password.end(), '\0');
  msg.Password.clear();
  auto r = replyTo(msg, "password_reply");
  r.Message = kNoRemotePassword;
  return reply(cs, r);
}

Status agent::handleNetScan(connState& cs, const Control& msg) {
  auto r = replyTo(msg, "netscan_reply");
  if (msg.RequestID.empty()) {
    r.Message = kInvalidRequest;
    return reply(cs, r);
  }
  // startNetScan: no scanner in this build.
  r.Message = "Dieser Agent unterstützt keinen Netzwerk-Scan";
  return reply(cs, r);
}

Status agent::handleNetDeploy(connState& cs, Control& msg) {
  msg.Data = {};
  auto r = replyTo(msg, "netdeploy_reply");
  if (msg.RequestID.empty()) {
    r.Message = kInvalidRequest;
    return reply(cs, r);
  }
  // startNetDeploy: no scanner in this build.
  r.Message = "Dieser Agent unterstützt keine Verteilung";
  return reply(cs, r);
}

Status agent::handleInventory(connState& cs, const Control& msg) {
  auto r = replyTo(msg, "inventory_reply");
  r.Message = kNoInventory;
  return reply(cs, r);
}

Status agent::handleWinUpdate(connState& cs, const Control& msg) {
  auto r = replyTo(msg, "winupdate_reply");
  r.Message = kNoWinUpdate;
  return reply(cs, r);
}

}  // namespace quillowmar::client
