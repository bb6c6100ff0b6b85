// The Linux choice of desktop and interface.
#include <cstdlib>
#include <string_view>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/linux/demo_desktop.hpp"
#include "agent/internal/platform/linux/headless_desktop.hpp"
#include "agent/internal/platform/linux/terminal_ui.hpp"
#include "agent/internal/platform/linux/wayland_desktop.hpp"
#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "agent/internal/platform/linux/zenity_ui.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/format.hpp"
#include "internal/base/logger.hpp"

namespace quillowmar::platform {

// QM_DESKTOP chooses: "demo" the demo desktop (moving picture, input written
// to the file named by QM_DEMO_EVENTS) for demos and end-to-end tests,
// "wayland", "x11" or "headless" that desktop. Otherwise a Wayland session
// (WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland) gets the Wayland desktop, an
// X session the X11 desktop when its display answers, anything else the
// headless one. A Wayland session whose compositor lacks the remote-desktop
// interfaces gets no screen at all: its X server (Xwayland) shows only the
// X clients' windows and takes input for them alone.
base::Result<std::shared_ptr<Desktop>> NewDesktop(const DesktopOptions& opts) {
  const char* env = ::getenv("QM_DESKTOP");
  const std::string_view kind = env != nullptr ? env : "";
  auto log = [&opts](const std::string& line) {
    if (opts.Log) opts.Log->Print(line);
  };
  if (kind == "demo") {
    const char* events = ::getenv("QM_DEMO_EVENTS");
    return std::shared_ptr<Desktop>(std::make_shared<DemoDesktop>(opts, events ? events : ""));
  }
  if (kind == "headless") return std::shared_ptr<Desktop>(std::make_shared<HeadlessDesktop>(opts));
  if (kind == "wayland" || (kind != "x11" && WaylandSessionEnv())) {
    auto wl = WaylandDesktop::Open(opts);
    if (wl) {
      log("desktop: Wayland through the compositor's remote desktop and screen cast interfaces");
      return std::shared_ptr<Desktop>(*wl);
    }
    if (auto missing = MissingMutterInterfaces(); !missing) {
      log(base::Format("desktop: Wayland session, but the session bus cannot be reached (%v): no screen, input or "
                       "clipboard; the X server of the session is not used",
                       missing.error()));
    } else if (!missing->empty()) {
      std::string names;
      for (const auto& n : *missing) names += (names.empty() ? "" : ", ") + n;
      log(base::Format("desktop: Wayland session without the compositor interfaces %s: no screen, input or "
                       "clipboard; the X server of the session is not used",
                       names));
    } else {
      log(base::Format("desktop: Wayland desktop failed: %v; the X server of the session is not used", wl.error()));
    }
    return std::shared_ptr<Desktop>(std::make_shared<UnavailableDesktop>(
        opts, base::Format("Bildschirmfreigabe in dieser Wayland-Sitzung nicht möglich: %v", wl.error())));
  }
  // An X server that answers on $DISPLAY gives the X11 desktop; without one
  // the agent runs with the headless desktop.
  if (const char* display = ::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    auto x11 = X11Desktop::Open(opts);
    if (x11) return std::shared_ptr<Desktop>(*x11);
    log(base::Format("desktop: the X display %q cannot be used (%v): no screen, input or clipboard", display,
                     x11.error()));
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
