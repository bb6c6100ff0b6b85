#include "agent/client/session.hpp"

#include <algorithm>
#include <thread>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/json.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::client {

using base::Fail;
using base::Ok;
using base::Status;
using protocol::Msg;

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

session::session(std::shared_ptr<agent> owner, ConnPtr sock, protocol::Control request)
    : a(std::move(owner)), ws(std::move(sock)), req(std::move(request)) {}

void session::run(const base::Ctx& parent) {
  std::tie(ctx, cancel) = base::WithCancel(parent);
  auto& desk = a->opts.Desktop;
  auto& ui = a->opts.UI;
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

  Msg hello;
  hello.T = "hello";
  {
    std::lock_guard lk(monMu);
    hello.Monitors = monitors;
  }
  hello.Hostname = a->opts.Hostname;
  hello.User = desk ? desk->UserName() : std::string();
  hello.Mode = a->opts.Mode;
  hello.Version = a->opts.Version;
  hello.Caps = {
      {"files", true},
      {"clipboard", true},
      {"webrtc", true},
      {"cad", a->hostMode()},
      {"dragExport", dynamic_cast<platform::FileDragExporter*>(desk.get()) != nullptr},
      {"h264", videoOK()},
      {"record", ui != nullptr},
  };
  (void)sendJSON(hello);

  base::WaitGroup loops;
  auto self = shared_from_this();
  for (auto loop : {&session::captureLoop, &session::clipboardLoop, &session::lockScreenLoop}) {
    loops.Add();
    base::Go([self, loop, &loops] {
      (self.get()->*loop)();
      loops.Done();
    });
  }

  // The socket's read must outlive the session context: cancelling a read
  // drops the connection, so the end of the context closes it properly.
  auto readCtx = base::Background(ctx->clock());
  auto closeOnEnd = ctx->OnDone([self] {
    base::Go([self] { (void)self->ws->Close(1000, "session ended"); });
  });
  for (;;) {
    auto m = ws->Read(readCtx);
    if (!m) break;
    // Once the session is ending nothing the viewer sends is acted on.
    if (ctx->Done()) break;
    handle(m->type == ws::MessageType::kText, m->data);
  }

  if (display) display->EndSessionDisplay(req.SessionID);
  cancel();
  releaseInput();
  {
    std::lock_guard lk(pcMu);
    if (pc) pc->Close();
  }
  if (ui) ui->SessionEnded(req.SessionID);
  (void)ws->Close(1000, "session ended");
  loops.Wait();
}

void session::disconnect() {
  Msg bye;
  bye.T = "bye";
  bye.Text = "Vom Kunden getrennt";
  auto [wctx, stop] = base::WithTimeout(ctx, base::seconds(1));
  (void)ws->Write(wctx, ws::MessageType::kText, protocol::EncodeMsg(bye));
  stop();
  cancel();
}

Status session::sendWS(bool text, std::string_view data) {
  return ws->Write(ctx, text ? ws::MessageType::kText : ws::MessageType::kBinary, data);
}

Status session::send(bool text, std::string_view data) {
  auto ch = dc.load();
  if (!ch || !ch->IsOpen()) return sendWS(text, data);
  while (ch->BufferedAmount() > kMaxBufferedAmount) {
    if (auto st = base::Sleep(ctx, kBufferPoll); !st) return st;
    // A channel that closed or was replaced meanwhile never drains: the
    // message goes the way a new one would.
    if (dc.load() != ch || !ch->IsOpen()) return send(text, data);
  }
  return ch->Send(text, data);
}

Status session::sendJSON(const Msg& m) { return send(true, protocol::EncodeMsg(m)); }
Status session::sendJSONWS(const Msg& m) { return sendWS(true, protocol::EncodeMsg(m)); }

Status session::info(const std::string& text) {
  Msg m;
  m.T = "info";
  m.Text = text;
  return sendJSON(m);
}

void session::handleOffer(const std::string& sdp) {
  std::vector<rtc::IceServer> servers;
  for (const auto& s : req.ICE) servers.push_back({s.URLs, s.Username, s.Credential});
  auto made = currentFactory()(servers);
  if (!made) {
    a->log->Printf("webrtc: %v", made.error());
    return;
  }
  auto conn = *made;
  {
    std::unique_lock lk(pcMu);
    if (pc || ctx->Done()) {
      lk.unlock();
      conn->Close();
      return;
    }
    pc = conn;
  }
  std::weak_ptr<session> weak = weak_from_this();
  conn->OnLocalCandidate([weak](std::optional<rtc::Candidate> c) {
    auto s = weak.lock();
    if (!s || !c) return;
    Msg m;
    m.T = "rtc-ice";
    m.Candidate = {
        {"candidate", rawString(c->candidate)},
        {"sdpMid", rawOptional(c->sdpMid)},
        {"sdpMLineIndex", rawOptional(c->sdpMLineIndex)},
        {"usernameFragment", rawOptional(c->usernameFragment)},
    };
    {
      std::lock_guard lk(s->localMu);
      if (!s->answerSent) {
        s->heldICE.push_back(std::move(m));
        return;
      }
    }
    (void)s->sendJSONWS(m);
  });
  conn->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> ch) {
    if (auto s = weak.lock()) s->onDataChannel(ch);
  });
  conn->OnStateChange([weak](rtc::PeerState st) {
    auto s = weak.lock();
    if (!s) return;
    if (st == rtc::PeerState::kFailed || st == rtc::PeerState::kClosed) {
      s->dc.store(nullptr);
      s->reset = true;
    }
  });
  if (auto st = conn->SetRemoteOffer(sdp); !st) {
    a->log->Printf("webrtc remote description: %v", st.error());
    return;
  }
  std::vector<rtc::Candidate> early;
  {
    std::lock_guard lk(pcMu);
    early.swap(pendingICE);
    remoteSet = true;
  }
  for (const auto& c : early) (void)conn->AddCandidate(c);
  auto answer = conn->CreateAnswer();
  if (!answer) return;
  Msg m;
  m.T = "rtc-answer";
  m.SDP = *answer;
  (void)sendJSONWS(m);
  std::vector<Msg> held;
  {
    std::lock_guard lk(localMu);
    answerSent = true;
    held.swap(heldICE);
  }
  for (const auto& c : held) (void)sendJSONWS(c);
}

void session::onDataChannel(const std::shared_ptr<rtc::DataChannel>& ch) {
  if (ch->Label() != "ql") {
    ch->Close();
    return;
  }
  std::weak_ptr<session> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> weakCh = ch;
  ch->OnMessage([weak](bool text, std::string data) {
    auto s = weak.lock();
    if (!s) return;
    s->channelHeard = s->ctx->clock()->Mono();
    s->handle(text, data);
  });
  ch->OnClose([weak, raw = ch.get()] {
    if (auto s = weak.lock()) s->clearChannel(raw);
  });
  ch->OnOpen([weak, weakCh] {
    auto s = weak.lock();
    auto c = weakCh.lock();
    if (!s || !c) return;
    s->channelHeard = s->ctx->clock()->Mono();
    s->dc.store(c);
    s->reset = true;
    Msg m;
    m.T = "rtc-active";
    (void)s->sendJSONWS(m);
  });
}

void session::clearChannel(const rtc::DataChannel* ch) {
  auto cur = dc.load();
  while (cur && cur.get() == ch) {
    if (dc.compare_exchange_weak(cur, nullptr)) break;
  }
  reset = true;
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
  (void)conn->AddCandidate(c);
}

}  // namespace quillowmar::client
