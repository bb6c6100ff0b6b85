#include "agent/internal/platform/linux/demo_desktop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {
namespace {

constexpr int kStride = kDemoWidth * 4;

struct Rgb {
  uint8_t r, g, b;
};

void FillRect(std::vector<uint8_t>& pix, int x0, int y0, int w, int h, Rgb c) {
  int x1 = std::min(x0 + w, kDemoWidth), y1 = std::min(y0 + h, kDemoHeight);
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = pix.data() + static_cast<size_t>(y) * kStride + static_cast<size_t>(x0) * 4;
    for (int x = x0; x < x1; ++x, p += 4) {
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  }
}

// Background draws the still part: a gradient, two windows with title bars
// and lines of dark "words" on white, and a task bar.
std::vector<uint8_t> Background() {
  std::vector<uint8_t> pix(static_cast<size_t>(kStride) * kDemoHeight);
  for (int y = 0; y < kDemoHeight; ++y) {
    uint8_t* p = pix.data() + static_cast<size_t>(y) * kStride;
    for (int x = 0; x < kDemoWidth; ++x, p += 4) {
      p[0] = static_cast<uint8_t>(32 + x * 128 / kDemoWidth);
      p[1] = static_cast<uint8_t>(48 + y * 96 / kDemoHeight);
      p[2] = static_cast<uint8_t>(160 - (x + y) * 64 / (kDemoWidth + kDemoHeight));
      p[3] = 255;
    }
  }
  struct Window {
    int x, y, w, h;
    Rgb title;
  };
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (const Window& win : {Window{80, 60, 560, 380, {40, 90, 200}}, Window{700, 140, 480, 300, {200, 80, 40}}}) {
    FillRect(pix, win.x + 6, win.y + 6, win.w, win.h, {20, 20, 30});  // shadow
    FillRect(pix, win.x, win.y, win.w, win.h, {250, 250, 250});
    FillRect(pix, win.x, win.y, win.w, 28, win.title);
    FillRect(pix, win.x + win.w - 24, win.y + 6, 16, 16, {230, 60, 60});
    for (int line = win.y + 44; line + 10 < win.y + win.h - 12; line += 20) {
      int x = win.x + 16;
      while (true) {
        int word = 12 + static_cast<int>(next(60));
        if (x + word > win.x + win.w - 16) break;
        FillRect(pix, x, line, word, 10, {20, 20, 20});
        x += word + 8;
      }
    }
  }
  FillRect(pix, 0, kDemoHeight - 40, kDemoWidth, 40, {30, 30, 40});
  for (int i = 0; i < 6; ++i) {
    Rgb icon{static_cast<uint8_t>(90 + i * 25), 160, static_cast<uint8_t>(220 - i * 20)};
    FillRect(pix, 12 + i * 52, kDemoHeight - 32, 40, 24, icon);
  }
  return pix;
}

// SquareAt is where the square stands in the given frame: it bounces across
// the screen, so that two frames in a row never show it in the same place.
std::pair<int, int> SquareAt(uint64_t frame) {
  auto bounce = [](uint64_t pos, int range) {
    auto r = static_cast<uint64_t>(range);
    uint64_t p = pos % (2 * r);
    return static_cast<int>(p <= r ? p : 2 * r - p);
  };
  return {bounce(frame * kDemoStep, kDemoWidth - kDemoSquare), bounce(frame * 9, kDemoHeight - kDemoSquare)};
}

void CopyRect(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src, int x, int y, int w, int h) {
  for (int row = y; row < y + h; ++row) {
    size_t off = static_cast<size_t>(row) * kStride + static_cast<size_t>(x) * 4;
    std::memcpy(dst.data() + off, src.data() + off, static_cast<size_t>(w) * 4);
  }
}

}  // namespace

DemoDesktop::DemoDesktop(DesktopOptions opts, std::string events_file)
    : LinuxDesktopBase(std::move(opts)), events_file_(std::move(events_file)) {}

base::Result<std::vector<protocol::Monitor>> DemoDesktop::Monitors() {
  protocol::Monitor m;
  m.Index = 0;
  m.Width = kDemoWidth;
  m.Height = kDemoHeight;
  m.Primary = true;
  m.Name = kDemoMonitorName;
  return std::vector<protocol::Monitor>{m};
}

base::Result<std::shared_ptr<const Image>> DemoDesktop::Capture(int monitor) {
  if (monitor != 0) return base::Fail(base::Errorf("Bildschirm %d nicht vorhanden", monitor));
  std::lock_guard lk(capture_mu_);
  if (!image_) {
    background_ = Background();
    image_ = std::make_shared<Image>();
    image_->Width = kDemoWidth;
    image_->Height = kDemoHeight;
    image_->Pix = background_;
  } else if (square_x_ >= 0) {
    CopyRect(image_->Pix, background_, square_x_, square_y_, kDemoSquare, kDemoSquare);
  }
  auto [x, y] = SquareAt(frame_);
  // The square's colour and its inner mark change as well, so that every
  // frame differs from the one before even where the square overlaps itself.
  uint8_t shade = static_cast<uint8_t>(frame_ * 7);
  FillRect(image_->Pix, x, y, kDemoSquare, kDemoSquare, {255, shade, 0});
  FillRect(image_->Pix, x + kDemoSquare / 4, y + kDemoSquare / 4, kDemoSquare / 2, kDemoSquare / 2,
           {0, 0, static_cast<uint8_t>(255 - shade)});
  square_x_ = x;
  square_y_ = y;
  ++frame_;
  return std::shared_ptr<const Image>(image_);
}

base::Status DemoDesktop::event(const std::string& line) {
  if (events_file_.empty()) return base::Ok();
  std::lock_guard lk(events_mu_);
  int fd = ::open(events_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", events_file_));
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return base::Fail(base::FromErrno(n < 0 ? err : EIO, "write", events_file_));
  }
  return base::Ok();
}

base::Status DemoDesktop::Key(uint16_t scan, bool extended, bool down) {
  return event(base::Format("key %d ext=%d down=%d", scan, extended ? 1 : 0, down ? 1 : 0));
}

base::Status DemoDesktop::MouseButton(int button, bool down) {
  if (button < 0 || button > 2) return base::Fail(base::Errorf("ungültige Maustaste %d", button));
  return event(base::Format("button %d down=%d", button, down ? 1 : 0));
}

base::Status DemoDesktop::MouseMove(int monitor, int x, int y) {
  if (monitor != 0) return base::Fail(base::Errorf("Bildschirm %d nicht vorhanden", monitor));
  return event(base::Format("move %d %d %d", monitor, x, y));
}

base::Status DemoDesktop::MouseWheel(int dx, int dy) { return event(base::Format("wheel %d %d", dx, dy)); }

base::Result<std::string> DemoDesktop::ClipboardText() {
  std::lock_guard lk(clip_mu_);
  return clip_text_;
}

base::Status DemoDesktop::SetClipboardText(const std::string& text) {
  std::lock_guard lk(clip_mu_);
  clip_text_ = text;
  ++clip_seq_;
  return base::Ok();
}

uint32_t DemoDesktop::ClipboardSequence() {
  std::lock_guard lk(clip_mu_);
  return clip_seq_;
}

base::Result<std::vector<std::string>> DemoDesktop::ClipboardFiles() { return base::Fail(base::ErrNotSupported()); }
base::Status DemoDesktop::SetClipboardFiles(const std::vector<std::string>&) {
  return base::Fail(base::ErrNotSupported());
}
base::Status DemoDesktop::Close() { return base::Ok(); }

}  // namespace quillowmar::platform
