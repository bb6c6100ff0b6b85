#include "agent/internal/platform/linux/x11_desktop.hpp"

#include "agent/internal/platform/linux/x11_typing.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "internal/base/format.hpp"
#include "internal/base/waker.hpp"
#include "internal/protocol/protocol.hpp"

// X11's headers come last: they define macros (Status, Always, Bool, None)
// that would clash with our names.
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// clang-format on
#undef Status
#undef Always

namespace quillowmar::platform {
namespace {

// One key position: its PC scan code (set 1, ext = E0 prefix), the Linux key
// code at that position, and the XKB key name (with an older alternative
// name some keycode sets use).
struct KeyPos {
  uint16_t scan;
  bool ext;
  int linux_code;
  const char* name;
  const char* alt = nullptr;
};

// For the plain keys up to F12 the Linux key code is the scan code itself;
// the exceptions are Pause (scan 45 without prefix; 45 with E0 is Num Lock),
// the international keys and every extended key.
constexpr KeyPos kKeyPositions[] = {
    {0x01, false, KEY_ESC, "ESC"},          {0x02, false, KEY_1, "AE01"},
    {0x03, false, KEY_2, "AE02"},           {0x04, false, KEY_3, "AE03"},
    {0x05, false, KEY_4, "AE04"},           {0x06, false, KEY_5, "AE05"},
    {0x07, false, KEY_6, "AE06"},           {0x08, false, KEY_7, "AE07"},
    {0x09, false, KEY_8, "AE08"},           {0x0A, false, KEY_9, "AE09"},
    {0x0B, false, KEY_0, "AE10"},           {0x0C, false, KEY_MINUS, "AE11"},
    {0x0D, false, KEY_EQUAL, "AE12"},       {0x0E, false, KEY_BACKSPACE, "BKSP"},
    {0x0F, false, KEY_TAB, "TAB"},          {0x10, false, KEY_Q, "AD01"},
    {0x11, false, KEY_W, "AD02"},           {0x12, false, KEY_E, "AD03"},
    {0x13, false, KEY_R, "AD04"},           {0x14, false, KEY_T, "AD05"},
    {0x15, false, KEY_Y, "AD06"},           {0x16, false, KEY_U, "AD07"},
    {0x17, false, KEY_I, "AD08"},           {0x18, false, KEY_O, "AD09"},
    {0x19, false, KEY_P, "AD10"},           {0x1A, false, KEY_LEFTBRACE, "AD11"},
    {0x1B, false, KEY_RIGHTBRACE, "AD12"},  {0x1C, false, KEY_ENTER, "RTRN"},
    {0x1D, false, KEY_LEFTCTRL, "LCTL"},    {0x1E, false, KEY_A, "AC01"},
    {0x1F, false, KEY_S, "AC02"},           {0x20, false, KEY_D, "AC03"},
    {0x21, false, KEY_F, "AC04"},           {0x22, false, KEY_G, "AC05"},
    {0x23, false, KEY_H, "AC06"},           {0x24, false, KEY_J, "AC07"},
    {0x25, false, KEY_K, "AC08"},           {0x26, false, KEY_L, "AC09"},
    {0x27, false, KEY_SEMICOLON, "AC10"},   {0x28, false, KEY_APOSTROPHE, "AC11"},
    {0x29, false, KEY_GRAVE, "TLDE"},       {0x2A, false, KEY_LEFTSHIFT, "LFSH"},
    {0x2B, false, KEY_BACKSLASH, "BKSL", "AC12"}, {0x2C, false, KEY_Z, "AB01"},
    {0x2D, false, KEY_X, "AB02"},           {0x2E, false, KEY_C, "AB03"},
    {0x2F, false, KEY_V, "AB04"},           {0x30, false, KEY_B, "AB05"},
    {0x31, false, KEY_N, "AB06"},           {0x32, false, KEY_M, "AB07"},
    {0x33, false, KEY_COMMA, "AB08"},       {0x34, false, KEY_DOT, "AB09"},
    {0x35, false, KEY_SLASH, "AB10"},       {0x36, false, KEY_RIGHTSHIFT, "RTSH"},
    {0x37, false, KEY_KPASTERISK, "KPMU"},  {0x38, false, KEY_LEFTALT, "LALT"},
    {0x39, false, KEY_SPACE, "SPCE"},       {0x3A, false, KEY_CAPSLOCK, "CAPS"},
    {0x3B, false, KEY_F1, "FK01"},          {0x3C, false, KEY_F2, "FK02"},
    {0x3D, false, KEY_F3, "FK03"},          {0x3E, false, KEY_F4, "FK04"},
    {0x3F, false, KEY_F5, "FK05"},          {0x40, false, KEY_F6, "FK06"},
    {0x41, false, KEY_F7, "FK07"},          {0x42, false, KEY_F8, "FK08"},
    {0x43, false, KEY_F9, "FK09"},          {0x44, false, KEY_F10, "FK10"},
    {0x45, false, KEY_PAUSE, "PAUS"},       {0x46, false, KEY_SCROLLLOCK, "SCLK"},
    {0x47, false, KEY_KP7, "KP7"},          {0x48, false, KEY_KP8, "KP8"},
    {0x49, false, KEY_KP9, "KP9"},          {0x4A, false, KEY_KPMINUS, "KPSU"},
    {0x4B, false, KEY_KP4, "KP4"},          {0x4C, false, KEY_KP5, "KP5"},
    {0x4D, false, KEY_KP6, "KP6"},          {0x4E, false, KEY_KPPLUS, "KPAD"},
    {0x4F, false, KEY_KP1, "KP1"},          {0x50, false, KEY_KP2, "KP2"},
    {0x51, false, KEY_KP3, "KP3"},          {0x52, false, KEY_KP0, "KP0"},
    {0x53, false, KEY_KPDOT, "KPDL"},       {0x56, false, KEY_102ND, "LSGT"},
    {0x57, false, KEY_F11, "FK11"},         {0x58, false, KEY_F12, "FK12"},
    {0x73, false, KEY_RO, "AB11"},          {0x7D, false, KEY_YEN, "AE13"},
    {0x1C, true, KEY_KPENTER, "KPEN"},      {0x1D, true, KEY_RIGHTCTRL, "RCTL"},
    {0x35, true, KEY_KPSLASH, "KPDV"},      {0x37, true, KEY_SYSRQ, "PRSC", "SYRQ"},
    {0x38, true, KEY_RIGHTALT, "RALT"},     {0x45, true, KEY_NUMLOCK, "NMLK"},
    {0x47, true, KEY_HOME, "HOME"},         {0x48, true, KEY_UP, "UP"},
    {0x49, true, KEY_PAGEUP, "PGUP"},       {0x4B, true, KEY_LEFT, "LEFT"},
    {0x4D, true, KEY_RIGHT, "RGHT"},        {0x4F, true, KEY_END, "END"},
    {0x50, true, KEY_DOWN, "DOWN"},         {0x51, true, KEY_PAGEDOWN, "PGDN"},
    {0x52, true, KEY_INSERT, "INS"},        {0x53, true, KEY_DELETE, "DELE"},
    {0x5B, true, KEY_LEFTMETA, "LWIN", "LMTA"}, {0x5C, true, KEY_RIGHTMETA, "RWIN", "RMTA"},
    {0x5D, true, KEY_COMPOSE, "COMP", "MENU"},
};

const KeyPos* FindKey(uint16_t scan, bool ext) {
  for (const auto& k : kKeyPositions) {
    if (k.scan == scan && k.ext == ext) return &k;
  }
  return nullptr;
}

// X buttons: 1 left, 2 middle, 3 right; 4/5 wheel up/down, 6/7 left/right.
constexpr unsigned kButtons[3] = {1, 2, 3};
constexpr int kNotch = 120;
constexpr int kMaxNotches = 64;  // clicks sent for one wheel call at most
// More damaged rectangles than this are fetched as their bounding box: one
// larger request costs less than many round trips.
constexpr int kMaxDamageRects = 16;
// Damage reports kept one by one until a capture takes them; beyond, their
// bounding box.
constexpr size_t kMaxPendingRects = 256;
// How long captures of changes rely on the monitors last seen; a failed
// capture looks again at once.
constexpr std::chrono::milliseconds kMonitorsFresh{500};

// Rectangles whose bounding box has at most twice their area and this many
// pixels more are read as that box.
constexpr int64_t kMergeSlack = 128 * 128;
// Pictures of a monitor kept for reuse while their holders (an encoder that
// keeps the last picture it sent, per session) let go of them.
constexpr size_t kMaxSpares = 3;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// Bounds is the bounding box of rects (not empty).
ChangedRect Bounds(const std::vector<ChangedRect>& rects) {
  ChangedRect box = rects.front();
  int x1 = box.X + box.W, y1 = box.Y + box.H;
  for (const ChangedRect& r : rects) {
    box.X = std::min(box.X, r.X);
    box.Y = std::min(box.Y, r.Y);
    x1 = std::max(x1, r.X + r.W);
    y1 = std::max(y1, r.Y + r.H);
  }
  box.W = x1 - box.X;
  box.H = y1 - box.Y;
  return box;
}

int Shift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

uint8_t Scale(uint32_t v, unsigned long mask, int shift) {
  uint32_t max = static_cast<uint32_t>(mask >> shift);
  if (max == 0) return 0;
  uint32_t c = (v & mask) >> shift;
  if (max == 255) return static_cast<uint8_t>(c);
  return static_cast<uint8_t>((c * 255 + max / 2) / max);
}

// Row32 turns one row of 32-bit pixels with byte-sized channels at the
// given shifts into R, G, B, 255, Lanes pixels at a time (the compiler does
// not vectorise the plain loop at -O2).
using Word4 = uint32_t __attribute__((vector_size(16)));
using Word8 = uint32_t __attribute__((vector_size(32)));
template <int Lanes>
struct Words;
template <>
struct Words<4> {
  using type = Word4;
};
template <>
struct Words<8> {
  using type = Word8;
};

// Pack sets o to one pixel word, or several, as R, G, B, 255 (by reference:
// a wide vector passed by value would change with the target's ABI). Eight
// pixels in the usual layout are one byte shuffle.
template <bool Bgrx, class W>
[[gnu::always_inline]] inline void Pack(const W& v, W& o, int rs, int gs, int bs) {
  if constexpr (Bgrx && sizeof(W) == 32) {
    using Bytes = uint8_t __attribute__((vector_size(32)));
    Bytes b;
    std::memcpy(&b, &v, sizeof b);
    const Bytes t = __builtin_shufflevector(b, b, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 18, 17, 16, 19,
                                            22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31);
    std::memcpy(&o, &t, sizeof o);
    o |= 0xff000000u;
  } else {
    o = ((v >> rs) & 0xffu) | (((v >> gs) & 0xffu) << 8) | (((v >> bs) & 0xffu) << 16) | 0xff000000u;
  }
}

// Row32Step writes the row converted to d (Compare false), or only tells
// whether it differs from what d holds (Compare true): a part of the screen
// drawn again unchanged is read but not written.
template <int Lanes, bool Compare, bool Bgrx>
[[gnu::always_inline]] inline bool Row32Step(const uint8_t* s, uint8_t* d, int w, int rs, int gs, int bs) {
  using W = typename Words<Lanes>::type;
  W acc = {};
  uint32_t acc1 = 0;
  int x = 0;
  for (; x + Lanes <= w; x += Lanes) {
    W v, o;
    std::memcpy(&v, s + x * 4, sizeof v);
    Pack<Bgrx>(v, o, rs, gs, bs);
    if constexpr (Compare) {
      W old;
      std::memcpy(&old, d + x * 4, sizeof old);
      acc |= o ^ old;
    } else {
      std::memcpy(d + x * 4, &o, sizeof o);
    }
  }
  for (; x < w; ++x) {
    uint32_t v, o;
    std::memcpy(&v, s + x * 4, sizeof v);
    Pack<Bgrx>(v, o, rs, gs, bs);
    if constexpr (Compare) {
      uint32_t old;
      std::memcpy(&old, d + x * 4, sizeof old);
      acc1 |= o ^ old;
    } else {
      std::memcpy(d + x * 4, &o, sizeof o);
    }
  }
  uint64_t lanes[Lanes / 2];
  std::memcpy(lanes, &acc, sizeof lanes);
  uint64_t any = acc1;
  for (uint64_t l : lanes) any |= l;
  return any != 0;
}

// Row32 is Row32Step with the usual layout (B, G, R, X in memory) given
// constant shifts.
template <int Lanes, bool Compare>
[[gnu::always_inline]] inline bool Row32(const uint8_t* s, uint8_t* d, int w, bool bgrx, int rs, int gs, int bs) {
  return bgrx ? Row32Step<Lanes, Compare, true>(s, d, w, 16, 8, 0)
              : Row32Step<Lanes, Compare, false>(s, d, w, rs, gs, bs);
}

// TileMarks is one flag per kMarkTile × kMarkTile block of a frame (the
// screen encoder's tile size), set where a read changed a pixel.
constexpr int kMarkTile = 32;
struct TileMarks {
  std::vector<uint8_t> flags;
  int cols = 0, rows = 0;
  void Reset(int w, int h) {
    cols = (w + kMarkTile - 1) / kMarkTile;
    rows = (h + kMarkTile - 1) / kMarkTile;
    flags.assign(static_cast<size_t>(cols) * rows, 0);
  }
  // All marks every block of the frame's rectangle x, y, w × h.
  void All(int x, int y, int w, int h) {
    for (int ty = y / kMarkTile; ty * kMarkTile < y + h; ++ty) {
      for (int tx = x / kMarkTile; tx * kMarkTile < x + w; ++tx) flags[static_cast<size_t>(ty) * cols + tx] = 1;
    }
  }
  // Runs are the marked blocks as rectangles of the frame (w × h), one per
  // run of marked blocks in a row of blocks.
  std::vector<ChangedRect> Runs(int w, int h) const {
    std::vector<ChangedRect> out;
    for (int ty = 0; ty < rows; ++ty) {
      const uint8_t* row = flags.data() + static_cast<size_t>(ty) * cols;
      for (int tx = 0; tx < cols;) {
        if (!row[tx]) {
          ++tx;
          continue;
        }
        const int t0 = tx;
        while (tx < cols && row[tx]) ++tx;
        const int x0 = t0 * kMarkTile, y0 = ty * kMarkTile;
        out.push_back({x0, y0, std::min(w, tx * kMarkTile) - x0, std::min(h, y0 + kMarkTile) - y0});
      }
    }
    return out;
  }
};

// Convert32 is Convert for 32-bit pixels in little-endian order with
// byte-sized channels, on a little-endian host.
template <int Lanes>
[[gnu::always_inline]] inline void Convert32(const XImage* img, uint8_t* dst, size_t stride, int w, int h,
                                             TileMarks* marks, int x, int y, int rs, int gs, int bs) {
  const auto* src = reinterpret_cast<const uint8_t*>(img->data);
  const bool bgrx = rs == 16 && gs == 8 && bs == 0;
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + static_cast<size_t>(r) * img->bytes_per_line;
    uint8_t* d = dst + static_cast<size_t>(r) * stride;
    if (marks == nullptr) {
      Row32<Lanes, false>(s, d, w, bgrx, rs, gs, bs);
      continue;
    }
    uint8_t* flags = marks->flags.data() + static_cast<size_t>((y + r) / kMarkTile) * marks->cols;
    // Each row in pieces along the block edges: a piece of a block not
    // marked yet is compared first and written only when it differs.
    for (int c = 0; c < w;) {
      const int n = std::min(w - c, kMarkTile - (x + c) % kMarkTile);
      uint8_t& flag = flags[(x + c) / kMarkTile];
      if (!flag && Row32<Lanes, true>(s + c * 4, d + c * 4, n, bgrx, rs, gs, bs)) flag = 1;
      if (flag) Row32<Lanes, false>(s + c * 4, d + c * 4, n, bgrx, rs, gs, bs);
      c += n;
    }
  }
}

void Convert32Narrow(const XImage* img, uint8_t* dst, size_t stride, int w, int h, TileMarks* marks, int x, int y,
                     int rs, int gs, int bs) {
  Convert32<4>(img, dst, stride, w, h, marks, x, y, rs, gs, bs);
}

#if defined(__x86_64__)
// With AVX2, eight pixels a step.
__attribute__((target("avx2"))) void Convert32Wide(const XImage* img, uint8_t* dst, size_t stride, int w, int h,
                                                   TileMarks* marks, int x, int y, int rs, int gs, int bs) {
  Convert32<8>(img, dst, stride, w, h, marks, x, y, rs, gs, bs);
}
#endif

void Convert32Best(const XImage* img, uint8_t* dst, size_t stride, int w, int h, TileMarks* marks, int x, int y,
                   int rs, int gs, int bs) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return Convert32Wide(img, dst, stride, w, h, marks, x, y, rs, gs, bs);
#endif
  Convert32Narrow(img, dst, stride, w, h, marks, x, y, rs, gs, bs);
}

// Convert writes the XImage's w × h pixels as RGBA to dst, rows stride bytes
// apart. With marks, dst is the frame's picture at x, y and every block in
// which a pixel changed gets marked (all blocks, where the pixels come the
// slow way).
void Convert(const XImage* img, uint8_t* dst, size_t stride, int w, int h, TileMarks* marks = nullptr, int x = 0,
             int y = 0) {
  const auto* src = reinterpret_cast<const uint8_t*>(img->data);
  const int rs = Shift(img->red_mask), gs = Shift(img->green_mask), bs = Shift(img->blue_mask);
  const bool host_lsb = std::endian::native == std::endian::little;
  const bool lsb = img->byte_order == LSBFirst;
  const bool bytes = (img->red_mask >> rs) == 0xff && (img->green_mask >> gs) == 0xff &&
                     (img->blue_mask >> bs) == 0xff && rs % 8 == 0 && gs % 8 == 0 && bs % 8 == 0;
  const bool fast = img->bits_per_pixel == 32 && lsb == host_lsb && bytes;
  if (fast && std::endian::native == std::endian::little) {
    Convert32Best(img, dst, stride, w, h, marks, x, y, rs, gs, bs);
    return;
  }
  if (marks != nullptr) marks->All(x, y, w, h);
  if (fast) {
    const bool bgrx = rs == 16 && gs == 8 && bs == 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src + static_cast<size_t>(y) * img->bytes_per_line;
      uint8_t* d = dst + static_cast<size_t>(y) * stride;
      Row32<4, false>(s, d, w, bgrx, rs, gs, bs);
    }
    // The words were built for little-endian memory; swap them into R, G, B, A.
    for (int y = 0; y < h; ++y) {
      uint8_t* d = dst + static_cast<size_t>(y) * stride;
      for (size_t i = 0; i < static_cast<size_t>(w) * 4; i += 4) {
        std::swap(d[i], d[i + 3]);
        std::swap(d[i + 1], d[i + 2]);
      }
    }
    return;
  }
  const int bpp_bytes = (img->bits_per_pixel + 7) / 8;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src + static_cast<size_t>(y) * img->bytes_per_line;
    uint8_t* d = dst + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x, d += 4) {
      uint32_t v = 0;
      if (img->bits_per_pixel < 8) {
        v = static_cast<uint32_t>(XGetPixel(const_cast<XImage*>(img), x, y));
      } else {
        const uint8_t* p = row + static_cast<size_t>(x) * bpp_bytes;
        for (int i = 0; i < bpp_bytes; ++i) {
          v |= static_cast<uint32_t>(lsb ? p[i] : p[bpp_bytes - 1 - i]) << (8 * i);
        }
      }
      d[0] = Scale(v, img->red_mask, rs);
      d[1] = Scale(v, img->green_mask, gs);
      d[2] = Scale(v, img->blue_mask, bs);
      d[3] = 255;
    }
  }
}

}  // namespace

std::optional<int> LinuxKeyCode(uint16_t scan, bool extended) {
  const KeyPos* k = FindKey(scan, extended);
  if (k == nullptr) return std::nullopt;
  return k->linux_code;
}

// Frame is the reusable capture state of one monitor: the last picture
// (out, at x0, y0 on the screen) and the capture that made it (serial; 0:
// out is not a whole picture of the monitor).
// ScreenArea is the part of a monitor on the screen, in screen coordinates.
struct ScreenArea {
  int x0, y0, x1, y1;
};

struct Frame {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  XImage* ximg = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  std::shared_ptr<Image> out;
  // Pictures handed out earlier, to be read into again once nobody holds
  // them: each differs from out at most inside stale (or anywhere: whole).
  struct spare {
    std::shared_ptr<Image> img;
    std::vector<ChangedRect> stale;
    bool whole = false;
  };
  std::vector<spare> spares;
  uint64_t serial = 0;
  // Damage on this monitor taken by captures of other monitors, in screen
  // coordinates: its next capture of changes reads it.
  std::vector<XRectangle> missed;
};

namespace {

// Box is the bounding box of rects (not empty).
XRectangle Box(const std::vector<XRectangle>& rects) {
  int x0 = rects.front().x, y0 = rects.front().y, x1 = x0, y1 = y0;
  for (const XRectangle& r : rects) {
    x0 = std::min<int>(x0, r.x);
    y0 = std::min<int>(y0, r.y);
    x1 = std::max<int>(x1, r.x + r.width);
    y1 = std::max<int>(y1, r.y + r.height);
  }
  return XRectangle{static_cast<short>(x0), static_cast<short>(y0), static_cast<unsigned short>(x1 - x0),
                    static_cast<unsigned short>(y1 - y0)};
}

// Keep appends the rectangles of from that meet x0, y0 – x1, y1 to to; past
// kMaxPendingRects, to becomes their bounding box.
void Keep(std::vector<XRectangle>& to, const std::vector<XRectangle>& from, int x0, int y0, int x1, int y1) {
  for (const XRectangle& r : from) {
    if (r.x < x1 && r.y < y1 && r.x + r.width > x0 && r.y + r.height > y0) to.push_back(r);
  }
  if (to.size() > kMaxPendingRects) to.assign(1, Box(to));
}

}  // namespace

struct X11Desktop::Impl {
  std::mutex mu;  // serialises every use of dpy: capture, input, monitors
  Display* dpy = nullptr;
  bool dead = false;    // the connection was lost
  int x_error = 0;      // the last X protocol error seen during a call
  bool use_shm = false;
  bool xtest = false;
  bool randr = false;
  bool randr15 = false;
  bool key_names = false;               // keycodes found by XKB key name
  std::map<int, unsigned> keycodes;     // Linux key code → X keycode (key_names)
  X11Typer typer;                       // typed characters and their spare keycodes
  std::map<int, Frame> frames;          // by monitor index
  int wheel_x = 0, wheel_y = 0;         // wheel remainders below one notch
  bool damage_ok = false;               // DAMAGE and XFixes are there
  int damage_event = 0;                 // the DAMAGE extension's first event
  XID damage = 0;                       // the root window's damage, once a capture asked for changes
  uint64_t serial = 0;                  // the last capture's number
  uint64_t damage_serial = 0;           // the last capture that took damage reports
  std::vector<XRectangle> drawn;        // damage reported and not yet taken by a capture
  base::Waker queued;                   // woken when a call leaves events in Xlib's queue
  std::function<void()> test_before_read;  // Options::test_before_read
  std::vector<Rect> known;              // the monitors as last seen (empty: look again)
  std::chrono::steady_clock::time_point known_at;

  ~Impl();
  // Release frees the frames and closes the connection (also a lost one).
  void Release();
  void FreeFrame(Frame& f);
  base::Result<std::vector<Rect>> Rects();
  base::Result<Rect> MonitorRect(int index);
  base::Status Sync();
  void Click(unsigned button, int count);
  unsigned KeyCode(const KeyPos& k) const;
  void ReadKeyNames(bool force);
  // Grab captures a monitor, with changes: only what was damaged since the
  // monitor's last capture. Holds mu.
  base::Result<ChangedCapture> Grab(int monitor, bool changes);
  base::Result<ChangedCapture> GrabOnce(int monitor, bool changes);
  // The steps of a capture: the monitor's part of the screen (the monitors
  // looked at again unless a capture of changes saw them lately), the
  // frame's buffers for its size, the damage taken (true: the capture
  // reports rectangles), the image the capture reads into, and the read.
  base::Result<ScreenArea> CaptureArea(int monitor, bool changes);
  base::Status NewFrame(Frame& f, int w, int h);
  bool AttachShm(Frame& f, int w, int h);
  base::Result<bool> TakeDamage(int monitor, Frame& f, const ScreenArea& a, bool changes, ChangedCapture& out);
  // NextImage makes f.out an image the capture may read into; true: the
  // picture handed out before is held elsewhere (and was left as it was).
  bool NextImage(Frame& f, const std::vector<ChangedRect>& changed, bool all);
  base::Status ReadChanges(Frame& f, const std::vector<ChangedRect>& reads, bool all, TileMarks* narrow);
  bool StartDamage();
  // Damaged takes the damage collected so far; false: none (or no damage
  // reports).
  bool Damaged(std::vector<XRectangle>& out);
  // TakeEvents reads what the server has sent (one read), empties the event
  // queue and keeps the damage reported in drawn; true: there was some.
  bool TakeEvents();
  // With marks, the blocks whose pixels the read changed get marked.
  base::Status Fetch(Frame& f, int x, int y, int w, int h, TileMarks* marks = nullptr);
};

namespace {

// The X error handlers are process-wide: calls on a desktop's display run
// with t_current set, so its errors are recorded there (and a lost
// connection marks it dead); other displays keep the previous handlers.
thread_local X11Desktop::Impl* t_current = nullptr;
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io = nullptr;
std::once_flag g_handlers_once;

int OnXError(Display* d, XErrorEvent* ev) {
  if (t_current != nullptr && t_current->dpy == d) {
    t_current->x_error = ev->error_code;
    return 0;
  }
  return g_prev_error ? g_prev_error(d, ev) : 0;
}

int OnIOError(Display* d) {
  if (t_current != nullptr && t_current->dpy == d) {
    t_current->dead = true;
    return 0;
  }
  return g_prev_io ? g_prev_io(d) : 0;
}

// Called by Xlib after the I/O error handler instead of exiting the process;
// every later call on the display returns at once.
void OnIOExit(Display*, void* user) { static_cast<X11Desktop::Impl*>(user)->dead = true; }

// Calling holds the desktop's lock and routes the display's errors to it.
class Calling {
 public:
  explicit Calling(X11Desktop::Impl* impl) : lk_(impl->mu), impl_(impl), prev_(t_current) {
    t_current = impl;
    impl->x_error = 0;
  }
  // A connection lost during the call is closed here, on the thread that
  // saw the loss: Xlib keeps the display locked for that thread afterwards,
  // so no other thread may touch it again.
  ~Calling() {
    if (impl_->dead) {
      impl_->Release();
    } else if (impl_->damage != 0 && XEventsQueued(impl_->dpy, QueuedAlready) > 0) {
      // A reply read during this call brought events along: a waiter in
      // WaitForChange would not see them on the connection any more.
      impl_->queued.Wake();
    }
    t_current = prev_;
  }
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
  X11Desktop::Impl* impl_;
  X11Desktop::Impl* prev_;
};

base::Error Lost() { return base::Error(kX11LostText); }

base::Error NoMonitor(int index) { return base::Errorf("Bildschirm %d nicht vorhanden", index); }

}  // namespace

X11Desktop::Impl::~Impl() {
  if (dpy == nullptr) return;
  Calling c(this);
  if (!dead) typer.Restore(dpy);
  Release();
}

void X11Desktop::Impl::Release() {
  if (dpy == nullptr) return;
  for (auto& [i, f] : frames) FreeFrame(f);
  frames.clear();
  damage = 0;  // freed with the connection
  drawn.clear();
  known.clear();
  XCloseDisplay(dpy);
  dpy = nullptr;
}

void X11Desktop::Impl::FreeFrame(Frame& f) {
  if (f.attached) {
    if (!dead) XShmDetach(dpy, &f.shm);
    f.attached = false;
  }
  if (f.ximg != nullptr) {
    if (f.shm.shmaddr != nullptr) {
      ::shmdt(f.shm.shmaddr);
      f.shm.shmaddr = nullptr;
      f.ximg->data = nullptr;
    }
    XDestroyImage(f.ximg);
    f.ximg = nullptr;
  }
}

base::Status X11Desktop::Impl::Sync() {
  if (dead) return base::Fail(Lost());
  XSync(dpy, False);
  if (dead) return base::Fail(Lost());
  return base::Ok();
}

// Rects lists the monitors' areas, the primary first. Holds mu.
base::Result<std::vector<Rect>> X11Desktop::Impl::Rects() {
  if (dead) return base::Fail(Lost());
  Window root = DefaultRootWindow(dpy);
  std::vector<Rect> out;
  if (randr15) {
    int n = 0;
    XRRMonitorInfo* mi = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; mi != nullptr && i < n; ++i) {
      if (mi[i].width > 0 && mi[i].height > 0) {
        out.push_back({mi[i].x, mi[i].y, mi[i].width, mi[i].height, mi[i].primary != 0});
      }
    }
    if (mi != nullptr) XRRFreeMonitors(mi);
  } else if (randr) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    RROutput primary = XRRGetOutputPrimary(dpy, root);
    for (int i = 0; res != nullptr && i < res->ncrtc; ++i) {
      XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
      if (ci == nullptr) continue;
      if (ci->mode != None && ci->noutput > 0 && ci->width > 0 && ci->height > 0) {
        Rect r{ci->x, ci->y, static_cast<int>(ci->width), static_cast<int>(ci->height), false};
        for (int o = 0; o < ci->noutput; ++o) r.primary = r.primary || ci->outputs[o] == primary;
        auto same = [&r](const Rect& q) { return q.x == r.x && q.y == r.y && q.w == r.w && q.h == r.h; };
        if (auto it = std::find_if(out.begin(), out.end(), same); it != out.end()) {
          it->primary = it->primary || r.primary;  // a mirrored output
        } else {
          out.push_back(r);
        }
      }
      XRRFreeCrtcInfo(ci);
    }
    if (res != nullptr) XRRFreeScreenResources(res);
  }
  if (dead) return base::Fail(Lost());
  if (out.empty()) {
    int s = DefaultScreen(dpy);
    out.push_back({0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s), true});
  }
  std::stable_partition(out.begin(), out.end(), [](const Rect& r) { return r.primary; });
  // Without a primary output the server's first monitor is the main one.
  if (!out.front().primary) out.front().primary = true;
  return out;
}

base::Result<Rect> X11Desktop::Impl::MonitorRect(int index) {
  auto rects = Rects();
  if (!rects) return base::Fail(rects.error());
  if (index < 0 || static_cast<size_t>(index) >= rects->size()) return base::Fail(NoMonitor(index));
  return (*rects)[static_cast<size_t>(index)];
}

void X11Desktop::Impl::Click(unsigned button, int count) {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  }
}

unsigned X11Desktop::Impl::KeyCode(const KeyPos& k) const {
  if (!key_names) return static_cast<unsigned>(k.linux_code + 8);
  auto it = keycodes.find(k.linux_code);
  return it == keycodes.end() ? 0u : it->second;
}

// ReadKeyNames decides how key positions become keycodes. A server with
// evdev keycodes numbers keys as the Linux key code + 8; on any other
// keycode set each position is found by its XKB key name.
void X11Desktop::Impl::ReadKeyNames(bool force) {
  int op = 0, ev = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &op, &ev, &err, &major, &minor)) return;
  XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (xkb == nullptr) return;
  if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask | XkbKeycodesNameMask, xkb) == Success &&
      xkb->names != nullptr) {
    std::string set;
    if (xkb->names->keycodes != None) {
      if (char* name = XGetAtomName(dpy, xkb->names->keycodes)) {
        set = name;
        XFree(name);
      }
    }
    if ((force || set.rfind("evdev", 0) != 0) && xkb->names->keys != nullptr) {
      std::map<std::string, unsigned, std::less<>> by_name;
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        std::string n(xkb->names->keys[kc].name, strnlen(xkb->names->keys[kc].name, XkbKeyNameLength));
        if (!n.empty()) by_name.emplace(n, static_cast<unsigned>(kc));
      }
      for (int i = 0; xkb->names->key_aliases != nullptr && i < xkb->names->num_key_aliases; ++i) {
        const XkbKeyAliasRec& a = xkb->names->key_aliases[i];
        std::string real(a.real, strnlen(a.real, XkbKeyNameLength));
        std::string alias(a.alias, strnlen(a.alias, XkbKeyNameLength));
        if (auto it = by_name.find(real); it != by_name.end()) by_name.emplace(alias, it->second);
      }
      for (const auto& k : kKeyPositions) {
        auto it = by_name.find(std::string_view(k.name));
        if (it == by_name.end() && k.alt != nullptr) it = by_name.find(std::string_view(k.alt));
        if (it != by_name.end()) keycodes[k.linux_code] = it->second;
      }
      key_names = !keycodes.empty();
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
}

base::Result<std::shared_ptr<X11Desktop>> X11Desktop::Open(DesktopOptions opts, const Options& x11) {
  const std::string& display = x11.display;
  std::call_once(g_handlers_once, [] {
    g_prev_error = XSetErrorHandler(OnXError);
    g_prev_io = XSetIOErrorHandler(OnIOError);
  });
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (impl->dpy == nullptr) {
    const char* name = display.empty() ? ::getenv("DISPLAY") : display.c_str();
    return base::Fail(base::Errorf("X-Server %q nicht erreichbar", name ? name : ""));
  }
  {
    Calling c(impl.get());
    XSetIOErrorExitHandler(impl->dpy, OnIOExit, impl.get());
    int ev = 0, err = 0, major = 0, minor = 0;
    impl->xtest = XTestQueryExtension(impl->dpy, &ev, &err, &major, &minor) != 0;
    if (XRRQueryExtension(impl->dpy, &ev, &err) && XRRQueryVersion(impl->dpy, &major, &minor)) {
      impl->randr = major > 1 || (major == 1 && minor >= 2);
      impl->randr15 = (major > 1 || (major == 1 && minor >= 5)) && !x11.force_crtcs;
    }
    impl->use_shm = x11.use_shm && XShmQueryExtension(impl->dpy);
    int dmajor = 1, dminor = 1, fmajor = 5, fminor = 0;
    impl->damage_ok = x11.use_damage && XDamageQueryExtension(impl->dpy, &impl->damage_event, &err) &&
                      XDamageQueryVersion(impl->dpy, &dmajor, &dminor) && XFixesQueryExtension(impl->dpy, &ev, &err) &&
                      XFixesQueryVersion(impl->dpy, &fmajor, &fminor) && fmajor >= 2;
    impl->ReadKeyNames(x11.force_key_names);
    impl->test_before_read = x11.test_before_read;
    if (impl->dead) return base::Fail(Lost());
  }
  auto desktop = std::shared_ptr<X11Desktop>(new X11Desktop(std::move(opts), std::move(impl)));
  // Without a clipboard the desktop still shows and controls the screen.
  X11Clipboard::Options co;
  co.display = display;
  co.timeout = x11.clipboard_timeout;
  co.max_property = x11.clipboard_max_property;
  if (auto clip = X11Clipboard::Open(co)) {
    desktop->clip_ = std::move(*clip);
  } else {
    desktop->clip_err_ = clip.error();
  }
  return desktop;
}

X11Desktop::X11Desktop(DesktopOptions opts, std::unique_ptr<Impl> impl)
    : LinuxDesktopBase(std::move(opts)), impl_(std::move(impl)) {}

X11Desktop::~X11Desktop() = default;

bool X11Desktop::UsesSharedMemory() {
  std::lock_guard lk(impl_->mu);
  return impl_->use_shm;
}

bool X11Desktop::UsesDamage() {
  std::lock_guard lk(impl_->mu);
  return impl_->damage_ok;
}

bool X11Desktop::UsesKeyNames() {
  std::lock_guard lk(impl_->mu);
  return impl_->key_names;
}

unsigned X11Desktop::XKeyCode(uint16_t scan, bool extended) {
  const KeyPos* k = FindKey(scan, extended);
  if (k == nullptr) return 0;
  std::lock_guard lk(impl_->mu);
  return impl_->KeyCode(*k);
}

base::Result<std::vector<protocol::Monitor>> X11Desktop::Monitors() {
  Calling c(impl_.get());
  auto rects = impl_->Rects();
  if (!rects) return base::Fail(rects.error());
  std::vector<protocol::Monitor> out;
  for (size_t i = 0; i < rects->size(); ++i) {
    const Rect& r = (*rects)[i];
    protocol::Monitor m;
    m.Index = static_cast<int64_t>(i);
    m.X = r.x;
    m.Y = r.y;
    m.Width = r.w;
    m.Height = r.h;
    m.Primary = r.primary;
    m.Name = base::Format("Bildschirm %d", static_cast<int>(i) + 1);
    out.push_back(std::move(m));
  }
  return out;
}

bool X11Desktop::Impl::StartDamage() {
  if (damage != 0) return true;
  if (!damage_ok) return false;
  x_error = 0;
  // Every report names what a drawing added to the damage: the rectangles
  // come with the events, and taking them needs no round trip.
  damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportDeltaRectangles);
  drawn.clear();
  if (!Sync() || x_error != 0) {
    // No damage reports from this server after all: full captures.
    damage_ok = false;
    if (!dead) XDamageDestroy(dpy, damage);
    damage = 0;
    return false;
  }
  return true;
}

bool X11Desktop::Impl::Damaged(std::vector<XRectangle>& out) {
  out.clear();
  if (damage == 0) return false;
  // A report comes for every part a drawing adds to the damage; emptying
  // the damage (no reply to wait for) makes the next drawing report again.
  // The pixels are read after the server has emptied it, so a drawing into
  // damage already reported, whose report may still be on its way, is
  // either in this capture's pixels or reported for the next one.
  (void)TakeEvents();
  if (drawn.empty()) return false;
  XDamageSubtract(dpy, damage, None, None);
  out.swap(drawn);
  drawn.clear();
  return true;
}

bool X11Desktop::Impl::TakeEvents() {
  // Damage reports are the only events this connection asks for. Looking
  // for them by type would read the connection again for every look that
  // finds none; the queue is emptied instead.
  bool damaged = false;
  int n = XEventsQueued(dpy, QueuedAfterReading);
  for (XEvent ev; n > 0 && !dead; n = XEventsQueued(dpy, QueuedAlready)) {
    XNextEvent(dpy, &ev);
    if (ev.type != damage_event + XDamageNotify) continue;
    const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent*>(&ev)->area;
    if (a.width == 0 || a.height == 0) continue;
    damaged = true;
    drawn.push_back(a);
    // A flood of small drawings is kept as its bounding box.
    if (drawn.size() > kMaxPendingRects) drawn.assign(1, Box(drawn));
  }
  return damaged;
}

// Fetch reads the screen's w × h pixels at the frame's x, y into the frame.
base::Status X11Desktop::Impl::Fetch(Frame& f, int x, int y, int w, int h, TileMarks* marks) {
  const int s = DefaultScreen(dpy);
  uint8_t* dst = f.out->Pix.data() + (static_cast<size_t>(y) * f.w + x) * 4;
  const size_t stride = static_cast<size_t>(f.w) * 4;
  x_error = 0;
  if (f.ximg != nullptr && f.attached) {
    XImage* img = f.ximg;
    if (w != f.w || h != f.h) {
      // A smaller image in the front of the same segment.
      img = XShmCreateImage(dpy, DefaultVisual(dpy, s), static_cast<unsigned>(DefaultDepth(dpy, s)), ZPixmap,
                            f.shm.shmaddr, &f.shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
      if (img == nullptr) return base::Fail(base::Error("Bildschirmaufnahme fehlgeschlagen"));
    }
    Bool ok = XShmGetImage(dpy, DefaultRootWindow(dpy), img, f.x0 + x, f.y0 + y, AllPlanes);
    if (ok && !dead && x_error == 0) Convert(img, dst, stride, w, h, marks, x, y);
    if (img != f.ximg) {
      img->data = nullptr;  // the segment's, not the image's
      XDestroyImage(img);
    }
    if (dead) return base::Fail(Lost());
    if (!ok || x_error != 0) return base::Fail(base::Error("Bildschirmaufnahme fehlgeschlagen"));
    return base::Ok();
  }
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), f.x0 + x, f.y0 + y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (dead) {
    if (img != nullptr) XDestroyImage(img);
    return base::Fail(Lost());
  }
  if (img == nullptr) return base::Fail(base::Error("Bildschirmaufnahme fehlgeschlagen"));
  Convert(img, dst, stride, w, h, marks, x, y);
  XDestroyImage(img);
  return base::Ok();
}

base::Result<ChangedCapture> X11Desktop::Impl::Grab(int monitor, bool changes) {
  auto r = GrabOnce(monitor, changes);
  if (!r) known.clear();
  return r;
}

base::Result<ScreenArea> X11Desktop::Impl::CaptureArea(int monitor, bool changes) {
  // A capture of changes takes the monitors from the last look for a while:
  // with nothing damaged it then needs no round trip to the server at all.
  if (dead) return base::Fail(Lost());
  const auto now = std::chrono::steady_clock::now();
  if (!changes || known.empty() || now - known_at >= kMonitorsFresh) {
    auto fresh = Rects();
    if (!fresh) return base::Fail(fresh.error());
    known = std::move(*fresh);
    known_at = now;
  }
  const std::vector<Rect>* rects = &known;
  if (monitor < 0 || static_cast<size_t>(monitor) >= rects->size()) return base::Fail(NoMonitor(monitor));
  // Buffers of monitors that went away are let go.
  while (!frames.empty() && static_cast<size_t>(frames.rbegin()->first) >= rects->size()) {
    FreeFrame(frames.rbegin()->second);
    frames.erase(std::prev(frames.end()));
  }
  const Rect* rect = &(*rects)[static_cast<size_t>(monitor)];
  // Only the part on the screen can be read.
  int s = DefaultScreen(dpy);
  int x0 = std::max(rect->x, 0), y0 = std::max(rect->y, 0);
  int x1 = std::min(rect->x + rect->w, DisplayWidth(dpy, s));
  int y1 = std::min(rect->y + rect->h, DisplayHeight(dpy, s));
  if (x1 - x0 < 1 || y1 - y0 < 1) return base::Fail(base::Error("ungültige Bildschirmgröße"));
  return ScreenArea{x0, y0, x1, y1};
}

base::Status X11Desktop::Impl::NewFrame(Frame& f, int w, int h) {
  FreeFrame(f);
  f.w = w;
  f.h = h;
  f.serial = 0;
  f.spares.clear();
  f.out = std::make_shared<Image>();
  f.out->Width = w;
  f.out->Height = h;
  f.out->Pix.assign(static_cast<size_t>(w) * h * 4, 0);
  if (use_shm && !AttachShm(f, w, h)) {
    // A server that cannot reach our memory (another host, another
    // namespace): plain image requests from now on.
    FreeFrame(f);
    use_shm = false;
    if (dead) return base::Fail(Lost());
  }
  return base::Ok();
}

bool X11Desktop::Impl::AttachShm(Frame& f, int w, int h) {
  int s = DefaultScreen(dpy);
  f.shm = {};
  f.ximg = XShmCreateImage(dpy, DefaultVisual(dpy, s), static_cast<unsigned>(DefaultDepth(dpy, s)), ZPixmap, nullptr,
                           &f.shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
  bool ok = false;
  if (f.ximg != nullptr) {
    f.shm.shmid =
        ::shmget(IPC_PRIVATE, static_cast<size_t>(f.ximg->bytes_per_line) * f.ximg->height, IPC_CREAT | 0600);
    if (f.shm.shmid >= 0) {
      void* addr = ::shmat(f.shm.shmid, nullptr, 0);
      if (addr != reinterpret_cast<void*>(-1)) {
        f.shm.shmaddr = f.ximg->data = static_cast<char*>(addr);
        f.shm.readOnly = False;
        x_error = 0;
        ok = XShmAttach(dpy, &f.shm) && Sync() && x_error == 0;
        f.attached = ok;
      }
      // The segment goes away once both sides have detached.
      ::shmctl(f.shm.shmid, IPC_RMID, nullptr);
    }
  }
  return ok;
}

base::Result<bool> X11Desktop::Impl::TakeDamage(int monitor, Frame& f, const ScreenArea& a, bool changes,
                                                 ChangedCapture& out) {
  std::vector<XRectangle> damaged;
  const bool partial = changes && f.serial != 0 && damage != 0;
  // The damage is taken before the pixels are read, so that what is drawn
  // meanwhile is reported again.
  if (changes && StartDamage() && Damaged(damaged)) damage_serial = out.Serial;
  if (dead) return base::Fail(Lost());
  // The damage is the screen's, the frames are the monitors': what this
  // capture took for another monitor waits there for its next capture.
  for (auto& [i, other] : frames) {
    if (i == monitor || other.serial == 0 || other.out == nullptr) continue;
    Keep(other.missed, damaged, other.x0, other.y0, other.x0 + other.w, other.y0 + other.h);
  }
  if (partial) damaged.insert(damaged.end(), f.missed.begin(), f.missed.end());
  f.missed.clear();
  if (partial) {
    for (const XRectangle& d : damaged) {
      const int rx0 = std::max<int>(d.x, a.x0), ry0 = std::max<int>(d.y, a.y0);
      const int rx1 = std::min<int>(d.x + d.width, a.x1), ry1 = std::min<int>(d.y + d.height, a.y1);
      if (rx0 < rx1 && ry0 < ry1) out.Rects.push_back({rx0 - a.x0, ry0 - a.y0, rx1 - rx0, ry1 - ry0});
    }
    if (out.Rects.size() > static_cast<size_t>(kMaxDamageRects)) out.Rects.assign(1, Bounds(out.Rects));
    out.Since = f.serial;
    out.What = out.Rects.empty() ? ChangedCapture::Change::Unchanged : ChangedCapture::Change::Rects;
  }
  return partial;
}

bool X11Desktop::Impl::NextImage(Frame& f, const std::vector<ChangedRect>& changed, bool all) {
  // A picture handed out before stays as it was: while someone holds it the
  // frame reads into another image, one of the earlier pictures nobody holds
  // any more, else a new one (an acquire fence pairs with the release of
  // their references). That image is first made the picture handed out (its
  // pixels copied where it is behind), then exactly the damage is read into
  // it: nothing the capture does not report gets into the new picture.
  // (Reading more of the screen, the whole of it into a new image or a box
  // around the damage, would take in drawings made after the damage was
  // taken, whose reports come with the next capture: compared in place then,
  // they would look unchanged and never be reported.)
  const bool held = f.out.use_count() > 1;
  std::atomic_thread_fence(std::memory_order_acquire);
  const int w = f.w, h = f.h;
  // Earlier pictures held elsewhere fall behind by as much.
  for (Frame::spare& sp : f.spares) {
    if (all) {
      sp.whole = true;
      sp.stale.clear();
    } else if (!sp.whole) {
      sp.stale.insert(sp.stale.end(), changed.begin(), changed.end());
      if (sp.stale.size() > static_cast<size_t>(kMaxDamageRects)) sp.stale.assign(1, Bounds(sp.stale));
    }
  }
  if (!held) {
    // Nobody holds the picture: nobody is going to give one back either.
    std::erase_if(f.spares, [](const Frame::spare& sp) { return sp.img.use_count() == 1; });
    return false;
  }
  auto free = std::find_if(f.spares.begin(), f.spares.end(), [&](const Frame::spare& sp) {
    return sp.img.use_count() == 1 && sp.img->Width == w && sp.img->Height == h;
  });
  std::atomic_thread_fence(std::memory_order_acquire);
  Frame::spare behind{f.out, changed, all};
  std::shared_ptr<Image> next;
  std::vector<ChangedRect> behindBy;  // where next differs from the picture handed out
  bool behindAll = true;
  if (free != f.spares.end()) {
    next = std::move(free->img);
    behindAll = free->whole;
    behindBy = std::move(free->stale);
    f.spares.erase(free);
  } else {
    next = std::make_shared<Image>();
    next->Width = w;
    next->Height = h;
    next->Pix.resize(static_cast<size_t>(w) * h * 4);
  }
  if (!all) {
    const size_t stride = static_cast<size_t>(w) * 4;
    if (behindAll) {
      std::memcpy(next->Pix.data(), f.out->Pix.data(), next->Pix.size());
    } else {
      for (const ChangedRect& r : behindBy) {
        for (int y = r.Y; y < r.Y + r.H; ++y) {
          const size_t o = static_cast<size_t>(y) * stride + static_cast<size_t>(r.X) * 4;
          std::memcpy(next->Pix.data() + o, f.out->Pix.data() + o, static_cast<size_t>(r.W) * 4);
        }
      }
    }
  }
  f.out = std::move(next);
  if (f.spares.size() < kMaxSpares) f.spares.push_back(std::move(behind));
  return true;
}

base::Status X11Desktop::Impl::ReadChanges(Frame& f, const std::vector<ChangedRect>& reads, bool all,
                                           TileMarks* narrow) {
  if (all) return Fetch(f, 0, 0, f.w, f.h);
  // Every read is a round trip to the server: rectangles close together
  // (a window and where it was) are read as their bounding box where the
  // read compares.
  ChangedRect box = Bounds(reads);
  int64_t area = 0;
  for (const ChangedRect& r : reads) area += static_cast<int64_t>(r.W) * r.H;
  if (narrow != nullptr && static_cast<int64_t>(box.W) * box.H <= 2 * area + kMergeSlack) {
    return Fetch(f, box.X, box.Y, box.W, box.H, narrow);
  }
  for (const ChangedRect& r : reads) {
    if (auto st = Fetch(f, r.X, r.Y, r.W, r.H, narrow); !st) return st;
  }
  return base::Ok();
}

base::Result<ChangedCapture> X11Desktop::Impl::GrabOnce(int monitor, bool changes) {
  auto area = CaptureArea(monitor, changes);
  if (!area) return base::Fail(area.error());
  const int x0 = area->x0, y0 = area->y0, w = area->x1 - x0, h = area->y1 - y0;
  Frame& f = frames[monitor];
  if (f.out == nullptr || f.w != w || f.h != h) {
    if (auto st = NewFrame(f, w, h); !st) return base::Fail(st.error());
  }
  if (f.x0 != x0 || f.y0 != y0) f.serial = 0;
  f.x0 = x0;
  f.y0 = y0;

  ChangedCapture out;
  out.Serial = ++serial;
  auto partial = TakeDamage(monitor, f, *area, changes, out);
  if (!partial) return base::Fail(partial.error());
  if (out.What == ChangedCapture::Change::Unchanged) {
    f.serial = out.Serial;
    out.Pic = f.out;
    return out;
  }

  // The screen changed from the last picture inside out.Rects (anywhere:
  // all).
  const bool all = !*partial;
  const bool held = NextImage(f, out.Rects, all);
  f.serial = 0;  // until the picture is whole again
  if (test_before_read) test_before_read();
  // Read into the previous picture itself, the damage is narrowed to the
  // blocks whose pixels changed (a scrolled terminal is damaged whole but
  // changes in part; a redraw may change nothing): a read of more than the
  // damage is compared as it goes, so it reports what it takes in.
  TileMarks marks;
  TileMarks* narrow = nullptr;
  if (*partial && !held) {
    marks.Reset(w, h);
    narrow = &marks;
  }
  if (auto st = ReadChanges(f, out.Rects, all, narrow); !st) {
    // The picture is in parts: every other one is behind it anywhere now.
    for (Frame::spare& sp : f.spares) sp.whole = true;
    return base::Fail(st.error());
  }
  if (narrow != nullptr) {
    out.Rects = marks.Runs(w, h);
    if (out.Rects.empty()) out.What = ChangedCapture::Change::Unchanged;
  }
  f.serial = out.Serial;
  out.Pic = f.out;
  return out;
}

base::Result<std::shared_ptr<const Image>> X11Desktop::Capture(int monitor) {
  Calling c(impl_.get());
  auto r = impl_->Grab(monitor, false);
  if (!r) return base::Fail(r.error());
  return std::move(r->Pic);
}

base::Result<ChangedCapture> X11Desktop::CaptureChanges(int monitor) {
  Calling c(impl_.get());
  return impl_->Grab(monitor, true);
}

bool X11Desktop::WaitForChange(int wakeFd, base::Duration max, uint64_t since) {
  Impl& im = *impl_;
  int xfd = -1;
  {
    Calling c(&im);
    // Without damage reports (or before the first capture asked for them)
    // only polling sees changes.
    if (im.dead || im.damage == 0 || !im.queued.Valid()) return false;
    // Reports another caller's capture took after ours are gone from the
    // connection: that caller has changes we have not seen.
    if (since != 0 && im.damage_serial > since) return true;
    im.queued.Drain();
    (void)im.TakeEvents();
    if (!im.drawn.empty() || im.dead) return true;
    xfd = ConnectionNumber(im.dpy);
  }
  pollfd fds[3] = {{xfd, POLLIN, 0}, {im.queued.Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t n = wakeFd >= 0 ? 3 : 2;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(max + std::chrono::microseconds(999)).count();
  (void)::poll(fds, n, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  return true;
}

base::Status X11Desktop::MouseMove(int monitor, int x, int y) {
  Impl& im = *impl_;
  Calling c(&im);
  auto rect = im.MonitorRect(monitor);
  if (!rect) return base::Fail(rect.error());
  if (!im.xtest) return base::Fail(base::Error("Eingabesteuerung ist auf diesem X-Server nicht verfügbar"));
  XTestFakeMotionEvent(im.dpy, DefaultScreen(im.dpy), rect->x + x, rect->y + y, CurrentTime);
  return im.Sync();
}

base::Status X11Desktop::MouseButton(int button, bool down) {
  if (button < 0 || button > 2) return base::Fail(base::Errorf("ungültige Maustaste %d", button));
  Impl& im = *impl_;
  Calling c(&im);
  if (im.dead) return base::Fail(Lost());
  if (!im.xtest) return base::Fail(base::Error("Eingabesteuerung ist auf diesem X-Server nicht verfügbar"));
  XTestFakeButtonEvent(im.dpy, kButtons[button], down ? True : False, CurrentTime);
  return im.Sync();
}

base::Status X11Desktop::MouseWheel(int dx, int dy) {
  Impl& im = *impl_;
  Calling c(&im);
  if (im.dead) return base::Fail(Lost());
  if (!im.xtest) return base::Fail(base::Error("Eingabesteuerung ist auf diesem X-Server nicht verfügbar"));
  // Deltas below a notch add up until they make one; the remainder keeps
  // its sign, and a change of direction starts from zero.
  auto notches = [](int& acc, int delta) {
    if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;
    acc += std::clamp(delta, -kNotch * kMaxNotches, kNotch * kMaxNotches);
    int n = acc / kNotch;
    acc -= n * kNotch;
    return n;
  };
  int ny = notches(im.wheel_y, dy);
  int nx = notches(im.wheel_x, dx);
  if (ny != 0) im.Click(ny > 0 ? 4u : 5u, std::min(std::abs(ny), kMaxNotches));
  if (nx != 0) im.Click(nx > 0 ? 7u : 6u, std::min(std::abs(nx), kMaxNotches));
  return im.Sync();
}

base::Status X11Desktop::Key(uint16_t scan, bool extended, bool down) {
  const KeyPos* k = FindKey(scan, extended);
  auto unsupported = [scan] { return base::Fail(base::Errorf("Taste %#x wird unter X11 nicht unterstützt", scan)); };
  if (k == nullptr) return unsupported();
  Impl& im = *impl_;
  Calling c(&im);
  if (im.dead) return base::Fail(Lost());
  if (!im.xtest) return base::Fail(base::Error("Eingabesteuerung ist auf diesem X-Server nicht verfügbar"));
  unsigned code = im.KeyCode(*k);
  if (code == 0) return unsupported();
  XTestFakeKeyEvent(im.dpy, code, down ? True : False, CurrentTime);
  return im.Sync();
}

base::Result<std::u32string> X11Desktop::TypeText(std::u32string_view text) {
  Impl& im = *impl_;
  Calling c(&im);
  if (im.dead) return base::Fail(Lost());
  if (!im.xtest) return base::Fail(base::Error("Eingabesteuerung ist auf diesem X-Server nicht verfügbar"));
  std::u32string missed = im.typer.Type(im.dpy, text);
  if (im.dead) return base::Fail(Lost());
  return missed;
}

std::vector<unsigned> X11Desktop::SpareKeycodes() {
  std::lock_guard lk(impl_->mu);
  return impl_->typer.Spares();
}

base::Status X11Desktop::Close() {
  if (clip_) clip_->Close();
  Calling c(impl_.get());
  if (impl_->dpy != nullptr && !impl_->dead) impl_->typer.Restore(impl_->dpy);
  return base::Ok();
}

base::Result<std::vector<std::string>> X11Desktop::ClipboardFiles() {
  if (!clip_) return base::Fail(clip_err_);
  return clip_->Files();
}

uint32_t X11Desktop::ClipboardSequence() { return clip_ ? clip_->Sequence() : 0; }

base::Result<std::string> X11Desktop::ClipboardText() {
  if (!clip_) return base::Fail(clip_err_);
  return clip_->Text();
}

base::Status X11Desktop::SetClipboardFiles(const std::vector<std::string>& paths) {
  if (!clip_) return base::Fail(clip_err_);
  return clip_->SetFiles(paths);
}

base::Status X11Desktop::SetClipboardText(const std::string& text) {
  if (!clip_) return base::Fail(clip_err_);
  return clip_->SetText(text);
}

bool X11DisplayAnswers() {
  const char* name = ::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace quillowmar::platform
