// The control connection: Run with its back-off, connect, the read loop and
// the dispatch of the server's messages.
#include <algorithm>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "agent/client/agent.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/format.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::client {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;
using protocol::Control;

namespace {

constexpr base::Duration kMaxShortDelay = base::seconds(30);
constexpr base::Duration kRejectedDelay = base::minutes(5);
constexpr base::Duration kLongConnection = base::seconds(60);

}  // namespace

agent::agent(Options o) : opts(std::move(o)) {
  if (!opts.Logger) opts.Logger = base::Logger::Discard();
  if (opts.ConsentTimeout <= base::Duration::zero()) opts.ConsentTimeout = kDefaultConsentTimeout;
  log = opts.Logger;
}

void agent::status(const std::string& text) {
  if (opts.UI) opts.UI->ShowStatus(text);
}

Status Run(const base::Ctx& ctx, Options opts) {
  auto a = std::make_shared<agent>(std::move(opts));
  a->agentCtx = ctx;
  a->clock_ = ctx->clock();
  a->hostAttempts.SetClock(a->clock_);
  base::Duration delay = base::seconds(1);
  for (;;) {
    auto start = a->clock_->Mono();
    Status res = a->connect(ctx);
    if (ctx->Done()) return ctx->Err();
    std::string why = res ? std::string("connection closed") : res.error().Message();
    a->log->Printf("control connection: %v", why);
    if (!res && base::Is(res.error(), base::ErrorKind::kCredentialsRejected)) {
      a->status("Gerät wurde vom Server abgelehnt (entfernt oder gesperrt).");
      delay = kRejectedDelay;
    } else {
      a->status("Keine Verbindung zum Server – neuer Versuch …");
      if (a->clock_->Mono() - start > kLongConnection) delay = base::seconds(1);
    }
    if (auto st = base::Sleep(ctx, delay); !st) return ctx->Err();
    if (delay < kMaxShortDelay) delay *= 2;
  }
}

Status agent::connect(const base::Ctx& ctx) {
  auto url = winsvc::WSURL(opts.Server, "/ws/agent");
  if (!url) return Fail(url.error());
  if (hostMode() && !hostTransportAllowed(*url)) {
    return Fail(base::Error("der Host benötigt eine HTTPS-Verbindung zum Quillowmar-Server"));
  }

  ConnPtr conn;
  {
    auto [dialCtx, cancelDial] = base::WithTimeout(ctx, kDialTimeout);
    ws::DialOptions dopts;
    dopts.timeout = kDialTimeout;
    auto dialed = ws::Dial(dialCtx, *url, dopts);
    cancelDial();
    if (!dialed) {
      if (ws::HandshakeStatus(dialed.error()) == 401) return Fail(base::ErrCredentialsRejected());
      return Fail(dialed.error());
    }
    conn = ConnPtr(std::move(*dialed));
  }
  // From here on the socket is dropped without a closing handshake when
  // connect returns.
  struct dropper {
    ConnPtr c;
    ~dropper() { c->CloseNow(); }
  } drop{conn};
  conn->SetReadLimit(kReadLimit);

  Control hello;
  hello.Type = "hello";
  hello.Mode = opts.Mode;
  hello.Version = opts.Version;
  hello.Hostname = opts.Hostname;
  hello.OS = "windows";
  hello.User = opts.Desktop ? opts.Desktop->UserName() : std::string();
  hello.DeviceID = opts.DeviceID;
  hello.Token = opts.Token;
  hello.MultiSession = true;
  if (hostMode()) {
    hello.HostAuth = hello.CanSetPassword = !opts.HostPasswordPath.empty();
    hello.CanRestart = static_cast<bool>(opts.Restart);
    hello.CanUpdate = static_cast<bool>(opts.Update);
    hello.CanInventory = hello.CanWinUpdate = opts.Inventory != nullptr;
    hello.CanNetScan = opts.NetScan != nullptr;
    hello.CanLog = !opts.LogPath.empty();
  }
  if (auto st = conn->Write(ctx, ws::MessageType::kText, protocol::EncodeControl(hello)); !st) return st;

  {
    std::lock_guard lk(rep.mu);
    rep.conn = conn;
  }
  struct unpublish {
    agent* a;
    ConnPtr c;
    ~unpublish() {
      std::lock_guard lk(a->rep.mu);
      if (a->rep.conn == c) a->rep.conn.reset();
    }
  } unpub{this, conn};

  struct hideCode {
    agent* a;
    ~hideCode() {
      if (a->hostMode() && a->opts.UI) a->opts.UI->ShowCode("", base::WallTime{});
    }
  } hide{this};
  if (hostMode()) {
    status("Mit dem Server verbunden.");
  } else {
    status("Verbunden – warte auf Sitzungsnummer …");
  }

  auto [connCtx, cancelConn] = base::WithCancel(ctx);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } cancelGuard{cancelConn};

  auto cs = std::make_shared<connState>();
  cs->ctx = connCtx;
  cs->conn = conn;

  base::WaitGroup tasks;
  if (hostMode() && opts.CodeRequests) {
    tasks.Add();
    auto self = shared_from_this();
    base::Go([self, cs, &tasks] {
      self->codeRequestTask(cs);
      tasks.Done();
    });
  }
  // Inventory and scan report re-delivery start here once those features exist.

  Status res = readLoop(*cs);
  cancelConn();
  tasks.Wait();
  cs->tasks.Wait();
  return res;
}

Status agent::readLoop(connState& cs) {
  for (;;) {
    auto m = cs.conn->Read(cs.ctx);
    if (!m) {
      if (ws::CloseStatus(m.error()) == 1008) return Fail(base::ErrCredentialsRejected());
      return Fail(m.error());
    }
    base::Result<Control> msg = m->type == ws::MessageType::kText
                                    ? protocol::DecodeControl(m->data)
                                    : base::Result<Control>(base::Fail(base::Error("unexpected binary message")));
    if (!msg) {
      (void)cs.conn->Close(1007, "failed to unmarshal JSON");
      return Fail(Errorf("failed to unmarshal JSON: %w", msg.error()));
    }
    // A host password lives on only in the record, and that is blanked
    // however the message ends.
    if (!msg->Password.empty()) explicit_bzero(m->data.data(), m->data.size());
    struct blankPassword {
      std::string& s;
      ~blankPassword() { explicit_bzero(s.data(), s.size()); }
    } blank{msg->Password};
    const auto& type = msg->Type;
    if (type.size() < 4 || type.size() > 14) continue;
    if (auto st = dispatch(cs, *msg); !st) return st;
  }
}

namespace {

// expiryTime is the moment `expires` seconds after the epoch, kept within
// what the clock can represent (a server's absurd value must not wrap).
base::WallTime expiryTime(int64_t expires) {
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count() - 1;
  return base::WallTime{} + base::seconds(std::clamp<int64_t>(expires, -kLimit, kLimit));
}

}  // namespace

Status agent::reply(connState& cs, const Control& msg) {
  return cs.conn->Write(cs.ctx, ws::MessageType::kText, protocol::EncodeControl(msg));
}

Status agent::dispatch(connState& cs, Control& msg) {
  const std::string& t = msg.Type;
  if (t == "code") {
    if (!msg.Code.empty()) {
      auto expires = expiryTime(msg.Expires);
      if (opts.UI) opts.UI->ShowCode(msg.Code, expires);
      if (hostMode()) cs.codeExpires = expires;
    } else {
      if (opts.UI) opts.UI->ShowCode("", base::WallTime{});
      if (hostMode()) cs.codeExpires = base::WallTime{};
    }
    if (!hostMode()) status("Bereit. Nennen Sie die Nummer Ihrem Supporter.");
    return Ok();
  }
  if (t == "error") {
    status(msg.Message);
    if (msg.Message.find("unauthorized") != std::string::npos) return Fail(base::ErrCredentialsRejected());
    return Ok();
  }
  if (t == "cancel") {
    cs.grants.erase(msg.SessionID);
    std::lock_guard lk(cs.sessionsMu);
    if (auto it = cs.sessions.find(msg.SessionID); it != cs.sessions.end()) it->second();
    return Ok();
  }
  if (t == "session") return handleSession(cs, msg);
  if (t == "host_auth") {
    if (!hostMode()) return Ok();
    return handleHostAuth(cs, msg);
  }
  if (t == "host_log") return handleHostLog(cs, msg);
  if (t == "host_update") return handleHostUpdate(cs, msg);
  if (t == "host_restart") return handleHostRestart(cs, msg);
  if (t == "host_password") return handleHostPassword(cs, msg);
  if (t == "host_netscan") return handleNetScan(cs, msg);
  if (t == "host_netdeploy") return handleNetDeploy(cs, msg);
  if (t == "host_inventory") return handleInventory(cs, msg);
  if (t == "host_winupdate") return handleWinUpdate(cs, msg);
  return Ok();
}

Status agent::handleSession(connState& cs, const Control& msg) {
  if (hostMode()) {
    hostGrant g;
    if (auto it = cs.grants.find(msg.SessionID); it != cs.grants.end()) {
      g = it->second;
      cs.grants.erase(it);
    }
    bool codeValid = cs.codeExpires != base::WallTime{} && clock_->Now() < cs.codeExpires;
    bool needGrant = !(msg.Consent && codeValid);
    if (needGrant && !validHostGrant(g, msg.SessionID)) {
      Control r;
      r.Type = "session_reply";
      r.SessionID = msg.SessionID;
      r.Message = "host_auth_invalid";
      return reply(cs, r);
    }
  }
  std::lock_guard lk(cs.sessionsMu);
  if (cs.sessions.count(msg.SessionID)) return Ok();
  auto [reqCtx, cancelReq] = base::WithCancel(cs.ctx);
  cs.sessions[msg.SessionID] = cancelReq;
  base::Go([self = shared_from_this(), msg, reqCtx = reqCtx, cancelReq = cancelReq, csp = cs.shared_from_this()] {
    self->handleRequest(msg, self->agentCtx, reqCtx, csp->conn);
    cancelReq();
    std::lock_guard lk2(csp->sessionsMu);
    csp->sessions.erase(msg.SessionID);
  });
  return Ok();
}

void agent::codeRequestTask(std::shared_ptr<connState> cs) {
  for (;;) {
    auto flag = opts.CodeRequests->Recv(cs->ctx);
    if (!flag) return;
    Control m;
    m.Type = *flag ? "code_request" : "code_revoke";
    if (auto st = cs->conn->Write(cs->ctx, ws::MessageType::kText, protocol::EncodeControl(m)); !st) {
      log->Printf("send code request: %v", st.error());
      return;
    }
  }
}

Status agent::sendControl(const base::Ctx& ctx, const Control& msg) {
  ConnPtr conn;
  {
    std::lock_guard lk(rep.mu);
    conn = rep.conn;
  }
  if (!conn) return Fail(base::Error(kNoConnection));
  auto [sendCtx, cancel] = base::WithTimeout(ctx, kSendTimeout);
  auto st = conn->Write(sendCtx, ws::MessageType::kText, protocol::EncodeControl(msg));
  cancel();
  return st;
}

}  // namespace quillowmar::client
