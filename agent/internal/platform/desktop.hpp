// The Desktop contract: the only way the client and the sessions reach the
// screen, input devices, clipboard and the user's folders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {
class Logger;
}  // namespace quillowmar::base

namespace quillowmar::protocol {
struct Monitor;
struct Entry;
}  // namespace quillowmar::protocol

namespace quillowmar::platform {

// RGBA image: width × height pixels, 4 bytes each in the order R, G, B, A
// (alpha premultiplied), rows top to bottom, stride 4 × width.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;
  int Stride() const { return Width * 4; }
};

struct DisplayOptions {
  bool Cursor = false;
  bool Wallpaper = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Capture returns one picture of the monitor. The same image object may be
  // returned again by the next capture of that monitor: copy to keep it.
  virtual base::Result<std::shared_ptr<const Image>> Capture(int monitor) = 0;
  virtual base::Result<std::string> ClipboardDir() = 0;
  virtual base::Result<std::vector<std::string>> ClipboardFiles() = 0;
  virtual uint32_t ClipboardSequence() = 0;
  virtual base::Result<std::string> ClipboardText() = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<std::string> IncomingDir() = 0;
  virtual base::Status Key(uint16_t scan, bool extended, bool down) = 0;
  virtual base::Result<std::vector<protocol::Monitor>> Monitors() = 0;
  virtual base::Status MouseButton(int button, bool down) = 0;
  virtual base::Status MouseMove(int monitor, int x, int y) = 0;
  virtual base::Status MouseWheel(int dx, int dy) = 0;
  virtual base::Result<std::vector<protocol::Entry>> Roots() = 0;
  virtual base::Status RunAsUser(const std::function<base::Status()>& fn) = 0;
  virtual base::Status SecureAttention() = 0;
  virtual base::Status SetClipboardFiles(const std::vector<std::string>& paths) = 0;
  virtual base::Status SetClipboardText(const std::string& text) = 0;
  virtual std::string UserName() = 0;
};

// Optional interfaces; callers test for them with dynamic_cast.
class LockScreenDetector {
 public:
  virtual ~LockScreenDetector() = default;
  virtual bool LockScreenVisible() = 0;
};

class FileDragExporter {
 public:
  virtual ~FileDragExporter() = default;
  virtual base::Result<std::vector<std::string>> ExportFileDrag(const base::Ctx& ctx) = 0;
};

// TextTyper types text as the characters it holds, in the desktop's own
// keyboard layout (whichever keys make them), and returns those it could not
// type. Modifiers held before stay held.
class TextTyper {
 public:
  virtual ~TextTyper() = default;
  virtual base::Result<std::u32string> TypeText(std::u32string_view text) = 0;
};

class DisplayCapturer {
 public:
  virtual ~DisplayCapturer() = default;
  virtual base::Result<std::shared_ptr<const Image>> CaptureDisplay(int monitor, DisplayOptions opts) = 0;
  virtual void SetSessionDisplay(const std::string& sessionID, DisplayOptions opts) = 0;
  virtual void EndSessionDisplay(const std::string& sessionID) = 0;
};

// A rectangle of a monitor's picture, in its pixels (0,0 is its top left).
struct ChangedRect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const ChangedRect&) const = default;
};

// ChangedCapture is a picture together with what the desktop knows of its
// change since an earlier capture of the same monitor, the one numbered
// Since: nothing (Unchanged), only inside Rects, or nothing known (Unknown,
// also when Since is 0). Captures are numbered by Serial, ascending across
// all monitors of a desktop.
struct ChangedCapture {
  enum class Change { Unknown, Unchanged, Rects };
  std::shared_ptr<const Image> Pic;
  Change What = Change::Unknown;
  std::vector<ChangedRect> Rects;
  uint64_t Serial = 0;
  uint64_t Since = 0;
};

// ChangeReporter captures with the desktop's own knowledge of what changed.
// The same image object comes back while nothing changed; a caller that
// still holds an earlier picture keeps it as it was (however long it holds
// it: an encoder keeps the last picture it sent).
class ChangeReporter {
 public:
  virtual ~ChangeReporter() = default;
  virtual base::Result<ChangedCapture> CaptureChanges(int monitor) = 0;
  // WaitForChange blocks until the desktop may have changes to report (it
  // can wake early), wakeFd becomes readable, or max has passed. since is the
  // Serial of the caller's last capture (0: none): changes that a later
  // capture (another caller's) already took from the desktop end the wait
  // at once. false: this desktop cannot wait for changes, and the caller
  // polls instead.
  virtual bool WaitForChange(int wakeFd, base::Duration max, uint64_t since) {
    (void)wakeFd;
    (void)max;
    (void)since;
    return false;
  }
};

struct DesktopOptions {
  bool HostMode = false;
  std::function<base::Status()> SAS;  // the action behind SecureAttention in host mode
  bool ClipboardOnly = false;
  std::shared_ptr<base::Logger> Log = nullptr;  // where the desktop logs what it chose and why; may be null
};

// NewDesktop makes the platform's desktop (one per process).
base::Result<std::shared_ptr<Desktop>> NewDesktop(const DesktopOptions& opts);

}  // namespace quillowmar::platform
