// The desktop of a computer without a display: no screen, no input devices,
// no clipboard, but the user's folders and the user's name.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/platform/desktop.hpp"

namespace quillowmar::platform {

// The error text of Monitors and Capture without a display.
inline constexpr const char* kNoDisplayText = "kein Bildschirm verfügbar";

// HomeDir is $HOME, or the home folder of the user's account when $HOME is
// not set.
base::Result<std::string> HomeDir();
// CacheDir is $XDG_CACHE_HOME, or home/.cache.
base::Result<std::string> CacheDir();
// MakeDirs creates the folder and its missing parents with the mode.
base::Status MakeDirs(const std::string& path, unsigned mode);

class HeadlessDesktop : public Desktop {
 public:
  // volume_dirs are the folders whose entries Roots lists after the home
  // folders; not given: /media/<user> and /run/media/<user>.
  explicit HeadlessDesktop(DesktopOptions opts = {},
                           std::optional<std::vector<std::string>> volume_dirs = std::nullopt);

  base::Result<std::shared_ptr<const Image>> Capture(int monitor) override;
  base::Result<std::string> ClipboardDir() override;
  base::Result<std::vector<std::string>> ClipboardFiles() override;
  uint32_t ClipboardSequence() override;
  base::Result<std::string> ClipboardText() override;
  base::Status Close() override;
  base::Result<std::string> IncomingDir() override;
  base::Status Key(uint16_t scan, bool extended, bool down) override;
  base::Result<std::vector<protocol::Monitor>> Monitors() override;
  base::Status MouseButton(int button, bool down) override;
  base::Status MouseMove(int monitor, int x, int y) override;
  base::Status MouseWheel(int dx, int dy) override;
  base::Result<std::vector<protocol::Entry>> Roots() override;
  base::Status RunAsUser(const std::function<base::Status()>& fn) override;
  base::Status SecureAttention() override;
  base::Status SetClipboardFiles(const std::vector<std::string>& paths) override;
  base::Status SetClipboardText(const std::string& text) override;
  std::string UserName() override;

 private:
  DesktopOptions opts_;
  std::optional<std::vector<std::string>> volume_dirs_;
  std::once_flag user_once_;
  std::string user_name_;
};

}  // namespace quillowmar::platform
