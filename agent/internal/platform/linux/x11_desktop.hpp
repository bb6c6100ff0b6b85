// The desktop of an X11 display: monitors from Xrandr, capture through XShm
// (XGetImage when shared memory is not available), input through XTest.
// CaptureChanges follows the root window's DAMAGE reports and reads only the
// damaged rectangles. The clipboard is the CLIPBOARD selection, served by an
// X11Clipboard with its own connection and task.
// Folders, the user's name and RunAsUser come from LinuxDesktopBase. X11's
// headers stay inside x11_desktop.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/platform/linux/linux_desktop.hpp"
#include "agent/internal/platform/linux/x11_clipboard.hpp"

namespace quillowmar::platform {

// The error text of every operation once the connection to the X server is
// lost.
inline constexpr const char* kX11LostText = "Verbindung zum X-Server verloren";

// LinuxKeyCode maps a PC scan code of set 1 (extended: the E0 prefix) to the
// Linux input key code at the same key position; nullopt when the key is not
// supported. An X server with evdev keycodes uses this code + 8.
std::optional<int> LinuxKeyCode(uint16_t scan, bool extended);

// X11DisplayAnswers reports whether an X server accepts a connection on
// $DISPLAY.
bool X11DisplayAnswers();

class X11Desktop : public LinuxDesktopBase, public ChangeReporter, public TextTyper {
 public:
  struct Options {
    std::string display;           // empty: $DISPLAY
    bool use_shm = true;           // false: plain image requests only
    bool use_damage = true;        // false: CaptureChanges reads the whole monitor
    bool force_key_names = false;  // find keys by XKB key name even on evdev keycodes
    bool force_crtcs = false;      // list CRTCs as with servers before RandR 1.5
    base::Duration clipboard_timeout = std::chrono::seconds(1);  // a clipboard owner's answer
    size_t clipboard_max_property = 0;  // clipboard answers above this go by INCR; 0: the server's limit
    // Tests: called by every capture after it has taken the damage reports
    // and before it reads the pixels (with the desktop's lock held).
    std::function<void()> test_before_read = nullptr;
  };
  // Open connects to the display. It fails when no X server answers there.
  static base::Result<std::shared_ptr<X11Desktop>> Open(DesktopOptions opts, const Options& x11);
  static base::Result<std::shared_ptr<X11Desktop>> Open(DesktopOptions opts) { return Open(std::move(opts), {}); }
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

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
  // TypeText finds each character in the server's keyboard map; one it
  // lacks is bound to a spare keycode, given back at Close.
  base::Result<std::u32string> TypeText(std::u32string_view text) override;

  // Whether captures go through shared memory, and whether keys are found by
  // the server's key names rather than by evdev numbering (for tests and
  // logs).
  bool UsesSharedMemory();
  bool UsesDamage();
  bool UsesKeyNames();
  // The spare keycodes bound for typed characters at the moment.
  std::vector<unsigned> SpareKeycodes();
  // XKeyCode is the X keycode that Key sends for the position, 0 when none.
  unsigned XKeyCode(uint16_t scan, bool extended);
  // Clipboard is the desktop's clipboard, nullptr when it could not be
  // opened (its operations then fail with that error).
  X11Clipboard* Clipboard() { return clip_.get(); }

  struct Impl;

 private:
  X11Desktop(DesktopOptions opts, std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<X11Clipboard> clip_;
  base::Error clip_err_;
};

}  // namespace quillowmar::platform
