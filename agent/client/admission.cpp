// Session admission: slots, the consent question, the reply and the dial of
// the session socket.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "agent/client/agent.hpp"
#include "agent/client/session/session.hpp"
#include "agent/internal/platform/ui.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/scope.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

namespace {

std::string queryEscape(const std::string& v) {
  boost::urls::encoding_opts eo;
  eo.space_as_plus = true;
  return boost::urls::encode(v, boost::urls::unreserved_chars, eo);
}

// A consent "no" closer than this to the limit counts as no answer.
constexpr base::Duration kAnswerSlack = base::milliseconds(500);

}  // namespace

void agent::handleRequest(protocol::Control req, base::Ctx aCtx, base::Ctx reqCtx, ConnPtr conn) {
  // The caller took a slot for this request; it goes back exactly once.
  bool slot = true;
  auto giveBack = [&] {
    if (slot) {
      (void)slots.TryRecv();
      slot = false;
    }
  };
  auto returnSlot = base::Defer(giveBack);
  protocol::Control r;
  r.Type = protocol::ctl::kSessionReply.name;
  r.SessionID = req.SessionID;
  bool unanswered = false;
  r.Accept = req.Consent ? askConsent(reqCtx, req.Technician, &unanswered) : true;
  // A question nobody answered is no refusal: the technician is told so.
  if (!r.Accept && unanswered) r.Message = kConsentUnanswered;
  if (reqCtx->Done()) return;
  // The reply is written without the request's context: a "cancel" that
  // arrives now must not abandon a reply half on the wire (which would end
  // the control connection). The agent's end or the connection's still
  // stop the write.
  if (auto st = conn->Write(aCtx, ws::MessageType::kText, protocol::EncodeControl(r)); !st) {
    log->Printf("send session reply: %v", st.error());
    return;
  }
  if (!r.Accept) return;
  auto url = winsvc::WSURL(opts.Server, "/ws/agent/session?sid=" + queryEscape(req.SessionID));
  if (!url) {
    log->Printf("session URL: %v", url.error());
    return;
  }
  std::unique_ptr<ws::Conn> sconn;
  {
    auto [dialCtx, cancel] = base::WithTimeout(reqCtx, kDialTimeout);
    ws::DialOptions dopts;
    dopts.timeout = kDialTimeout;
    if (opts.IdleTimeout > base::Duration::zero()) dopts.idle_timeout = opts.IdleTimeout;
    if (opts.WriteStall > base::Duration::zero()) dopts.write_stall = opts.WriteStall;
    dopts.headers.push_back({"Authorization", "Bearer " + req.SessionKey});
    auto dialed = ws::Dial(dialCtx, *url, dopts);
    cancel();
    if (!dialed) {
      log->Printf("session dial: %v", dialed.error());
      return;
    }
    sconn = std::move(*dialed);
  }
  sconn->SetReadLimit(kReadLimit);
  auto s = std::make_shared<session>(env(), ConnPtr(std::move(sconn)), std::move(req));
  // The slot is free again as soon as the session's loops have ended; the
  // socket's closing handshake does not hold it.
  s->run(aCtx, giveBack);
}

bool agent::ask(const base::Ctx& ctx, const std::function<bool(base::Duration)>& question, bool* unanswered) {
  if (!opts.UI) return false;
  auto [qctx, cancel] = base::WithTimeout(ctx, opts.ConsentTimeout);
  // The interface closes its question when the time is up, a moment before
  // the limit's own timer may fire: a "no" that late is taken as none.
  auto timeUp = [&, q = qctx] {
    return !ctx->Done() && (q->Done() || q->Remaining().value_or(base::Duration::zero()) < kAnswerSlack);
  };
  auto token = consent.Send(qctx, true);
  if (!token) {
    if (unanswered) *unanswered = timeUp();
    cancel();
    return false;
  }
  bool answer = false;
  if (!qctx->Done()) answer = question(qctx->Remaining().value_or(base::Duration::zero()));
  if (unanswered) *unanswered = !answer && timeUp();
  (void)consent.TryRecv();
  cancel();
  return answer;
}

bool agent::askConsent(const base::Ctx& ctx, const std::string& technician, bool* unanswered) {
  return ask(ctx, [&](base::Duration left) { return opts.UI->AskConsent(technician, left); }, unanswered);
}

}  // namespace quillowmar::client
