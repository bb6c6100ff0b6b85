// Input injection: pointer, buttons, wheel and keys as CoreGraphics events
// posted at the HID event tap.
#include <algorithm>
#include <cstdlib>

#include "agent/internal/platform/macos/desktop.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::platform::mac {
namespace {

struct scanKey {
  uint16_t code;
  bool extended;
  uint16_t mac;
};

// PC scan code (set 1) → Mac virtual key code.
constexpr scanKey kKeys[] = {
    {0x01, false, 0x35},  // Escape
    {0x02, false, 0x12},  // Digit1
    {0x03, false, 0x13},  // Digit2
    {0x04, false, 0x14},  // Digit3
    {0x05, false, 0x15},  // Digit4
    {0x06, false, 0x17},  // Digit5
    {0x07, false, 0x16},  // Digit6
    {0x08, false, 0x1A},  // Digit7
    {0x09, false, 0x1C},  // Digit8
    {0x0A, false, 0x19},  // Digit9
    {0x0B, false, 0x1D},  // Digit0
    {0x0C, false, 0x1B},  // Minus
    {0x0D, false, 0x18},  // Equal
    {0x0E, false, 0x33},  // Backspace
    {0x0F, false, 0x30},  // Tab
    {0x10, false, 0x0C},  // KeyQ
    {0x11, false, 0x0D},  // KeyW
    {0x12, false, 0x0E},  // KeyE
    {0x13, false, 0x0F},  // KeyR
    {0x14, false, 0x11},  // KeyT
    {0x15, false, 0x10},  // KeyY
    {0x16, false, 0x20},  // KeyU
    {0x17, false, 0x22},  // KeyI
    {0x18, false, 0x1F},  // KeyO
    {0x19, false, 0x23},  // KeyP
    {0x1A, false, 0x21},  // BracketLeft
    {0x1B, false, 0x1E},  // BracketRight
    {0x1C, false, 0x24},  // Enter
    {0x1D, false, 0x3B},  // ControlLeft
    {0x1E, false, 0x00},  // KeyA
    {0x1F, false, 0x01},  // KeyS
    {0x20, false, 0x02},  // KeyD
    {0x21, false, 0x03},  // KeyF
    {0x22, false, 0x05},  // KeyG
    {0x23, false, 0x04},  // KeyH
    {0x24, false, 0x26},  // KeyJ
    {0x25, false, 0x28},  // KeyK
    {0x26, false, 0x25},  // KeyL
    {0x27, false, 0x29},  // Semicolon
    {0x28, false, 0x27},  // Quote
    {0x29, false, 0x32},  // Backquote
    {0x2A, false, 0x38},  // ShiftLeft
    {0x2B, false, 0x2A},  // Backslash
    {0x2C, false, 0x06},  // KeyZ
    {0x2D, false, 0x07},  // KeyX
    {0x2E, false, 0x08},  // KeyC
    {0x2F, false, 0x09},  // KeyV
    {0x30, false, 0x0B},  // KeyB
    {0x31, false, 0x2D},  // KeyN
    {0x32, false, 0x2E},  // KeyM
    {0x33, false, 0x2B},  // Comma
    {0x34, false, 0x2F},  // Period
    {0x35, false, 0x2C},  // Slash
    {0x36, false, 0x3C},  // ShiftRight
    {0x37, false, 0x43},  // NumpadMultiply
    {0x38, false, 0x3A},  // AltLeft
    {0x39, false, 0x31},  // Space
    {0x3A, false, 0x39},  // CapsLock
    {0x3B, false, 0x7A},  // F1
    {0x3C, false, 0x78},  // F2
    {0x3D, false, 0x63},  // F3
    {0x3E, false, 0x76},  // F4
    {0x3F, false, 0x60},  // F5
    {0x40, false, 0x61},  // F6
    {0x41, false, 0x62},  // F7
    {0x42, false, 0x64},  // F8
    {0x43, false, 0x65},  // F9
    {0x44, false, 0x6D},  // F10
    {0x45, true, 0x47},  // NumLock
    {0x45, false, 0x71},  // Pause
    {0x46, false, 0x6B},  // ScrollLock
    {0x47, false, 0x59},  // Numpad7
    {0x48, false, 0x5B},  // Numpad8
    {0x49, false, 0x5C},  // Numpad9
    {0x4A, false, 0x4E},  // NumpadSubtract
    {0x4B, false, 0x56},  // Numpad4
    {0x4C, false, 0x57},  // Numpad5
    {0x4D, false, 0x58},  // Numpad6
    {0x4E, false, 0x45},  // NumpadAdd
    {0x4F, false, 0x53},  // Numpad1
    {0x50, false, 0x54},  // Numpad2
    {0x51, false, 0x55},  // Numpad3
    {0x52, false, 0x52},  // Numpad0
    {0x53, false, 0x41},  // NumpadDecimal
    {0x56, false, 0x0A},  // IntlBackslash
    {0x57, false, 0x67},  // F11
    {0x58, false, 0x6F},  // F12
    {0x73, false, 0x5E},  // IntlRo
    {0x7D, false, 0x5D},  // IntlYen
    {0x1C, true, 0x4C},  // NumpadEnter
    {0x1D, true, 0x3E},  // ControlRight
    {0x35, true, 0x4B},  // NumpadDivide
    {0x37, true, 0x69},  // PrintScreen
    {0x38, true, 0x3D},  // AltRight
    {0x47, true, 0x73},  // Home
    {0x48, true, 0x7E},  // ArrowUp
    {0x49, true, 0x74},  // PageUp
    {0x4B, true, 0x7B},  // ArrowLeft
    {0x4D, true, 0x7C},  // ArrowRight
    {0x4F, true, 0x77},  // End
    {0x50, true, 0x7D},  // ArrowDown
    {0x51, true, 0x79},  // PageDown
    {0x52, true, 0x72},  // Insert
    {0x53, true, 0x75},  // Delete
    {0x5B, true, 0x37},  // MetaLeft
    {0x5C, true, 0x36},  // MetaRight
    {0x5D, true, 0x6E},  // ContextMenu
};

constexpr uint32_t kHIDEventTap = 0;
constexpr uint16_t kReturn = 0x24;
constexpr uint16_t kTab = 0x30;
constexpr uint32_t kMouseMoved = 5;
constexpr uint32_t kFlagsChanged = 12;
constexpr uint32_t kMouseEventClickState = 1;
constexpr uint32_t kScrollUnitPixel = 0;
constexpr uint64_t kFlagAlphaShift = 0x10000;

struct buttonTypes {
  uint32_t down, up, drag, cgButton;
};
// By button index: 0 left, 1 middle, 2 right.
constexpr buttonTypes kButtons[3] = {
    {1, 2, 6, 0},
    {25, 26, 27, 2},
    {3, 4, 7, 1},
};

}  // namespace

std::optional<uint16_t> macKeyCode(uint16_t code, bool extended) {
  for (const scanKey& k : kKeys) {
    if (k.code == code && k.extended == extended) return k.mac;
  }
  return std::nullopt;
}

size_t macKeyTableSize() { return std::size(kKeys); }

uint64_t macModifierFlag(uint16_t macCode) {
  switch (macCode) {
    case 0x37:
    case 0x36:
      return 0x100000;  // Command
    case 0x38:
    case 0x3C:
      return 0x20000;  // Shift
    case 0x39:
      return kFlagAlphaShift;  // Caps Lock
    case 0x3A:
    case 0x3D:
      return 0x80000;  // Option
    case 0x3B:
    case 0x3E:
      return 0x40000;  // Control
    default:
      return 0;
  }
}

int clickCounter::press(base::MonoTime now, int b, int px, int py) {
  int n = 1;
  if (count > 0 && b == button && std::abs(px - x) <= 4 && std::abs(py - y) <= 4 &&
      now - last <= base::milliseconds(500)) {
    n = count + 1;
  }
  last = now;
  button = b;
  x = px;
  y = py;
  count = n;
  return n;
}

base::Status desktop::inputAllowed() {
  if (fw_.AXIsProcessTrusted() != 0) return base::Ok();
  (void)accessibilityTrusted(&fw_, true);
  return base::Fail(base::Error(kInputDenied));
}

uint64_t desktop::flags() const {
  uint64_t f = 0;
  for (const auto& [code, held] : modDown) {
    if (held) f |= macModifierFlag(code);
  }
  if (capsLock) f |= kFlagAlphaShift;
  return f;
}

void desktop::post(cfRef event) {
  if (event == nullptr) return;
  fw_.CGEventPost(kHIDEventTap, event);
  fw_.CFRelease(event);
}

base::Status desktop::MouseMove(int monitor, int x, int y) {
  if (auto s = inputAllowed(); !s) return s;
  auto id = display(monitor);
  if (!id) return base::Fail(id.error());
  cgRect b = fw_.CGDisplayBounds(*id);
  std::lock_guard lock(mu);
  autoreleasePool pool(fw_);  // these run on the sessions' threads
  cursor = cgPoint{b.Origin.X + x, b.Origin.Y + y};
  uint32_t type = kMouseMoved, button = 0;
  if (buttons[0]) {
    type = kButtons[0].drag;
    button = kButtons[0].cgButton;
  } else if (buttons[2]) {
    type = kButtons[2].drag;
    button = kButtons[2].cgButton;
  } else if (buttons[1]) {
    type = kButtons[1].drag;
    button = kButtons[1].cgButton;
  }
  post(fw_.CGEventCreateMouseEvent(nullptr, type, cursor, button));
  return base::Ok();
}

base::Status desktop::MouseButton(int button, bool down) {
  if (button < 0 || button > 2) return base::Fail(base::Errorf("ungültige Maustaste %d", button));
  if (auto s = inputAllowed(); !s) return s;
  std::lock_guard lock(mu);
  autoreleasePool pool(fw_);  // these run on the sessions' threads
  buttons[static_cast<size_t>(button)] = down;
  const buttonTypes& t = kButtons[button];
  cfRef ev = fw_.CGEventCreateMouseEvent(nullptr, down ? t.down : t.up, cursor, t.cgButton);
  if (ev == nullptr) return base::Ok();
  int count;
  if (down) {
    count = clicks.press(clock_->Mono(), button, static_cast<int>(cursor.X), static_cast<int>(cursor.Y));
  } else {
    count = std::max(clicks.count, 1);
  }
  fw_.CGEventSetIntegerValueField(ev, kMouseEventClickState, count);
  if (uint64_t f = flags(); f != 0) fw_.CGEventSetFlags(ev, f);
  post(ev);
  return base::Ok();
}

base::Status desktop::MouseWheel(int dx, int dy) {
  if (auto s = inputAllowed(); !s) return s;
  std::lock_guard lock(mu);
  autoreleasePool pool(fw_);  // these run on the sessions' threads
  // One notch (120) scrolls 40 pixels; the horizontal wheel runs the other way.
  auto v = static_cast<int32_t>(static_cast<int64_t>(dy) * 40 / 120);
  auto h = static_cast<int32_t>(-static_cast<int64_t>(dx) * 40 / 120);
  cfRef ev = fw_.CGEventCreateScrollWheelEvent2(nullptr, kScrollUnitPixel, 2, v, h, 0);
  if (ev != nullptr) {
    if (uint64_t f = flags(); f != 0) fw_.CGEventSetFlags(ev, f);
  }
  post(ev);
  return base::Ok();
}

base::Status desktop::Key(uint16_t scan, bool extended, bool down) {
  auto mac = macKeyCode(scan, extended);
  if (!mac) return base::Fail(base::Errorf("Taste %#x wird auf dem Mac nicht unterstützt", scan));
  if (auto s = inputAllowed(); !s) return s;
  std::lock_guard lock(mu);
  autoreleasePool pool(fw_);  // these run on the sessions' threads
  uint64_t flag = macModifierFlag(*mac);
  if (flag == kFlagAlphaShift) {
    // Caps Lock toggles on a press; its release means nothing to the Mac.
    if (!down) return base::Ok();
    capsLock = !capsLock;
  } else if (flag != 0) {
    modDown[*mac] = down;
  }
  cfRef ev = fw_.CGEventCreateKeyboardEvent(nullptr, *mac, down);
  if (ev == nullptr) return base::Fail(base::Error("Tastenereignis konnte nicht erstellt werden"));
  if (flag != 0) fw_.CGEventSetType(ev, kFlagsChanged);
  fw_.CGEventSetFlags(ev, flags());
  post(ev);
  return base::Ok();
}

base::Result<std::u32string> desktop::TypeText(std::u32string_view text) {
  if (auto s = inputAllowed(); !s) return base::Fail(s.error());
  std::lock_guard lock(mu);
  autoreleasePool pool(fw_);  // these run on the sessions' threads
  std::u32string missed;
  // One press and release of the key code, carrying the string when there
  // is one; false when an event could not be made.
  auto tap = [&](uint16_t mac, const uint16_t* units, unsigned long n) {
    for (bool down : {true, false}) {
      cfRef ev = fw_.CGEventCreateKeyboardEvent(nullptr, mac, down);
      if (ev == nullptr) return false;
      if (n > 0) fw_.CGEventKeyboardSetUnicodeString(ev, n, units);
      fw_.CGEventSetFlags(ev, 0);
      post(ev);
    }
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    bool ok;
    if (c == U'\r' || c == U'\n') {
      if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      ok = tap(kReturn, nullptr, 0);
    } else if (c == U'\t') {
      ok = tap(kTab, nullptr, 0);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      ok = false;
    } else if (c < 0x10000) {
      uint16_t u = static_cast<uint16_t>(c);
      ok = tap(0, &u, 1);
    } else {
      uint16_t u[2] = {static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)),
                       static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
      ok = tap(0, u, 2);
    }
    if (!ok) missed.push_back(text[i]);
  }
  return missed;
}

}  // namespace quillowmar::platform::mac
