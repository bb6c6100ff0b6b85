// The macOS desktop: displays and capture through CoreGraphics, input as
// CoreGraphics events, the general pasteboard, the user's folders. It is
// written against the Frameworks binding only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/macos/frameworks.hpp"
#include "internal/base/clock.hpp"

namespace quillowmar::platform::mac {

// The permission error texts.
inline constexpr const char* kScreenRecordingDenied =
    "Bildschirmaufnahme ist für Quillowmar nicht erlaubt: Systemeinstellungen → Datenschutz & Sicherheit → "
    "Bildschirm- & Systemaudioaufnahme";
inline constexpr const char* kInputDenied =
    "Eingabesteuerung ist für Quillowmar nicht erlaubt: Systemeinstellungen → Datenschutz & Sicherheit → "
    "Bedienungshilfen";

// screenRecordingAllowed and accessibilityTrusted ask the system for the two
// permissions, showing its request when prompt is set; fw nullptr (the
// frameworks could not be loaded) answers false.
bool screenRecordingAllowed(const Frameworks* fw, bool prompt);
bool accessibilityTrusted(const Frameworks* fw, bool prompt);

// macKeyCode maps a PC scan code (set 1, extended = E0 prefix) to the Mac's
// virtual key code; nullopt for keys the Mac lacks.
std::optional<uint16_t> macKeyCode(uint16_t code, bool extended);
// macModifierFlag is the event flag of a modifier key's Mac code, else 0.
uint64_t macModifierFlag(uint16_t macCode);
// The number of rows of the key table.
size_t macKeyTableSize();

// clickCounter counts presses for double and triple clicks.
struct clickCounter {
  base::MonoTime last{};
  int button = 0;
  int x = 0, y = 0;
  int count = 0;
  int press(base::MonoTime now, int button, int x, int y);
};

class desktop : public Desktop, public TextTyper {
 public:
  // volumes is the folder whose entries Roots lists after the home folders.
  desktop(const Frameworks& fw, DesktopOptions opts, std::shared_ptr<base::Clock> clock,
          std::string volumes = "/Volumes");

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
  // TypeText posts each character as a key press and release that carry it
  // as their Unicode string (line breaks and tabs as Return and Tab), with
  // no modifier flags, so that the layout and held modifiers do not change
  // it.
  base::Result<std::u32string> TypeText(std::u32string_view text) override;

  // activeDisplays is the system's list of active displays, main first.
  base::Result<std::vector<uint32_t>> activeDisplays();
  // display is the ID at a position of the current list.
  base::Result<uint32_t> display(int index);

 private:
  bool captureAllowed();  // under mu
  base::Status inputAllowed();
  uint64_t flags() const;  // under mu
  void post(cfRef event);

  const Frameworks& fw_;
  std::shared_ptr<base::Clock> clock_;
  std::string volumes_;

  DesktopOptions opts;
  std::mutex mu;  // serialises capture and every input operation
  std::map<uint32_t, std::shared_ptr<Image>> frames;
  cgPoint cursor;
  std::array<bool, 3> buttons{};
  std::map<uint16_t, bool> modDown;
  bool capsLock = false;
  clickCounter clicks;
  base::MonoTime permCheck{};
  bool permChecked = false;
  bool permOK = false;
  std::once_flag userOnce;
  std::string userName;
};

// newDesktop makes the desktop over a loaded binding: the permission prompts
// (unless ClipboardOnly), then the desktop.
base::Result<std::shared_ptr<Desktop>> newDesktop(const Frameworks& fw, const DesktopOptions& opts,
                                                  std::shared_ptr<base::Clock> clock,
                                                  std::string volumes = "/Volumes");

// NewMacDesktop is NewDesktop on macOS: loadFrameworks (its error is returned
// as is), then newDesktop on the real clock.
base::Result<std::shared_ptr<Desktop>> NewMacDesktop(const DesktopOptions& opts);

}  // namespace quillowmar::platform::mac
