// Dispatch of the session's incoming messages, and the technician's
// keyboard and mouse with the agent-wide counts.
#include "agent/client/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::client {

using protocol::Msg;

// A message that cannot be used is dropped without a reply and leaves the session running: a
// binary one whose first byte is not 3, text that does not decode, or a type that is empty or
// longer than kMaxMsgType.
void session::handle(bool text, std::string_view data) {
  if (!text) {
    if (!data.empty() && static_cast<uint8_t>(data[0]) == 3) handleChunk(data);
    return;
  }
  auto m = protocol::DecodeMsg(data);
  if (!m) return;
  if (m->T.empty() || m->T.size() > kMaxMsgType) return;
  dispatch(*m);
}

void session::dispatch(const Msg& m) {
  const std::string& t = m.T;
  auto& desk = a->opts.Desktop;
  if (t == "k") {
    if (auto scan = input::Lookup(m.Code)) key(*scan, m.D);
  } else if (t == "mb") {
    if (input::Button(m.B)) mouseButton(static_cast<int>(m.B), m.D);
  } else if (t == "mm") {
    protocol::Monitor mon;
    int64_t index;
    {
      // index and the monitor's size are copied under one lock, so they belong together, and the
      // desktop is called after monMu has been let go.
      std::lock_guard lk(monMu);
      index = monitor;
      if (index >= 0 && index < static_cast<int64_t>(monitors.size())) mon = monitors[static_cast<size_t>(index)];
    }
    auto [px, py] = input::Point(mon.Width, mon.Height, m.X, m.Y);
    if (desk) (void)desk->MouseMove(static_cast<int>(index), px, py);
  } else if (t == "wh") {
    auto [dx, dy] = input::Wheel(m.DX, m.DY);
    if (desk) (void)desk->MouseWheel(dx, dy);
  } else if (t == "cad") {
    if (!desk || !desk->SecureAttention()) (void)info("Strg+Alt+Entf ist nur im Host-Modus verfügbar.");
  } else if (t == "fa") {
    handleFrameAck(m);
  } else if (t == "quality") {
    handleQuality(m);
  } else if (t == "codec") {
    handleCodec(m);
  } else if (t == "display") {
    handleDisplay(m);
  } else if (t == "monitor") {
    handleMonitor(m);
  } else if (t == "clip") {
    handleClip(m);
  } else if (t == "fput" || t == "fack" || t == "fend" || t == "fcancel" || t == "drag-request") {
    handleFileMessage(m);
  } else if (t == "ls" || t == "fget") {
    // The task may outlive this call, so it holds the session through shared_from_this and has its
    // own copy of m; a reference would dangle once handle returns.
    base::Go([self = shared_from_this(), m] { self->handleFileTask(m); });
  } else if (t == "rec-ask" || t == "rec-stop") {
    handleRecording(m);
  } else if (t == "rtc-ice") {
    addCandidate(m.Candidate);
  } else if (t == "rtc-offer") {
    base::Go([self = shared_from_this(), sdp = m.SDP] { self->handleOffer(sdp); });
  } else if (t == "bye") {
    cancel();
  }
}

void session::key(input::Scan scan, bool down) {
  // inputMu guards the agent-wide counts. The context is checked under it, so input that arrives
  // after the session has ended adds nothing to them.
  std::lock_guard lk(a->inputMu);
  if (ctx->Done()) return;
  setKey(scan, down);
}

// Call with inputMu held. keys is what this session holds, a->keys how many sessions hold each
// scan. If two sessions press Shift, the count goes 1, 2 and only the first press is sent; the
// first release leaves 1 and sends nothing, the second reaches 0 and sends the key up.
void session::setKey(input::Scan scan, bool down) {
  auto& desk = a->opts.Desktop;
  if (down) {
    // A repeated down is passed on as key repeat but not counted again, so one release is enough
    // after ten downs.
    if (keys.count(scan)) {
      if (desk) (void)desk->Key(scan.Code, scan.Extended, true);
      return;
    }
    keys.insert(scan);
    if (++a->keys[scan] == 1 && desk) (void)desk->Key(scan.Code, scan.Extended, true);
    return;
  }
  // A release of a key this session does not hold is ignored; it would otherwise lower another
  // session's count.
  if (!keys.erase(scan)) return;
  if (--a->keys[scan] > 0) return;
  a->keys.erase(scan);
  if (desk) (void)desk->Key(scan.Code, scan.Extended, false);
}

void session::mouseButton(int button, bool down) {
  std::lock_guard lk(a->inputMu);
  if (ctx->Done()) return;
  setMouseButton(button, down);
}

void session::setMouseButton(int button, bool down) {
  auto& held = buttons[static_cast<size_t>(button)];
  // Unlike keys, a repeated button state is dropped. This also keeps a second release from
  // lowering the count twice.
  if (held == down) return;
  held = down;
  auto& desk = a->opts.Desktop;
  int& count = a->buttons[static_cast<size_t>(button)];
  if (down) {
    if (++count == 1 && desk) (void)desk->MouseButton(button, true);
  } else {
    if (--count <= 0 && desk) (void)desk->MouseButton(button, false);
  }
}

void session::releaseInput() {
  std::lock_guard lk(a->inputMu);
  // setKey erases from keys, so the loop runs over a copy. setKey is used instead of key because
  // key would take inputMu again and drops input once the context is done.
  auto held = keys;
  for (auto scan : held) setKey(scan, false);
  for (int b = 0; b < 3; ++b) {
    if (buttons[static_cast<size_t>(b)]) setMouseButton(b, false);
  }
}

// The clipboard, file transfer and recording consent come with their own
// work; until then their messages change nothing and the loop ends at once.
void session::clipboardLoop() {}
void session::handleClip(const Msg&) {}
void session::handleChunk(std::string_view) {}
void session::handleFileMessage(const Msg&) {}
void session::handleFileTask(const Msg&) {}
void session::handleRecording(const Msg&) {}

}  // namespace quillowmar::client
