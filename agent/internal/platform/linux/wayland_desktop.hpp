// The desktop of a GNOME Wayland session, through the compositor's own
// remote-desktop interfaces on the session bus: monitors from
// org.gnome.Mutter.DisplayConfig, one screen-cast stream per monitor
// (org.gnome.Mutter.ScreenCast) whose pictures arrive over PipeWire with
// their damage regions, input and the clipboard as calls on a
// org.gnome.Mutter.RemoteDesktop session. Folders, the user's name and
// RunAsUser come from LinuxDesktopBase. GLib's and PipeWire's headers stay
// inside the .cpp and wayland_pipewire.c.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/platform/linux/headless_desktop.hpp"
#include "agent/internal/platform/linux/linux_desktop.hpp"

namespace quillowmar::platform {

// The compositor interfaces the Wayland desktop needs, in the order they
// are named when missing.
inline constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kMutterScreenCast = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kMutterDisplayConfig = "org.gnome.Mutter.DisplayConfig";

// The error text of every operation once the compositor ended the session.
inline constexpr const char* kWaylandClosedText = "Wayland-Sitzung vom Compositor beendet";

// WaylandSessionEnv reports whether the environment names a Wayland
// session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
bool WaylandSessionEnv();

// MissingMutterInterfaces lists the interfaces above that no one offers on
// the session bus (empty: all there); an error when the bus cannot be
// reached.
base::Result<std::vector<std::string>> MissingMutterInterfaces();

class WaylandDesktop : public LinuxDesktopBase, public ChangeReporter {
 public:
  struct Options {
    int call_timeout_ms = 5000;                                  // one call on the bus
    base::Duration first_frame = std::chrono::seconds(5);        // a stream's first picture
    // The clipboard owner's answer: each wait; a whole transfer may take 3 s
    // plus 1 s per MiB moved (ReadPipe, WritePipe).
    base::Duration clipboard_timeout = std::chrono::seconds(1);
    // After a session that ended before it gave a picture, the next one is
    // opened this long after the last try, doubling up to reopen_max.
    base::Duration reopen_first = std::chrono::milliseconds(250);
    base::Duration reopen_max = std::chrono::seconds(8);
  };
  // Open starts a remote-desktop session with a screen-cast stream for every
  // monitor. It fails when the session bus or the compositor's interfaces
  // are missing, or the streams do not come up.
  //
  // The compositor ends the session when it likes (a monitor plugged in or
  // removed, the compositor restarted): the desktop then opens a new one
  // for the monitors of then, on the next capture, monitor list or input
  // (the first at once, further ones after the back-off above while
  // sessions end before they give a picture). Monitors, pictures and input
  // follow the new monitors, as the X11 desktop's do after a change.
  static base::Result<std::shared_ptr<WaylandDesktop>> Open(DesktopOptions opts, const Options& w);
  static base::Result<std::shared_ptr<WaylandDesktop>> Open(DesktopOptions opts) { return Open(std::move(opts), {}); }
  ~WaylandDesktop() override;
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  base::Result<std::shared_ptr<const Image>> Capture(int monitor) override;
  base::Result<ChangedCapture> CaptureChanges(int monitor) override;
  bool WaitForChange(int wakeFd, base::Duration max, uint64_t since) override;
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

  // What a monitor's stream received: pictures, and pictures that came with
  // damage regions (for tests and logs).
  struct StreamCounts {
    uint64_t buffers = 0;
    uint64_t damaged = 0;
  };
  std::vector<StreamCounts> Counts();
  // Remote-desktop sessions opened so far (1 before any reopening).
  uint64_t SessionsOpened();

  struct Impl;

 private:
  WaylandDesktop(DesktopOptions opts, std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// UnavailableDesktop has no screen, input or clipboard: Monitors and Capture
// fail with the reason it was made with (a Wayland session whose compositor
// offers no remote-desktop interfaces: the X server there would only show
// the X clients, so it is not used).
class UnavailableDesktop : public HeadlessDesktop {
 public:
  UnavailableDesktop(DesktopOptions opts, std::string reason)
      : HeadlessDesktop(std::move(opts)), reason_(std::move(reason)) {}
  base::Result<std::shared_ptr<const Image>> Capture(int monitor) override;
  base::Result<std::vector<protocol::Monitor>> Monitors() override;
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace quillowmar::platform
