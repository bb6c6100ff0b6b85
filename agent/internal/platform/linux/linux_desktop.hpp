// What every Linux desktop shares: the user's folders (clipboard files,
// incoming files, the roots of the file browser), the user's name, running
// as the user and the secure attention action of host mode. The headless,
// X11 and demo desktops derive from it and add screen, input and clipboard.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/folders.hpp"

namespace quillowmar::platform {

// CacheDir is $XDG_CACHE_HOME, or home/.cache.
base::Result<std::string> CacheDir();

class LinuxDesktopBase : public Desktop {
 public:
  base::Result<std::string> ClipboardDir() override;
  base::Result<std::string> IncomingDir() override;
  base::Result<std::vector<protocol::Entry>> Roots() override;
  base::Status RunAsUser(const std::function<base::Status()>& fn) override;
  base::Status SecureAttention() override;
  std::string UserName() override;

 protected:
  // volume_dirs are the folders whose entries Roots lists after the home
  // folders; not given: /media/<user> and /run/media/<user>.
  explicit LinuxDesktopBase(DesktopOptions opts,
                            std::optional<std::vector<std::string>> volume_dirs = std::nullopt);

 private:
  DesktopOptions opts_;
  std::optional<std::vector<std::string>> volume_dirs_;
  std::once_flag user_once_;
  std::string user_name_;
};

}  // namespace quillowmar::platform
