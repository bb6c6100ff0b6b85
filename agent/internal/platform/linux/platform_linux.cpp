// The Linux choice of desktop and interface.
#include <cstdlib>
#include <string_view>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/linux/demo_desktop.hpp"
#include "agent/internal/platform/linux/headless_desktop.hpp"
#include "agent/internal/platform/linux/terminal_ui.hpp"
#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "agent/internal/platform/linux/zenity_ui.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::platform {

// QM_DESKTOP=demo chooses the demo desktop (moving picture, input written to
// the file named by QM_DEMO_EVENTS) for demos and end-to-end tests; otherwise
// the X11 desktop when a display answers, else the headless one.
base::Result<std::shared_ptr<Desktop>> NewDesktop(const DesktopOptions& opts) {
  if (const char* kind = ::getenv("QM_DESKTOP"); kind != nullptr && std::string_view(kind) == "demo") {
    const char* events = ::getenv("QM_DEMO_EVENTS");
    return std::shared_ptr<Desktop>(std::make_shared<DemoDesktop>(opts, events ? events : ""));
  }
  // An X server that answers on $DISPLAY gives the X11 desktop; without one
  // the agent runs with the headless desktop.
  if (const char* display = ::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    if (auto x11 = X11Desktop::Open(opts)) return std::shared_ptr<Desktop>(*x11);
  }
  return std::shared_ptr<Desktop>(std::make_shared<HeadlessDesktop>(opts));
}

// The interface follows ChooseUI: the terminal's when the agent runs on one
// (the demo and the tests that answer consent there), the desktop's dialogs
// (zenity) when it was started without one on an X display; QM_UI=terminal
// or QM_UI=zenity forces either.
base::Result<std::shared_ptr<UI>> NewUI(const std::string& mode, base::LoggerPtr log, HostActions) {
  if (mode != "quicksupport" && mode != "host") return base::Fail(base::Errorf("unknown interface mode %q", mode));
  UIChoiceInput in;
  if (const char* kind = ::getenv("QM_UI"); kind != nullptr) in.forced = kind;
  in.hasTerminal = HasControllingTerminal();
  in.desktopReady = [] { return ZenityAvailable() && X11DisplayAnswers(); };
  UIChoice choice = ChooseUI(in);
  if (!choice.note.empty() && log) log->Print(choice.note);
  if (choice.kind == UIKind::kZenity) return std::shared_ptr<UI>(std::make_shared<ZenityUI>(mode, std::move(log)));
  return std::shared_ptr<UI>(std::make_shared<TerminalUI>(mode, std::move(log)));
}

}  // namespace quillowmar::platform
