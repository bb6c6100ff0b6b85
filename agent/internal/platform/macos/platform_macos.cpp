// The macOS choice of desktop: the macOS desktop over the system frameworks.
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/macos/desktop.hpp"

namespace quillowmar::platform {

base::Result<std::shared_ptr<Desktop>> NewDesktop(const DesktopOptions& opts) { return mac::NewMacDesktop(opts); }

}  // namespace quillowmar::platform
