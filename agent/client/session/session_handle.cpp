// Dispatch of the session's incoming messages: one row per message type,
// and the technician's keyboard and mouse.
#include <unordered_map>

#include "agent/client/session/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/format.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

using protocol::Msg;
namespace mt = protocol::msg;

namespace {

using handler = void (session::*)(const Msg&);

// The code points of UTF-8 text; a byte that begins no valid sequence
// becomes U+FFFD.
std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
    char32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = n < 4 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb >> 6) == 2;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    ok = ok && c >= kMin[n] && c <= 0x10FFFF && !(c >= 0xD800 && c < 0xE000);
    out.push_back(ok ? c : 0xFFFD);
    i += ok ? n + 1 : 1;
  }
  return out;
}

}  // namespace

void session::handle(bool text, std::string_view data) {
  // Every handler runs on the session's own task; those whose work takes
  // long start a task of their own.
  static const std::unordered_map<std::string_view, handler> kHandlers = {
      {mt::kKey, &session::onKey},
      {mt::kMouseButton, &session::onMouseButton},
      {mt::kMouseMove, &session::onMouseMove},
      {mt::kWheel, &session::onWheel},
      {mt::kSecureAttention, &session::onSecureAttention},
      {mt::kType, &session::onType},
      {mt::kPing, &session::onPing},
      {mt::kFrameAck, &session::handleFrameAck},
      {mt::kQuality, &session::handleQuality},
      {mt::kCodec, &session::handleCodec},
      {mt::kDisplay, &session::handleDisplay},
      {mt::kDecode, &session::handleDecode},
      {mt::kMonitor, &session::handleMonitor},
      {mt::kClip, &session::handleClip},
      {mt::kFilePut, &session::handleFileMessage},
      {mt::kFileAck, &session::handleFileMessage},
      {mt::kFileEnd, &session::handleFileMessage},
      {mt::kFileCancel, &session::handleFileMessage},
      {mt::kDragRequest, &session::handleFileMessage},
      {mt::kList, &session::handleFileTask},
      {mt::kFileGet, &session::handleFileTask},
      {mt::kRecordAsk, &session::handleRecording},
      {mt::kRecordStop, &session::handleRecording},
      {mt::kICE, &session::onCandidate},
      {mt::kOffer, &session::onOffer},
      {mt::kBye, &session::onBye},
  };
  if (!text) {
    if (!data.empty() && static_cast<uint8_t>(data[0]) == 3) handleChunk(data);
    return;
  }
  auto m = protocol::DecodeMsg(data);
  if (!m) return;
  if (m->T.empty() || m->T.size() > protocol::kMaxMsgType) return;
  if (auto it = kHandlers.find(m->T); it != kHandlers.end()) (this->*(it->second))(*m);
}

void session::onKey(const Msg& m) {
  if (auto scan = input::Lookup(m.Code)) input.key(*scan, m.D);
}

void session::onMouseButton(const Msg& m) {
  if (input::Button(m.B)) input.mouseButton(static_cast<int>(m.B), m.D);
}

void session::onMouseMove(const Msg& m) {
  protocol::Monitor mon;
  int64_t index;
  {
    std::lock_guard lk(monMu);
    index = monitor;
    if (index >= 0 && index < static_cast<int64_t>(monitors.size())) mon = monitors[static_cast<size_t>(index)];
  }
  auto [px, py] = input::Point(mon.Width, mon.Height, m.X, m.Y);
  if (env.desktop) (void)env.desktop->MouseMove(static_cast<int>(index), px, py);
}

void session::onWheel(const Msg& m) {
  auto [dx, dy] = input::Wheel(m.DX, m.DY);
  if (env.desktop) (void)env.desktop->MouseWheel(dx, dy);
}

void session::onSecureAttention(const Msg&) {
  base::Status st = env.desktop ? env.desktop->SecureAttention() : base::Fail(base::ErrNotSupported());
  if (st) return;
  // Outside host mode the sequence is never possible; a host whose system
  // cannot send it says so, instead of pointing to the mode it runs in.
  if (!env.hostMode()) {
    notice("Strg+Alt+Entf ist nur im Host-Modus verfügbar.");
  } else if (base::Is(st.error(), base::ErrorKind::kNotSupported)) {
    notice("Strg+Alt+Entf lässt sich auf diesem Betriebssystem nicht aus der Ferne auslösen.");
  } else {
    notice(base::Format("Strg+Alt+Entf ist fehlgeschlagen: %v", st.error()));
  }
}

// Text typed as characters, on a desktop that can; the characters it could
// not type go back to the viewer, each once.
void session::onType(const Msg& m) {
  auto* typer = dynamic_cast<platform::TextTyper*>(env.desktop.get());
  if (typer == nullptr || m.Text.empty()) return;
  std::u32string text = runes(m.Text);
  if (text.size() > kMaxTypedText) {
    notice(base::Format("Der Text ist zu lang zum Tippen (höchstens %d Zeichen).", static_cast<int>(kMaxTypedText)));
    return;
  }
  auto missed = input.typeText(*typer, text);
  if (!missed) {
    notice(missed.error().What());
    return;
  }
  if (missed->empty()) return;
  Msg miss;
  miss.T = mt::kTypeMiss.name;
  miss.ID = m.ID;
  std::u32string seen;
  for (char32_t c : *missed) {
    if (seen.find(c) != std::u32string::npos) continue;
    seen.push_back(c);
    base::AppendRune(miss.Text, c);
  }
  reply(miss);
}

// The viewer's round-trip probe, answered on the channel it would use for
// any other message.
void session::onPing(const Msg& m) {
  Msg pong;
  pong.T = mt::kPong.name;
  pong.Seq = m.Seq;
  reply(pong);
}

void session::onCandidate(const Msg& m) { addCandidate(m.Candidate); }

void session::onBye(const Msg&) { cancel(); }

// Recording consent: the viewer records only after the user agreed; the
// agent asks, answers and logs. File transfer is in files.cpp.
void session::handleRecording(const Msg& m) {
  if (m.T == mt::kRecordStop.name) {
    env.log->Printf("session %s: recording by %s ended", base::PeerText(req.SessionID), base::PeerText(req.Technician));
    return;
  }
  askRecording();
}

void session::askRecording() {
  bool open = false;
  if (!recordAsking.compare_exchange_strong(open, true)) return;  // one open question per session
  auto started = tasks.TryGo("rec-ask", [this] {
    bool agreed = false;
    if (auto ui = env.ui) {
      std::function<bool(base::Duration)> question = [&](base::Duration left) {
        return ui->AskRecording(req.Technician, left, ctx);  // closed when the session ends
      };
      if (env.ask) {
        agreed = env.ask(ctx, question);
      } else {
        auto [qctx, stop] = base::WithTimeout(ctx, kRecordingAskLimit);
        if (!qctx->Done()) agreed = question(qctx->Remaining().value_or(base::Duration::zero()));
        stop();
      }
    }
    Msg answer;
    answer.T = mt::kRecordReply.name;
    answer.D = agreed;
    if (!agreed) answer.Text = kRecordingRefused;
    env.log->Printf("session %s: recording by %s agreed=%v", base::PeerText(req.SessionID), base::PeerText(req.Technician), agreed);
    // The question is closed before its answer goes out: an ask that
    // follows the answer is a new question.
    recordAsking = false;
    reply(answer);
  });
  if (!started) {
    // No task for the question: refused at once, as without an interface.
    env.log->Printf("session %s: recording question: %v", base::PeerText(req.SessionID), started.error());
    Msg answer;
    answer.T = mt::kRecordReply.name;
    answer.Text = kRecordingRefused;
    recordAsking = false;
    reply(answer);
  }
}

}  // namespace quillowmar::client
