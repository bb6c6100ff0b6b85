// The desktop of a computer without a display: no screen, no input devices,
// no clipboard, but the user's folders and the user's name (LinuxDesktopBase).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/platform/linux/linux_desktop.hpp"

namespace quillowmar::platform {

// The error text of Monitors and Capture without a display.
inline constexpr const char* kNoDisplayText = "kein Bildschirm verfügbar";

class HeadlessDesktop : public LinuxDesktopBase {
 public:
  // volume_dirs are the folders whose entries Roots lists after the home
  // folders; not given: /media/<user> and /run/media/<user>.
  explicit HeadlessDesktop(DesktopOptions opts = {},
                           std::optional<std::vector<std::string>> volume_dirs = std::nullopt);

  base::Result<std::shared_ptr<const Image>> Capture(int monitor) override;
  base::Result<std::vector<std::string>> ClipboardFiles() override;
  uint32_t ClipboardSequence() override;
  base::Result<std::string> ClipboardText() override;
  base::Status Close() override;
  base::Status Key(uint16_t scan, bool extended, bool down) override;
  base::Result<std::vector<protocol::Monitor>> Monitors() override;
  base::Status MouseButton(int button, bool down) override;
  base::Status MouseMove(int monitor, int x, int y) override;
  base::Status MouseWheel(int dx, int dy) override;
  base::Status SetClipboardFiles(const std::vector<std::string>& paths) override;
  base::Status SetClipboardText(const std::string& text) override;
};

}  // namespace quillowmar::platform
