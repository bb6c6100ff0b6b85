#include "agent/client/session/session.hpp"

#include <algorithm>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/json.hpp"
#include "internal/base/scope.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

using base::Status;
using protocol::Msg;
namespace mt = protocol::msg;

namespace {

std::mutex factoryMu;
PeerFactory& factory() {
  static PeerFactory f = [](const std::vector<rtc::IceServer>& servers) { return rtc::NewPeerConnection(servers); };
  return f;
}

PeerFactory currentFactory() {
  std::lock_guard lk(factoryMu);
  return factory();
}

protocol::RawJson rawString(const std::string& s) { return base::json::ToRaw(s); }
template <class T>
protocol::RawJson rawOptional(const std::optional<T>& v) {
  return v ? base::json::ToRaw(*v) : protocol::RawJson{"null"};
}

}  // namespace

void SetPeerFactory(PeerFactory f) {
  std::lock_guard lk(factoryMu);
  factory() = std::move(f);
}

namespace {

sessionEnv withDefaults(sessionEnv e) {
  if (!e.log) e.log = base::Logger::Discard();
  if (!e.clock) e.clock = base::Clock::Real();
  if (!e.shared) e.shared = std::make_shared<sessionShared>();
  return e;
}

}  // namespace

session::session(sessionEnv e, std::shared_ptr<ws::Conn> sock, protocol::Control request)
    : env(withDefaults(std::move(e))),
      req(std::move(request)),
      guard(env.tempDir.value_or(videoGuard::Dir()), env.version),
      chan(std::move(sock), env.clock),
      input(env.desktop, env.shared) {
  // Uploads go where the desktop says, with the rights of the logged-in user.
  if (auto desk = env.desktop) {
    recv.Exec = [desk](const files::Receiver::Work& work) { return desk->RunAsUser(work); };
    recv.Dir = [desk] { return desk->IncomingDir(); };
    recv.ClipDir = [desk] { return desk->ClipboardDir(); };
  }
  recv.MaxSize = req.MaxFile;
}

session::~session() {
  // run waits for everything it started; a session that never ran has
  // nothing running.
  tasks.Wait();
  loops.Wait();
}

void session::run(const base::Ctx& parent, std::function<void()> loopsEnded) {
  std::tie(ctx, cancel) = base::WithCancel(parent);
  auto& desk = env.desktop;
  auto& ui = env.ui;
  if (desk) {
    if (auto mons = desk->Monitors()) {
      std::lock_guard lk(monMu);
      monitors = std::move(*mons);
    }
  }
  if (ui) {
    std::weak_ptr<session> weak = weak_from_this();
    ui->SessionStarted(req.SessionID, req.Technician, [weak] {
      if (auto s = weak.lock()) s->disconnect();
    });
  }
  auto* display = dynamic_cast<platform::DisplayCapturer*>(desk.get());
  if (display) display->SetSessionDisplay(req.SessionID, platform::DisplayOptions{});
  if (desk) ignoreClip = desk->ClipboardSequence();

  greet();
  startTasks();

  // Every message and event is handled here, one at a time, until the
  // socket's reader stops or the session's context ends; nothing queued
  // after that is acted on.
  for (;;) {
    auto v = inbox.Pop(ctx);
    if (!v || v->k == inbound::kind::kSocketEnd) break;
    dispatchInbound(*v);
    streamWake.Wake();
  }

  if (display) display->EndSessionDisplay(req.SessionID);
  cancel();
  downloadTasks.Close();
  listTasks.Close();
  input.releaseInput();
  recv.CancelAll();
  {
    std::lock_guard lk(pcMu);
    if (pc) pc->Close();
    negotiating = true;  // no offer after the end
  }
  if (ui) ui->SessionEnded(req.SessionID);
  loops.Wait();
  if (loopsEnded) loopsEnded();
  (void)chan.socket()->Close(1000, "session ended");  // the end either way
  tasks.Wait();
}

// greet sends the hello (monitors, host, user, capabilities) and, for what
// its fixed capabilities cannot say, the features.
void session::greet() {
  auto& desk = env.desktop;
  Msg hello;
  hello.T = mt::kHello.name;
  {
    std::lock_guard lk(monMu);
    hello.Monitors = monitors;
  }
  hello.Hostname = env.hostname;
  hello.User = desk ? desk->UserName() : std::string();
  hello.Mode = env.mode;
  hello.Version = env.version;
  hello.Caps = {
      {"files", true},
      {"clipboard", true},
      {"webrtc", true},
      {"cad", env.hostMode()},
      {"dragExport", dynamic_cast<platform::FileDragExporter*>(desk.get()) != nullptr},
      {"h264", videoOK()},
      {"record", env.ui != nullptr},
  };
  reply(hello);
  // What the hello's fixed capabilities cannot say follows in a message of
  // its own, which a viewer that does not know it ignores.
  if (dynamic_cast<platform::TextTyper*>(desk.get()) != nullptr) {
    Msg features;
    features.T = mt::kFeatures.name;
    features.Caps = {{"type", true}};
    reply(features);
  }
}

// startTasks starts the session's loops and its socket's reader.
void session::startTasks() {
  auto& desk = env.desktop;
  // A session that cannot start one of its tasks ends at once, saying why.
  Status started = loops.TryGo("screen", [this] { captureLoop(); });
  if (started) started = loops.TryGo("clipboard", [this] { clipboardLoop(); });
  if (started) started = loops.TryGo("lockscreen", [this] { lockScreenLoop(); });
  if (started) started = tasks.TryGo("session-read", [this] { readSocket(); });
  if (!started) {
    env.log->Printf("session %s: %v", base::PeerText(req.SessionID), started.error());
    cancel();
  }
  // Uploads an earlier end cut short left their temporary files behind;
  // they go now, beside the session's work. Without a task they wait for
  // the next session.
  if (started && desk) {
    auto swept = tasks.TryGo("leftovers", [this] {
      auto removed = recv.RemoveLeftovers();
      if (!removed) {
        env.log->Printf("files: leftovers of cut uploads: %v", removed.error());
      } else if (*removed > 0) {
        env.log->Printf("files: removed %d leftovers of cut uploads", *removed);
      }
    });
    if (!swept) env.log->Printf("files: leftovers of cut uploads: %v", swept.error());
  }
}

void session::readSocket() {
  // The read must outlive the session's context: cancelling a read drops
  // the connection, while the session's end closes it properly.
  auto readCtx = base::Background(ctx->clock());
  for (;;) {
    auto m = chan.socket()->Read(readCtx);
    if (!m) {
      // Why the viewer's side went away (closed, silent, not reading); the
      // session's own end is no news.
      if (!ctx->Done()) env.log->Printf("session %s: socket: %v", base::PeerText(req.SessionID), m.error());
      break;
    }
    if (takeFrameAck(m->type == ws::MessageType::kText, m->data)) continue;
    inbound v;
    v.text = m->type == ws::MessageType::kText;
    v.data = std::move(m->data);
    if (!inbox.Push(ctx, std::move(v))) return;
  }
  inbound end;
  end.k = inbound::kind::kSocketEnd;
  (void)inbox.TryPush(std::move(end));
}

void session::queue(inbound v) {
  if (inbox.TryPush(std::move(v))) return;
  if (!inboxFullLogged.exchange(true)) env.log->Printf("webrtc: session %s is behind; data channel messages dropped", base::PeerText(req.SessionID));
}

void session::dispatchInbound(inbound& v) {
  using k = inbound::kind;
  switch (v.k) {
    case k::kMessage:
      handle(v.text, v.data);
      return;
    case k::kCandidate:
      onLocalCandidate(v.peer, v.candidate);
      return;
    case k::kChannel:
      onDataChannel(v.peer, v.ch);
      return;
    case k::kChannelOpen: {
      if (!currentPeer(v.peer) || !v.ch->IsOpen()) return;
      chan.Use(v.ch);
      reset = true;
      Msg m;
      m.T = mt::kActive.name;
      (void)sendJSONWS(m);  // on failure (logged) the viewer keeps using the WebSocket, which works
      return;
    }
    case k::kChannelClosed:
      chan.Drop(v.ch.get());
      reset = true;
      return;
    case k::kPeerFailed:
      if (!currentPeer(v.peer)) return;
      env.log->Printf("webrtc: peer connection failed; using the WebSocket");
      dropPeer(v.peer);
      return;
    case k::kSocketEnd:
      return;
  }
}

void session::disconnect() {
  Msg bye;
  bye.T = mt::kBye.name;
  bye.Text = "Vom Kunden getrennt";
  auto [wctx, stop] = base::WithTimeout(ctx, base::seconds(1));
  // The session ends either way; the farewell is a courtesy.
  (void)chan.sendWS(wctx, true, protocol::EncodeMsg(bye));
  stop();
  cancel();
}

Status session::sendWS(bool text, std::string_view data) { return noteSend(chan.sendWS(ctx, text, data)); }
Status session::send(bool text, std::string_view data) { return noteSend(chan.send(ctx, text, data)); }
Status session::sendJSON(const Msg& m) { return send(true, protocol::EncodeMsg(m)); }
Status session::sendJSONWS(const Msg& m) { return sendWS(true, protocol::EncodeMsg(m)); }

void session::reply(const Msg& m) {
  // A reply that cannot go out leaves nothing to undo here: the failure is
  // logged (noteSend), the viewer lacks one answer, and a broken socket ends
  // the session by itself.
  (void)sendJSON(m);  // logged by noteSend; nothing to undo (see above)
}

void session::notice(const std::string& text) {
  Msg m;
  m.T = mt::kInfo.name;
  m.Text = text;
  reply(m);
}

Status session::noteSend(Status st) {
  if (!st && !ctx->Done() && !sendFailLogged.exchange(true)) {
    env.log->Printf("session %s: send failed: %v", base::PeerText(req.SessionID), st.error());
  }
  return st;
}

Status session::info(const std::string& text) {
  Msg m;
  m.T = mt::kInfo.name;
  m.Text = text;
  return sendJSON(m);
}

// onOffer refuses every offer while one is answered or a connection stands,
// before anything is built, so a flood of offers costs nothing.
void session::onOffer(const Msg& m) {
  {
    std::lock_guard lk(pcMu);
    if (negotiating || ctx->Done()) return;
    negotiating = true;
    ++pcGen;
  }
  if (auto st = tasks.TryGo("rtc-offer", [this, sdp = m.SDP] { handleOffer(sdp); }); !st) {
    env.log->Printf("webrtc: %v", st.error());
    std::lock_guard lk(pcMu);
    negotiating = false;  // a later offer may try again
  }
}

bool session::currentPeer(uint64_t peer) {
  std::lock_guard lk(pcMu);
  return pc && pcGen == peer;
}

void session::handleOffer(const std::string& sdp) {
  uint64_t gen;
  {
    std::lock_guard lk(pcMu);
    gen = pcGen;
  }
  auto giveUp = [&] {
    std::lock_guard lk(pcMu);
    if (pcGen == gen && !pc) negotiating = false;
  };
  std::vector<rtc::IceServer> servers;
  for (const auto& s : req.ICE) servers.push_back({s.URLs, s.Username, s.Credential});
  auto made = currentFactory()(servers);
  if (!made) {
    env.log->Printf("webrtc: %v", made.error());
    giveUp();
    return;
  }
  auto conn = *made;
  {
    std::unique_lock lk(pcMu);
    if (ctx->Done() || pcGen != gen) {
      lk.unlock();
      conn->Close();
      return;
    }
    pc = conn;
    remoteSet = false;
  }
  {
    std::lock_guard lk(localMu);
    answerSent = false;
    heldICE.clear();
  }
  watchPeer(*conn, gen);
  if (auto st = conn->SetRemoteOffer(sdp); !st) {
    env.log->Printf("webrtc remote description: %v", st.error());
    return;
  }
  std::vector<rtc::Candidate> early;
  {
    std::lock_guard lk(pcMu);
    if (pc != conn) return;
    early.swap(pendingICE);
    remoteSet = true;
  }
  for (const auto& c : early) {
    if (auto st = conn->AddCandidate(c); !st) env.log->Printf("webrtc candidate: %v", st.error());
  }
  sendAnswer(*conn);
}

// watchPeer queues the peer connection's events (the stack calls these on
// its own threads: they only queue) for run's task, marked with the peer's
// generation.
void session::watchPeer(rtc::PeerConnection& conn, uint64_t gen) {
  std::weak_ptr<session> weak = weak_from_this();
  conn.OnLocalCandidate([weak, gen](std::optional<rtc::Candidate> c) {
    auto s = weak.lock();
    if (!s || !c) return;
    inbound v;
    v.k = inbound::kind::kCandidate;
    v.peer = gen;
    v.candidate = std::move(*c);
    s->queue(std::move(v));
  });
  conn.OnDataChannel([weak, gen](std::shared_ptr<rtc::DataChannel> ch) {
    auto s = weak.lock();
    if (!s) {
      ch->Close();
      return;
    }
    inbound v;
    v.k = inbound::kind::kChannel;
    v.peer = gen;
    v.ch = std::move(ch);
    s->queue(std::move(v));
  });
  conn.OnStateChange([weak, gen](rtc::PeerState st) {
    auto s = weak.lock();
    if (!s || (st != rtc::PeerState::kFailed && st != rtc::PeerState::kClosed)) return;
    inbound v;
    v.k = inbound::kind::kPeerFailed;
    v.peer = gen;
    s->queue(std::move(v));
  });
}

// sendAnswer sends the answer to the offer, then the local candidates that
// waited for it.
void session::sendAnswer(rtc::PeerConnection& conn) {
  auto answer = conn.CreateAnswer();
  if (!answer) {
    env.log->Printf("webrtc answer: %v", answer.error());
    return;
  }
  Msg m;
  m.T = mt::kAnswer.name;
  m.SDP = *answer;
  if (auto st = sendJSONWS(m); !st) {
    env.log->Printf("webrtc answer: send: %v", st.error());
    return;
  }
  std::vector<Msg> held;
  {
    std::lock_guard lk(localMu);
    answerSent = true;
    held.swap(heldICE);
  }
  // A candidate lost with a failing socket leaves the others (the socket's
  // failure is logged and ends the session).
  for (const auto& c : held) (void)sendJSONWS(c);
}

void session::onLocalCandidate(uint64_t peer, const rtc::Candidate& c) {
  if (!currentPeer(peer)) return;
  Msg m;
  m.T = mt::kICE.name;
  m.Candidate = {
      {"candidate", rawString(c.candidate)},
      {"sdpMid", rawOptional(c.sdpMid)},
      {"sdpMLineIndex", rawOptional(c.sdpMLineIndex)},
      {"usernameFragment", rawOptional(c.usernameFragment)},
  };
  {
    std::lock_guard lk(localMu);
    if (!answerSent) {
      heldICE.push_back(std::move(m));
      return;
    }
  }
  (void)sendJSONWS(m);  // a lost candidate leaves the others; the socket's failure is logged and ends the session
}

void session::onDataChannel(uint64_t peer, const std::shared_ptr<rtc::DataChannel>& ch) {
  if (ch->Label() != "ql" || !currentPeer(peer)) {
    ch->Close();
    return;
  }
  std::weak_ptr<session> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> weakCh = ch;
  ch->OnMessage([weak](bool text, std::string data) {
    auto s = weak.lock();
    if (!s) return;
    s->chan.Heard();
    if (s->takeFrameAck(text, data)) return;
    inbound v;
    v.text = text;
    v.data = std::move(data);
    s->queue(std::move(v));
  });
  auto event = [weak, weakCh, peer](inbound::kind k) {
    auto s = weak.lock();
    auto c = weakCh.lock();
    if (!s || !c) return;
    inbound v;
    v.k = k;
    v.peer = peer;
    v.ch = std::move(c);
    s->queue(std::move(v));
  };
  ch->OnClose([event] { event(inbound::kind::kChannelClosed); });
  ch->OnOpen([event] { event(inbound::kind::kChannelOpen); });
}

void session::dropPeer(uint64_t peer) {
  std::shared_ptr<rtc::PeerConnection> conn;
  {
    std::lock_guard lk(pcMu);
    if (!pc || (peer != 0 && peer != pcGen)) return;
    conn = std::move(pc);
    pc = nullptr;
    remoteSet = false;
    pendingICE.clear();
    negotiating = ctx->Done();
    ++pcGen;  // what the old connection still reports is stale
  }
  chan.Drop(nullptr);
  reset = true;
  conn->Close();
}

void session::addCandidate(const std::map<std::string, protocol::RawJson>& candidate) {
  if (candidate.empty()) return;
  rtc::Candidate c;
  // Keys match like those of every record: exactly, or else without regard
  // to letter case.
  auto field = [&](std::string_view k) -> std::string_view {
    auto it = candidate.find(std::string(k));
    if (it == candidate.end()) {
      it = std::find_if(candidate.begin(), candidate.end(),
                        [&](const auto& e) { return base::json::EqualFold(e.first, k); });
    }
    return it == candidate.end() ? std::string_view("null") : std::string_view(it->second.text);
  };
  auto line = base::json::Decode<std::string>(field("candidate"));
  auto mid = base::json::Decode<std::optional<std::string>>(field("sdpMid"));
  auto index = base::json::Decode<std::optional<int>>(field("sdpMLineIndex"));
  auto ufrag = base::json::Decode<std::optional<std::string>>(field("usernameFragment"));
  if (!line || !mid || !index || !ufrag) return;
  c.candidate = *line;
  c.sdpMid = *mid;
  c.sdpMLineIndex = *index;
  c.usernameFragment = *ufrag;
  std::shared_ptr<rtc::PeerConnection> conn;
  {
    std::lock_guard lk(pcMu);
    if (!pc || !remoteSet) {
      if (pendingICE.size() < kMaxPendingICE) pendingICE.push_back(std::move(c));
      return;
    }
    conn = pc;
  }
  if (auto st = conn->AddCandidate(c); !st) env.log->Printf("webrtc candidate: %v", st.error());
}

}  // namespace quillowmar::client
