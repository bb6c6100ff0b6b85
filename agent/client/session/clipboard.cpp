// Clipboard sync: what the user copies is offered to the technician, and
// text the technician copies goes onto the computer's clipboard.
#include <sys/stat.h>

#include "agent/client/session/session.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "internal/protocol/messages.hpp"

namespace quillowmar::client {

using protocol::Msg;

namespace {

constexpr base::Duration kClipboardPoll = base::milliseconds(700);

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void session::clipboardLoop() {
  auto& desk = env.desktop;
  if (!desk) return;
  uint32_t last = desk->ClipboardSequence();
  while (base::Sleep(ctx, kClipboardPoll)) {
    const uint32_t s = desk->ClipboardSequence();
    if (s == last || s == ignoreClip.load()) {
      last = s;
      continue;
    }
    last = s;
    auto paths = desk->ClipboardFiles();
    if (!paths || paths->empty()) {
      auto text = desk->ClipboardText();
      if (!text || text->empty() || text->size() > kMaxClipboardText) continue;
      Msg m;
      m.T = protocol::msg::kClip.name;
      m.Text = std::move(*text);
      reply(m);
      continue;
    }
    std::vector<protocol::FileOffer> offers;
    (void)desk->RunAsUser([&] {
      for (const auto& p : *paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        protocol::FileOffer f;
        f.Name = baseName(p);
        f.Size = st.st_size;
        f.Path = p;
        offers.push_back(std::move(f));
      }
      return base::Ok();
    });
    if (offers.empty()) continue;
    Msg m;
    m.T = protocol::msg::kClipFiles.name;
    m.Files = std::move(offers);
    reply(m);
  }
}

void session::handleClip(const Msg& m) {
  auto& desk = env.desktop;
  if (!desk || m.Text.size() > kMaxClipboardText) return;
  if (!desk->SetClipboardText(m.Text)) return;
  ignoreClip = desk->ClipboardSequence();
}

}  // namespace quillowmar::client
