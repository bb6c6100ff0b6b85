#include "agent/internal/platform/macos/desktop.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/internal/platform/folders.hpp"
#include "internal/base/format.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform::mac {
namespace {

constexpr uint32_t kMaxDisplays = 16;
constexpr uint32_t kBitmapPremultipliedLast = 1;  // bytes R, G, B, A
constexpr int32_t kInterpolationNone = 1;

}  // namespace

bool screenRecordingAllowed(const Frameworks* fw, bool prompt) {
  if (fw == nullptr) return false;
  if (fw->CGPreflightScreenCaptureAccess == nullptr) return true;
  if (fw->CGPreflightScreenCaptureAccess()) return true;
  if (prompt) fw->CGRequestScreenCaptureAccess();
  return false;
}

bool accessibilityTrusted(const Frameworks* fw, bool prompt) {
  if (fw == nullptr) return false;
  if (!prompt) return fw->AXIsProcessTrusted() != 0;
  return withAutoreleasePool(*fw, [&] {
    id yes = fw->send(fw->cls.NSNumber, fw->sel.numberWithBool, objcBool{1});
    id opts = fw->send(fw->cls.NSDictionary, fw->sel.dictionaryWithObject_forKey, yes,
                       nsString(*fw, "AXTrustedCheckOptionPrompt"));
    return fw->AXIsProcessTrustedWithOptions(opts) != 0;
  });
}

desktop::desktop(const Frameworks& fw, DesktopOptions o, std::shared_ptr<base::Clock> clock, std::string volumes)
    : fw_(fw), clock_(std::move(clock)), volumes_(std::move(volumes)), opts(std::move(o)) {}

base::Result<std::shared_ptr<Desktop>> newDesktop(const Frameworks& fw, const DesktopOptions& opts,
                                                  std::shared_ptr<base::Clock> clock, std::string volumes) {
  // Capture, input and the clipboard run on threads of our own.
  cocoaThreads(fw);
  if (!opts.ClipboardOnly) {
    // Asking makes the system show its permission requests at start.
    (void)screenRecordingAllowed(&fw, true);
    (void)accessibilityTrusted(&fw, true);
  }
  return std::shared_ptr<Desktop>(std::make_shared<desktop>(fw, opts, std::move(clock), std::move(volumes)));
}

base::Result<std::shared_ptr<Desktop>> NewMacDesktop(const DesktopOptions& opts) {
  auto fw = loadFrameworks();
  if (!fw) return base::Fail(fw.error());
  return newDesktop(**fw, opts, base::Clock::Real());
}

base::Result<std::vector<uint32_t>> desktop::activeDisplays() {
  uint32_t ids[kMaxDisplays] = {};
  uint32_t n = 0;
  if (int32_t rc = fw_.CGGetActiveDisplayList(kMaxDisplays, ids, &n); rc != 0) {
    return base::Fail(base::Errorf("CGGetActiveDisplayList: Fehler %d", rc));
  }
  std::vector<uint32_t> list(ids, ids + std::min(n, kMaxDisplays));
  uint32_t main = fw_.CGMainDisplayID();
  std::stable_sort(list.begin(), list.end(), [main](uint32_t a, uint32_t b) { return a == main && b != main; });
  if (list.empty()) return base::Fail(base::Error("kein aktiver Bildschirm"));
  return list;
}

base::Result<std::vector<protocol::Monitor>> desktop::Monitors() {
  auto list = activeDisplays();
  if (!list) return base::Fail(list.error());
  uint32_t main = fw_.CGMainDisplayID();
  std::vector<protocol::Monitor> out;
  for (size_t i = 0; i < list->size(); i++) {
    cgRect b = fw_.CGDisplayBounds((*list)[i]);
    protocol::Monitor m;
    m.Index = static_cast<int64_t>(i);
    m.X = static_cast<int64_t>(b.Origin.X);
    m.Y = static_cast<int64_t>(b.Origin.Y);
    m.Width = static_cast<int64_t>(b.Size.Width);
    m.Height = static_cast<int64_t>(b.Size.Height);
    m.Primary = (*list)[i] == main;
    m.Name = base::Format("Bildschirm %d", i + 1);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<uint32_t> desktop::display(int index) {
  auto list = activeDisplays();
  if (!list) return base::Fail(list.error());
  if (index < 0 || static_cast<size_t>(index) >= list->size()) {
    return base::Fail(base::Errorf("Bildschirm %d nicht vorhanden", index));
  }
  return (*list)[static_cast<size_t>(index)];
}

bool desktop::captureAllowed() {
  base::MonoTime now = clock_->Mono();
  if (!permChecked || now - permCheck > base::seconds(1)) {
    permOK = screenRecordingAllowed(&fw_, false);
    permCheck = now;
    permChecked = true;
  }
  return permOK;
}

base::Result<std::shared_ptr<const Image>> desktop::Capture(int monitor) {
  auto id = display(monitor);
  if (!id) return base::Fail(id.error());
  std::lock_guard lock(mu);
  autoreleasePool pool(fw_);  // these run on the sessions' threads
  if (!captureAllowed()) {
    (void)screenRecordingAllowed(&fw_, true);
    return base::Fail(base::Error(kScreenRecordingDenied));
  }
  cgRect b = fw_.CGDisplayBounds(*id);
  // Truncated toward zero, as the integers of the monitor list (a size that
  // is not a number counts as below 1).
  double fw = b.Size.Width, fh = b.Size.Height;
  if (!(fw >= 1) || !(fh >= 1)) {
    return base::Fail(base::Error("ungültige Bildschirmgröße"));
  }
  int width = static_cast<int>(fw), height = static_cast<int>(fh);
  cfRef img = fw_.CGDisplayCreateImage(*id);
  if (img == nullptr) return base::Fail(base::Error("Bildschirmaufnahme fehlgeschlagen"));
  struct imageReleaser {
    const Frameworks& f;
    cfRef r;
    ~imageReleaser() { f.CGImageRelease(r); }
  } releaseImage{fw_, img};

  std::shared_ptr<Image>& buf = frames[*id];
  if (!buf || buf->Width != width || buf->Height != height) {
    buf = std::make_shared<Image>();
    buf->Width = width;
    buf->Height = height;
    buf->Pix.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  }

  cfRef space = fw_.CGColorSpaceCreateDeviceRGB();
  struct spaceReleaser {
    const Frameworks& f;
    cfRef r;
    ~spaceReleaser() {
      if (r) f.CGColorSpaceRelease(r);
    }
  } releaseSpace{fw_, space};

  cfRef ctx = fw_.CGBitmapContextCreate(buf->Pix.data(), static_cast<size_t>(width), static_cast<size_t>(height), 8,
                                        static_cast<size_t>(buf->Stride()), space, kBitmapPremultipliedLast);
  if (ctx == nullptr) return base::Fail(base::Error("Bitmap-Kontext konnte nicht erstellt werden"));
  fw_.CGContextSetInterpolationQuality(ctx, kInterpolationNone);
  fw_.CGContextDrawImage(ctx, cgRect{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}}, img);
  fw_.CGContextRelease(ctx);
  return std::shared_ptr<const Image>(buf);
}

base::Result<std::vector<protocol::Entry>> desktop::Roots() {
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return UserRoots(*home, {volumes_});
}

base::Result<std::string> desktop::IncomingDir() {
  auto home = HomeDir();
  if (!home) return home;
  std::string dir = Join(*home, "Desktop");
  if (auto s = MakeDirs(dir, 0755); !s) return base::Fail(s.error());
  return dir;
}

base::Result<std::string> desktop::ClipboardDir() {
  auto home = HomeDir();
  if (!home) return home;
  std::string dir = Join(Join(Join(Join(*home, "Library"), "Caches"), "Quillowmar"), "Zwischenablage");
  if (auto s = MakeDirs(dir, 0700); !s) return base::Fail(s.error());
  return dir;
}

std::string desktop::UserName() {
  std::call_once(userOnce, [this] {
    std::string name;
    if (PasswdEntry(nullptr, &name)) userName = name;
  });
  return userName;
}

base::Status desktop::RunAsUser(const std::function<base::Status()>& fn) {
  // The agent already runs as the logged-in user.
  if (!fn) return base::Ok();
  return fn();
}

base::Status desktop::SecureAttention() { return base::Fail(base::ErrNotSupported()); }

base::Status desktop::Close() { return base::Ok(); }

}  // namespace quillowmar::platform::mac
