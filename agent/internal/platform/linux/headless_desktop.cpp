#include "agent/internal/platform/linux/headless_desktop.hpp"

#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {

HeadlessDesktop::HeadlessDesktop(DesktopOptions opts, std::optional<std::vector<std::string>> volume_dirs)
    : LinuxDesktopBase(std::move(opts), std::move(volume_dirs)) {}

base::Result<std::shared_ptr<const Image>> HeadlessDesktop::Capture(int) {
  return base::Fail(base::Error(kNoDisplayText));
}

base::Result<std::vector<protocol::Monitor>> HeadlessDesktop::Monitors() {
  return base::Fail(base::Error(kNoDisplayText));
}

base::Status HeadlessDesktop::Close() { return base::Ok(); }

base::Status HeadlessDesktop::Key(uint16_t, bool, bool) { return base::Fail(base::ErrNotSupported()); }
base::Status HeadlessDesktop::MouseButton(int, bool) { return base::Fail(base::ErrNotSupported()); }
base::Status HeadlessDesktop::MouseMove(int, int, int) { return base::Fail(base::ErrNotSupported()); }
base::Status HeadlessDesktop::MouseWheel(int, int) { return base::Fail(base::ErrNotSupported()); }

base::Result<std::vector<std::string>> HeadlessDesktop::ClipboardFiles() {
  return base::Fail(base::ErrNotSupported());
}
uint32_t HeadlessDesktop::ClipboardSequence() { return 0; }
base::Result<std::string> HeadlessDesktop::ClipboardText() { return base::Fail(base::ErrNotSupported()); }
base::Status HeadlessDesktop::SetClipboardFiles(const std::vector<std::string>&) {
  return base::Fail(base::ErrNotSupported());
}
base::Status HeadlessDesktop::SetClipboardText(const std::string&) { return base::Fail(base::ErrNotSupported()); }

}  // namespace quillowmar::platform
