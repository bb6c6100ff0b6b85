// The macOS choice of desktop and interface: both over the system frameworks.
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/macos/desktop.hpp"
#include "agent/internal/platform/macos/mac_ui.hpp"
#include "agent/internal/platform/ui.hpp"

namespace quillowmar::platform {

base::Result<std::shared_ptr<Desktop>> NewDesktop(const DesktopOptions& opts) { return mac::NewMacDesktop(opts); }

base::Result<std::shared_ptr<UI>> NewUI(const std::string& mode, base::LoggerPtr log, HostActions actions) {
  return mac::NewMacUI(mode, std::move(log), std::move(actions));
}

}  // namespace quillowmar::platform
