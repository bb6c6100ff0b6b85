// Clipboard sync: what the user copies is offered to the technician, and
// text the technician copies goes onto the computer's clipboard.
#include <sys/stat.h>

#include "agent/client/session/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "internal/protocol/messages.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::client {

using protocol::Msg;

namespace {

constexpr base::Duration kClipboardPoll = base::milliseconds(700);

}  // namespace

void session::clipboardLoop() {
  auto& desk = env.desktop;
  if (!desk) return;
  uint32_t last = desk->ClipboardSequence();
  auto nextPoll = ctx->clock()->Mono() + kClipboardPoll;
  for (;;) {
    // Texts from the viewer are written here, on the loop's task: a slow
    // clipboard holds up this loop only, never the session's messages.
    auto [wait, stop] = base::WithDeadline(ctx, nextPoll);
    auto write = clipWrites.Recv(wait);
    stop();
    if (ctx->Done()) return;
    if (write) {
      if (desk->SetClipboardText(*write)) ignoreClip = desk->ClipboardSequence();
      continue;
    }
    pollClipboard(last);
    nextPoll = ctx->clock()->Mono() + kClipboardPoll;
  }
}

void session::pollClipboard(uint32_t& last) {
  auto& desk = env.desktop;
  const uint32_t s = desk->ClipboardSequence();
  if (s == last || s == ignoreClip.load()) {
    last = s;
    return;
  }
  last = s;
  auto paths = desk->ClipboardFiles();
  if (!paths && paths.error().Kind() == base::ErrorKind::kDeadline) {
    // An owner that did not answer in time is not asked for text as well:
    // a stuck owner costs this loop one time limit per change.
    env.log->Printf("clipboard: %v", paths.error());
    return;
  }
  if (!paths || paths->empty()) {
    auto text = desk->ClipboardText();
    if (!text || text->empty() || text->size() > kMaxClipboardText) return;
    Msg m;
    m.T = protocol::msg::kClip.name;
    m.Text = std::move(*text);
    // Escaped for JSON a text can grow up to sixfold: one the viewer could
    // not read is not sent.
    auto encoded = protocol::EncodeMsg(m);
    if (encoded.size() > kMaxPeerMessage) {
      env.log->Printf("clipboard: a text of %d bytes is %d bytes as a message, more than the viewer reads; not sent",
                      m.Text.size(), encoded.size());
      return;
    }
    (void)send(true, encoded);  // a failure is logged by send; the next change is offered again
    return;
  }
  std::vector<protocol::FileOffer> offers;
  (void)desk->RunAsUser([&] {
    for (const auto& p : *paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      protocol::FileOffer f;
      f.Name = base::LastPathElement(p);
      f.Size = st.st_size;
      f.Path = p;
      offers.push_back(std::move(f));
    }
    return base::Ok();
  });
  if (offers.empty()) return;
  Msg m;
  m.T = protocol::msg::kClipFiles.name;
  m.Files = std::move(offers);
  reply(m);
}

void session::handleClip(const Msg& m) {
  if (!env.desktop || m.Text.size() > kMaxClipboardText) return;
  // Handed to the clipboard loop; a newer text replaces one not yet written.
  (void)clipWrites.TryRecv();  // a text not yet written is replaced, not kept
  if (!clipWrites.TrySend(m.Text)) env.log->Print("clipboard: the viewer's text could not be handed on; dropped");
}

}  // namespace quillowmar::client
