// The Linux choice of desktop and interface.
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/linux/headless_desktop.hpp"
#include "agent/internal/platform/linux/terminal_ui.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::platform {

base::Result<std::shared_ptr<Desktop>> NewDesktop(const DesktopOptions& opts) {
  return std::shared_ptr<Desktop>(std::make_shared<HeadlessDesktop>(opts));
}

base::Result<std::shared_ptr<UI>> NewUI(const std::string& mode, base::LoggerPtr log, HostActions) {
  if (mode != "quicksupport" && mode != "host") return base::Fail(base::Errorf("unknown interface mode %q", mode));
  return std::shared_ptr<UI>(std::make_shared<TerminalUI>(mode, std::move(log)));
}

}  // namespace quillowmar::platform
