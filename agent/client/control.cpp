// The control connection: Run with its back-off, connect, the read loop and
// the dispatch of the server's messages.
#include <algorithm>
#include <string.h>
#include <unistd.h>

#include <unordered_map>

#include "agent/client/agent.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/format.hpp"
#include "internal/base/scope.hpp"
#include "internal/base/task.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;
using protocol::Control;
namespace ct = protocol::ctl;

namespace {

#ifdef QM_SOAK_BACKOFF
// A soak build (never a release) runs the same back-off a thousand times
// faster, so that a soak can reconnect a thousand times in a minute.
constexpr base::Duration kBackoffUnit = base::milliseconds(1);
#else
constexpr base::Duration kBackoffUnit = base::seconds(1);
#endif
constexpr base::Duration kFirstDelay = kBackoffUnit;
constexpr base::Duration kMaxShortDelay = 30 * kBackoffUnit;
constexpr base::Duration kRejectedDelay = 300 * kBackoffUnit;
constexpr base::Duration kLongConnection = 60 * kBackoffUnit;

}  // namespace

std::string retryStatus(const std::string& why, base::Duration delay) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return base::Format("Keine Verbindung zum Server – neuer Versuch …\nGrund: %s – nächster Versuch in %d s.", why, secs);
}

agent::agent(Options o) : opts(std::move(o)) {
  if (!opts.Logger) opts.Logger = base::Logger::Discard();
  if (opts.ConsentTimeout <= base::Duration::zero()) opts.ConsentTimeout = kDefaultConsentTimeout;
  log = opts.Logger;
}

void agent::status(const std::string& text) {
  if (opts.UI) opts.UI->ShowStatus(text);
}

sessionEnv agent::env() const {
  sessionEnv e;
  e.desktop = opts.Desktop;
  e.ui = opts.UI;
  e.log = log;
  e.mode = opts.Mode;
  e.version = opts.Version;
  e.hostname = opts.Hostname;
  e.shared = shared;
  e.clock = clock_;
  std::weak_ptr<const agent> weak = weak_from_this();
  e.ask = [weak](const base::Ctx& ctx, const std::function<bool(base::Duration)>& question) {
    auto a = std::const_pointer_cast<agent>(weak.lock());
    return a ? a->ask(ctx, question) : false;
  };
  return e;
}

Status Run(const base::Ctx& ctx, Options opts) {
  auto a = std::make_shared<agent>(std::move(opts));
  a->agentCtx = ctx;
  a->clock_ = ctx->clock();
  a->hostAttempts.SetClock(a->clock_);
  // Sessions end with the agent's context; Run returns once they have.
  auto waitSessions = base::Defer([&] {
    a->sessionTasks.Wait();
    a->runTasks.Wait();
  });
  base::Duration delay = kFirstDelay;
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
      if (a->clock_->Mono() - start > kLongConnection) delay = kFirstDelay;
      // The reason and the next try go on a line of their own under the
      // status, so that an address that can never work shows why.
      a->status(retryStatus(why, delay));
    }
    if (auto st = base::Sleep(ctx, delay); !st) return ctx->Err();
    if (delay < kMaxShortDelay) delay *= 2;
  }
}

// helloMessage introduces the agent: its mode, version, host and user, its
// credentials and, as a host, what it offers.
Control agent::helloMessage() const {
  Control hello;
  hello.Type = ct::kHello.name;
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
  return hello;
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
    if (opts.IdleTimeout > base::Duration::zero()) dopts.idle_timeout = opts.IdleTimeout;
    if (opts.WriteStall > base::Duration::zero()) dopts.write_stall = opts.WriteStall;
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
  auto drop = base::Defer([&] { conn->CloseNow(); });
  conn->SetReadLimit(kReadLimit);

  if (auto st = conn->Write(ctx, ws::MessageType::kText, protocol::EncodeControl(helloMessage())); !st) return st;

  rep.setConn(conn);
  auto unpublish = base::Defer([&] { rep.clearConn(conn); });
  auto hideCode = base::Defer([&] {
    if (hostMode() && opts.UI) opts.UI->ShowCode("", base::WallTime{});
  });
  if (hostMode()) {
    status("Mit dem Server verbunden.");
  } else {
    status("Verbunden – warte auf Sitzungsnummer …");
  }

  auto [connCtx, cancelConnRaw] = base::WithCancel(ctx);
  auto cancelConn = cancelConnRaw;  // a lambda may not capture a structured binding (C++17 rules, clang)
  auto cancelOnExit = base::Defer([&] { cancelConn(); });

  auto cs = std::make_shared<connState>();
  cs->ctx = connCtx;
  cs->conn = conn;

  if (hostMode() && opts.CodeRequests) cs->tasks.Go("code-requests", [this, cs] { codeRequestTask(cs); });
  // Run states that could not be sent while the connection was down go out now.
  if (hostMode() && opts.NetScan) {
    runTasks.Go("deliver-scan", [this] { deliverScan(agentCtx); });
    runTasks.Go("deliver-deploy", [this] { deliverDeploy(agentCtx); });
  }
  if (hostMode() && opts.Inventory) {
    cs->tasks.Go("inventory-schedule", [this, ctx = cs->ctx] { inventoryLoop(ctx); });
    runTasks.Go("deliver-run", [this] { deliverRun(agentCtx); });
  }

  Status res = readLoop(*cs);
  cancelConn();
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
    // A host password lives on only in the record, and that is blanked
    // however the message ends; the message's text is wiped at once (the
    // decoder wipes its own buffers, the handlers what the hash check used).
    explicit_bzero(m->data.data(), m->data.size());
    if (!msg) {
      (void)cs.conn->Close(1007, "failed to unmarshal JSON");
      return Fail(Errorf("failed to unmarshal JSON: %w", msg.error()));
    }
    auto blank = base::Defer([&] { explicit_bzero(msg->Password.data(), msg->Password.size()); });
    const auto& type = msg->Type;
    if (type.size() < protocol::kMinControlType || type.size() > protocol::kMaxControlType) continue;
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
  using handler = Status (agent::*)(connState&, Control&);
  // Every handler runs on the read loop; one that answers does so before
  // the next message is read.
  static const std::unordered_map<std::string_view, handler> kHandlers = {
      {ct::kCode, &agent::handleCode},
      {ct::kError, &agent::handleError},
      {ct::kCancel, &agent::handleCancel},
      {ct::kSession, &agent::handleSession},
      {ct::kHostAuth, &agent::handleHostAuth},
      {ct::kHostLog, &agent::handleHostLog},
      {ct::kHostUpdate, &agent::handleHostUpdate},
      {ct::kHostRestart, &agent::handleHostRestart},
      {ct::kHostPassword, &agent::handleHostPassword},
      {ct::kHostNetScan, &agent::handleNetScan},
      {ct::kHostNetDeploy, &agent::handleNetDeploy},
      {ct::kHostInventory, &agent::handleInventory},
      {ct::kHostWinUpdate, &agent::handleWinUpdate},
  };
  auto it = kHandlers.find(msg.Type);
  if (it == kHandlers.end()) return Ok();
  return (this->*(it->second))(cs, msg);
}

Status agent::handleCode(connState& cs, Control& msg) {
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

Status agent::handleError(connState&, Control& msg) {
  status(msg.Message);
  if (msg.Message.find("unauthorized") != std::string::npos) return Fail(base::ErrCredentialsRejected());
  return Ok();
}

Status agent::handleCancel(connState& cs, Control& msg) {
  cs.grants.erase(msg.SessionID);
  std::lock_guard lk(cs.sessionsMu);
  if (auto it = cs.sessions.find(msg.SessionID); it != cs.sessions.end()) it->second();
  return Ok();
}

Status agent::handleSession(connState& cs, Control& msg) {
  Control r;
  r.Type = ct::kSessionReply.name;
  r.SessionID = msg.SessionID;
  if (hostMode()) {
    hostGrant g;
    if (auto it = cs.grants.find(msg.SessionID); it != cs.grants.end()) {
      g = it->second;
      cs.grants.erase(it);
    }
    bool codeValid = cs.codeExpires != base::WallTime{} && clock_->Now() < cs.codeExpires;
    bool needGrant = !(msg.Consent && codeValid);
    if (needGrant && !validHostGrant(g, msg.SessionID)) {
      r.Message = kHostAuthInvalid;
      return reply(cs, r);
    }
  }
  {
    std::lock_guard lk(cs.sessionsMu);
    if (cs.sessions.count(msg.SessionID)) return Ok();
  }
  // The slot is taken here, so a request that finds none is answered at
  // once and costs no task: the agent's tasks stay bounded by its slots
  // whatever the server sends.
  if (!slots.TrySend(true)) {
    r.Message = "busy";
    return reply(cs, r);
  }
  auto [reqCtx, cancelReq] = base::WithCancel(cs.ctx);
  {
    std::lock_guard lk(cs.sessionsMu);
    cs.sessions[msg.SessionID] = cancelReq;
  }
  sessionTasks.Go("session", [this, msg, reqCtx = reqCtx, cancelReq = cancelReq, csp = cs.shared_from_this()] {
    handleRequest(msg, agentCtx, reqCtx, csp->conn);
    cancelReq();
    std::lock_guard lk(csp->sessionsMu);
    csp->sessions.erase(msg.SessionID);
  });
  return Ok();
}

void agent::codeRequestTask(std::shared_ptr<connState> cs) {
  for (;;) {
    auto flag = opts.CodeRequests->Recv(cs->ctx);
    if (!flag) return;
    Control m;
    m.Type = *flag ? ct::kCodeRequest.name : ct::kCodeRevoke.name;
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
