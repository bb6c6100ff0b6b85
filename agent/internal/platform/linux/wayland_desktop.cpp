/*
 * Drives a GNOME desktop under Wayland over the session bus: a Mutter remote-desktop session takes
 * input and clipboard, and a linked screen-cast session gives a PipeWire stream per monitor.
 * Pictures arrive on the PipeWire thread in Frame and bus signals on a loop thread in Signal;
 * callers read what both left behind through CaptureChanges, WaitForChange and the clipboard
 * methods. The shared state sits in Impl under mu. Where both locks are needed reopen_mu is taken
 * first, and bus calls are made without mu. Input, capture and clipboard access go through Revive,
 * which replaces a session the compositor ended.
 */
#include "agent/internal/platform/linux/wayland_desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/internal/platform/linux/clipboard_pipe.hpp"
#include "agent/internal/platform/linux/file_uri.hpp"
#include "agent/internal/platform/linux/wayland_pipewire.h"
#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/waker.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {

namespace {

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kRDSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kSCSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kSCStream = "org.gnome.Mutter.ScreenCast.Stream";
// The full type of the GetCurrentState reply. GDBus checks the reply against it and fails the call
// on a mismatch, so ParseState can unpack the value without checking its shape again.
constexpr const char* kStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

constexpr const char* kMimeUtf8 = "text/plain;charset=utf-8";
constexpr const char* kMimePlain = "text/plain";
constexpr const char* kMimeUriList = "text/uri-list";
constexpr const char* kMimeGnomeFiles = "x-special/gnome-copied-files";
// A clipboard text or file list read from another program, at most.
constexpr size_t kMaxClipboardRead = 16u << 20;
// Damage rectangles kept for a picture before it counts as changed whole.
constexpr size_t kMaxRects = 256;
// The wheel delta that makes one notch: MouseWheel takes 240 as two notches and 60 as half of one.
constexpr int kNotch = 120;

// Lets a unique_ptr own one GVariant reference. Values unpacked with "@" in a format string, and
// children from g_variant_iter_next_value, come with a reference of their own; wrapping them at
// once releases them on every way out, early returns and continue included.
struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// Takes ownership of err: the message is copied before the error is freed, so err must not be used
// afterwards. A null error or one without a message gives the fallback text.
std::string TakeError(GError* err) {
  std::string s = err && err->message ? err->message : "unbekannter Fehler";
  if (err) g_error_free(err);
  return s;
}

// Strips the D-Bus error name GDBus puts in front of a remote error.
std::string CallError(GError* err) {
  // Stripping edits the message inside err, so it has to come before TakeError copies and frees
  // it. Local errors such as a timeout carry no such prefix and stay as they are.
  if (err && g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
  return TakeError(err);
}

// Opens a connection of its own instead of the process-wide shared one, so closing it on shutdown
// cuts off no other user of the session bus. On failure it returns null and fills why; on success
// the caller owns the connection and has to close and unref it.
GDBusConnection* ConnectSessionBus(std::string* why) {
  GError* err = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (addr == nullptr) {
    *why = "Sitzungsbus nicht erreichbar: " + TakeError(err);
    return nullptr;
  }
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(addr, flags, nullptr, nullptr, &err);
  g_free(addr);
  if (c == nullptr) {
    *why = "Sitzungsbus nicht erreichbar: " + TakeError(err);
    return nullptr;
  }
  // With exit-on-close set, GDBus would end the whole process when the bus goes away. Here the
  // desktop has to outlive that and report an error instead.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// One blocking method call. A floating params value is consumed by it, also when the call fails.
// With reply null any reply type is accepted; otherwise a reply of another type counts as an
// error. The error text starts with interface and method, so the failing step shows in the log.
base::Result<Variant> Call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                           const char* method, GVariant* params, const char* reply, int timeout_ms) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, params,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &err);
  if (r == nullptr) return base::Fail(base::Errorf("%s.%s: %s", iface, method, CallError(err)));
  return Variant(r);
}

// Asks the bus which of the three names have an owner right now. An empty list means that all are
// present; an error means the bus could not be asked, which callers must keep apart from
// "missing".
base::Result<std::vector<std::string>> Missing(GDBusConnection* c) {
  std::vector<std::string> missing;
  for (const char* name : {kMutterRemoteDesktop, kMutterScreenCast, kMutterDisplayConfig}) {
    auto r = Call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  g_variant_new("(s)", name), "(b)", 5000);
    if (!r) return base::Fail(r.error());
    gboolean has = FALSE;
    g_variant_get(r->get(), "(b)", &has);
    if (!has) missing.emplace_back(name);
  }
  return missing;
}

struct MonitorInfo {
  std::string connector;
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// ParseState reads GetCurrentState: each logical monitor's position, its
// first monitor's connector and current mode; the primary first, then the
// compositor's order.
base::Result<std::vector<MonitorInfo>> ParseState(GVariant* state) {
  // Reads the reply in two passes because sizes and positions are in different arrays: the first
  // notes each connector's current mode, the second walks the logical monitors and looks the size
  // up by connector.
  GVariant *mons = nullptr, *logical = nullptr, *props = nullptr;
  guint32 serial = 0;
  g_variant_get(state, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial, &mons, &logical,
                &props);
  Variant m(mons), l(logical), p(props);
  struct Mode {
    int w = 0, h = 0;
  };
  std::vector<std::pair<std::string, Mode>> modes;
  GVariantIter it;
  g_variant_iter_init(&it, mons);
  GVariant* mon = nullptr;
  while ((mon = g_variant_iter_next_value(&it)) != nullptr) {
    Variant hold(mon);
    const gchar *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
    GVariant *modeList = nullptr, *monProps = nullptr;
    g_variant_get(mon, "((&s&s&s&s)@a(siiddada{sv})@a{sv})", &connector, &vendor, &product, &serialText, &modeList,
                  &monProps);
    Variant ml(modeList), mp(monProps);
    // Stays 0 x 0 when no mode is marked current, as for a monitor that is switched off. The size
    // check at the end of the second pass then leaves such a monitor out.
    Mode current;
    GVariantIter mi;
    g_variant_iter_init(&mi, modeList);
    GVariant* mode = nullptr;
    while ((mode = g_variant_iter_next_value(&mi)) != nullptr) {
      Variant mh(mode);
      const gchar* id = nullptr;
      gint32 w = 0, h = 0;
      gdouble rate = 0, scale = 0;
      GVariant *scales = nullptr, *modeProps = nullptr;
      g_variant_get(mode, "(&siidd@ad@a{sv})", &id, &w, &h, &rate, &scale, &scales, &modeProps);
      Variant sh(scales), ph(modeProps);
      // GLib writes an int-sized gboolean through this pointer, so a C++ bool would be too small
      // for it.
      gboolean isCurrent = FALSE;
      if (g_variant_lookup(modeProps, "is-current", "b", &isCurrent) && isCurrent) current = {w, h};
    }
    modes.emplace_back(connector, current);
  }
  std::vector<MonitorInfo> out;
  g_variant_iter_init(&it, logical);
  GVariant* lm = nullptr;
  while ((lm = g_variant_iter_next_value(&it)) != nullptr) {
    Variant hold(lm);
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    GVariant *members = nullptr, *lprops = nullptr;
    g_variant_get(lm, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &members, &lprops);
    Variant mh(members), ph(lprops);
    // Several monitors that mirror each other form one logical monitor. Its first member stands
    // for them all, and one without members has nothing to record.
    if (g_variant_n_children(members) == 0) continue;
    const gchar *connector = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;
    g_variant_get_child(members, 0, "(&s&s&s&s)", &connector, &a, &b, &c);
    MonitorInfo info;
    info.connector = connector;
    info.x = x;
    info.y = y;
    info.primary = primary;
    // The size is the mode's pixel count and the scale is not applied: a 3840x2160 mode at scale 2
    // stays 3840x2160. With a quarter turn it becomes 2160x3840 below.
    for (const auto& [name, mode] : modes) {
      if (name == info.connector) {
        info.w = mode.w;
        info.h = mode.h;
      }
    }
    // A quarter turn (transforms 1, 3 and their flipped forms 5, 7) swaps
    // the picture's sides.
    if (transform % 2 == 1) std::swap(info.w, info.h);
    if (info.w > 0 && info.h > 0) out.push_back(std::move(info));
  }
  if (out.empty()) return base::Fail(base::Error(kNoDisplayText));
  // The order decides the monitor indexes callers use, so the primary becomes index 0 and the
  // others keep their order: A, B (primary), C gives B, A, C. Where the compositor names no
  // primary, the first one is marked, so exactly the front entry can be relied on to be primary.
  std::stable_partition(out.begin(), out.end(), [](const MonitorInfo& i) { return i.primary; });
  if (!out.front().primary) out.front().primary = true;
  return out;
}

// One picture the desktop has handed out or may hand out: behind lists
// what changed in the stream since the picture was last brought up to date
// (everything when all).
struct Picture {
  // Shared with the callers of a capture. A use count of 1 means that only this list holds the
  // image, and then Frame may write into it again.
  std::shared_ptr<Image> img;
  std::vector<ChangedRect> behind;
  bool all = true;
};

// Adds rectangles until the list would pass kMaxRects, then gives up on detail: with 250 kept and
// 10 new ones, 260 exceeds 256, so the list is emptied and all is set. While all is set further
// rectangles are ignored, since they are covered already.
void AddRects(std::vector<ChangedRect>& to, bool& all, const std::vector<ChangedRect>& rects) {
  if (all) return;
  if (to.size() + rects.size() > kMaxRects) {
    all = true;
    to.clear();
    return;
  }
  to.insert(to.end(), rects.begin(), rects.end());
}

// Convert copies the rectangle of the stream's picture into img as RGBA
// with opaque alpha.
void Convert(const qm_pw_frame& f, Image& img, const ChangedRect& r) {
  // The rectangle must lie inside both pictures, for nothing is checked here. The source steps by
  // the stream's stride in bytes, which may include padding, while the target rows are packed. For
  // X=2, Y=1, a stride of 64 and a width of 10, reading starts at byte 64+8=72 and writing at
  // (10+2)*4=48.
  const bool bgr = f.format == QM_PW_BGRX;
  for (int y = r.Y; y < r.Y + r.H; ++y) {
    const uint8_t* src = f.data + static_cast<size_t>(y) * static_cast<size_t>(f.stride) + static_cast<size_t>(r.X) * 4;
    uint8_t* dst = img.Pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(r.X)) * 4;
    if (bgr) {
      for (int x = 0; x < r.W; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < r.W; ++x, src += 4, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
      }
    }
  }
}

// Cuts r down to the picture and returns false when nothing is left. In a 100x12 picture, X=-5,
// Y=10, W=20, H=5 becomes X=0, Y=10, W=15, H=2. Frame relies on this before the rectangles reach
// Convert.
bool Clip(ChangedRect& r, int w, int h) {
  int x0 = std::max(r.X, 0), y0 = std::max(r.Y, 0);
  int x1 = std::min(r.X + r.W, w), y1 = std::min(r.Y + r.H, h);
  if (x1 <= x0 || y1 <= y0) return false;
  r = {x0, y0, x1 - x0, y1 - y0};
  return true;
}

}  // namespace

// Either variable is enough. An empty WAYLAND_DISPLAY counts as not set, so the session type then
// decides.
bool WaylandSessionEnv() {
  const char* wl = ::getenv("WAYLAND_DISPLAY");
  const char* type = ::getenv("XDG_SESSION_TYPE");
  return (wl != nullptr && *wl != '\0') || (type != nullptr && std::string_view(type) == "wayland");
}

// Checks over a short-lived connection, so it can be asked without opening a desktop. The result
// holds copies of the names and stays valid after the connection is closed.
base::Result<std::vector<std::string>> MissingMutterInterfaces() {
  std::string why;
  GDBusConnection* c = ConnectSessionBus(&why);
  if (c == nullptr) return base::Fail(base::Error(why));
  auto m = Missing(c);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return m;
}

struct WaylandDesktop::Impl {
  struct Monitor;
  // What the PipeWire callback gets as its user pointer. It lives inside its Monitor, which is
  // allocated on the heap, so the address holds while the list of monitors is moved; the Monitor
  // has to outlive its stream.
  struct FrameSink {
    Impl* impl = nullptr;
    size_t index = 0;
  };
  struct Monitor {
    MonitorInfo info;
    std::string stream_path;
    uint32_t node = 0;
    bool node_known = false;
    qm_pw_stream* pw = nullptr;
    FrameSink sink;
    // The pictures: current is the newest; the others are kept for reuse
    // once nobody holds them.
    std::vector<Picture> pictures;
    // Index into pictures, -1 until the stream's first picture. It has to be moved along when an
    // entry before it is erased.
    int current = -1;
    // What changed since the last CaptureChanges of this monitor.
    std::vector<ChangedRect> damage;
    // True from the start, so the first capture of a monitor reports an unknown change and the
    // caller takes the whole picture.
    bool damage_all = true;
    // Serial of this monitor's latest capture, 0 before the first. It goes out as Since with the
    // next one, and damage covers the time between the two.
    uint64_t last_serial = 0;
    std::string error;
  };

  Options opt;
  std::shared_ptr<base::Logger> log;
  GDBusConnection* bus = nullptr;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loop_thread;
  std::vector<guint> subscriptions;
  qm_pw* pw = nullptr;

  // One session is opened or reopened at a time; taken before mu.
  std::mutex reopen_mu;

  std::mutex mu;  // everything below
  std::condition_variable changed;
  // The remote-desktop and screen-cast sessions of now (empty while none).
  std::string rd_path, sc_path;
  // The session's monitors; a reopened session has new ones (a capture
  // waiting for a picture holds on to its monitor).
  std::vector<std::shared_ptr<Monitor>> monitors;
  uint64_t generation = 0;  // sessions opened
  uint64_t reopens = 0;     // sessions opened after the first
  // Set by Shutdown and not cleared again: a closed desktop is not reopened, unlike one whose
  // session the compositor ended.
  bool closed = false;
  bool ended = false;  // the compositor closed the session (or went away)
  bool stale = false;  // the compositor's monitors changed since the session began
  // Reopening after the session ended: not before reopen_at; the wait
  // doubles from opt.reopen_first up to opt.reopen_max while sessions end
  // before a picture came, and is none again once a picture came.
  base::Duration reopen_delay{0};
  std::chrono::steady_clock::time_point reopen_at{};
  // Counted across all monitors and raised before use, so 0 is never the serial of a capture and
  // can stand for "none yet".
  uint64_t serial = 0;
  uint64_t arrivals = 0;             // pictures received, all monitors
  uint64_t arrivals_at_capture = 0;  // arrivals at the latest capture
  // Wakers on the stacks of threads inside WaitForChange. Each thread takes its own out under mu
  // before it returns; otherwise WakeLocked would use a dead pointer.
  std::vector<base::Waker*> waiters;
  // Clipboard: the owner's types, whether this session owns it, what it
  // offers then, and the sequence.
  std::vector<std::string> clip_mimes;
  // While set, clip_text or clip_files (chosen by clip_is_files) is what other programs paste, and
  // reads are answered from there without asking the compositor.
  bool clip_ours = false;
  bool clip_enabled = false;
  std::string clip_text;
  std::vector<std::string> clip_files;
  bool clip_is_files = false;
  // Goes up when another program takes the clipboard and when this desktop sets it, so callers can
  // compare numbers instead of contents.
  uint32_t clip_seq = 0;

  std::once_flag close_once;

  std::string RdPath() {
    std::lock_guard lk(mu);
    return rd_path;
  }

  // Calls a method on the session of now. It takes mu to read the path, so a caller that already
  // holds mu would deadlock. Without a session the path is empty, which is why callers check
  // Usable first.
  base::Result<Variant> RD(const char* method, GVariant* params, const char* reply = nullptr) {
    return Call(bus, kMutterRemoteDesktop, RdPath().c_str(), kRDSession, method, params, reply, opt.call_timeout_ms);
  }

  // Needs mu. There are two kinds of sleepers to reach: OpenStreams and CaptureChanges wait on the
  // condition variable, while WaitForChange sits in poll and needs a descriptor to become
  // readable.
  void WakeLocked() {
    changed.notify_all();
    for (auto* w : waiters) w->Wake();
  }

  // Needs mu. Tells a desktop closed for good from one without a session at the moment, where a
  // later call may succeed through Revive.
  base::Status Usable() {
    if (closed) return base::Fail(base::Error("Desktop geschlossen"));
    if (ended || monitors.empty()) return base::Fail(base::Error(kWaylandClosedText));
    return base::Ok();
  }

  // A stream of the session failed: its node went away (the compositor
  // ended the stream, or PipeWire or the compositor went away).
  bool StreamFailedLocked() const {
    return std::ranges::any_of(monitors, [](const auto& m) { return !m->error.empty(); });
  }

  static void OnFrame(void* user, const qm_pw_frame* f) {
    auto* sink = static_cast<FrameSink*>(user);
    sink->impl->Frame(sink->index, f);
  }

  // Frame runs on the PipeWire thread for every picture of a stream.
  void Frame(size_t index, const qm_pw_frame* f) {
    std::lock_guard lk(mu);
    Monitor& m = *monitors[index];
    if (m.pw == nullptr) return;  // the stream is being closed
    if (f == nullptr) {
      char err[256];
      qm_pw_stream_error(m.pw, err, sizeof err);
      m.error = err;
      WakeLocked();
      return;
    }
    if (f->width <= 0 || f->height <= 0) return;
    std::vector<ChangedRect> rects;
    // Without damage information the whole picture counts as changed. The loop below is then
    // skipped and rects stays empty.
    bool all = f->damage_known == 0;
    for (int i = 0; i < f->nrects && !all; ++i) {
      ChangedRect r{f->rects[i].x, f->rects[i].y, f->rects[i].w, f->rects[i].h};
      if (Clip(r, f->width, f->height)) rects.push_back(r);
    }
    if (!all && rects.empty()) return;  // nothing of the picture changed
    // The new changes are noted for every kept picture, also those not written this time, because
    // each one lags behind the stream by a different amount. If B was last written two frames ago,
    // its list holds the rectangles of both frames and copying them from the newest frame brings
    // it up to date.
    for (auto& p : m.pictures) {
      if (p.img->Width != f->width || p.img->Height != f->height || all) {
        p.all = true;
        p.behind.clear();
      } else {
        AddRects(p.behind, p.all, rects);
      }
    }
    // The picture written: the current one when nobody else holds it, else
    // one nobody holds any more, else a new one (at most three are kept).
    int target = -1;
    // Captures copy the pointer under mu, and mu is held here, so a count of 1 cannot rise while
    // the picture is being written. Writing into one with a higher count would change a picture
    // somebody is still reading.
    if (m.current >= 0 && m.pictures[m.current].img.use_count() == 1) target = m.current;
    for (size_t i = 0; target < 0 && i < m.pictures.size(); ++i) {
      if (m.pictures[i].img.use_count() == 1) target = static_cast<int>(i);
    }
    if (target < 0) {
      if (m.pictures.size() >= 3) {
        // Makes room by dropping the first entry that is not the current one. With three pictures
        // and current 2, entry 0 goes, current becomes 1 and the new picture lands at 2. Whoever
        // holds the dropped image keeps it alive through the shared pointer.
        m.pictures.erase(m.pictures.begin() + (m.current == 0 ? 1 : 0));
        if (m.current > 0) --m.current;
      }
      m.pictures.push_back(Picture{});
      target = static_cast<int>(m.pictures.size()) - 1;
    }
    Picture& p = m.pictures[target];
    if (!p.img || p.img->Width != f->width || p.img->Height != f->height) {
      auto img = std::make_shared<Image>();
      img->Width = f->width;
      img->Height = f->height;
      img->Pix.assign(static_cast<size_t>(f->width) * static_cast<size_t>(f->height) * 4, 0);
      p.img = std::move(img);
      p.all = true;
    }
    // Must follow the size check, which sets all for a fresh buffer: that one is filled with zeros
    // and holds nothing of the screen that a partial copy could build on.
    if (p.all) {
      Convert(*f, *p.img, ChangedRect{0, 0, f->width, f->height});
    } else {
      for (const auto& r : p.behind) Convert(*f, *p.img, r);
    }
    p.behind.clear();
    p.all = false;
    bool resized = m.current < 0 || m.pictures[m.current].img.get() == nullptr ||
                   m.pictures[m.current].img->Width != f->width || m.pictures[m.current].img->Height != f->height;
    m.current = target;
    if (all || resized) {
      m.damage_all = true;
      m.damage.clear();
    } else {
      AddRects(m.damage, m.damage_all, rects);
    }
    ++arrivals;
    // A picture proves that the session works, so the next reopening starts again from the
    // shortest delay instead of doubling the last one.
    reopen_delay = base::Duration{0};
    WakeLocked();
  }

  // Signals, on the loop thread.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name,
                       GVariant* params, gpointer user) {
    static_cast<Impl*>(user)->Signal(path, iface, name, params);
  }

  void Signal(std::string_view path, std::string_view iface, std::string_view name, GVariant* params) {
    // The paths are compared under mu, but the lock is let go before the branches: they take mu
    // themselves, and Transfer makes bus calls. Signals from an earlier session carry another path
    // and so match neither flag.
    bool isRD = false, isSC = false;
    {
      std::lock_guard lk(mu);
      isRD = !rd_path.empty() && path == rd_path;
      isSC = !sc_path.empty() && path == sc_path;
    }
    if (iface == kSCStream && name == "PipeWireStreamAdded") {
      guint32 node = 0;
      g_variant_get(params, "(u)", &node);
      std::lock_guard lk(mu);
      for (auto& m : monitors) {
        if (m->stream_path == path) {
          m->node = node;
          m->node_known = true;
        }
      }
      WakeLocked();
    } else if ((isRD && iface == kRDSession && name == "Closed") || (isSC && name == "Closed")) {
      std::lock_guard lk(mu);
      ended = true;
      WakeLocked();
    } else if (iface == kMutterDisplayConfig && name == "MonitorsChanged") {
      std::lock_guard lk(mu);
      stale = true;
      WakeLocked();
    } else if (iface == "org.freedesktop.DBus" && name == "NameOwnerChanged") {
      // The compositor's interfaces changed hands (it ended or restarted):
      // its sessions are gone.
      std::lock_guard lk(mu);
      if (!rd_path.empty()) ended = true;
      WakeLocked();
    } else if (isRD && name == "SelectionOwnerChanged") {
      GVariant* opts = g_variant_get_child_value(params, 0);
      Variant hold(opts);
      gboolean ours = FALSE;
      (void)g_variant_lookup(opts, "session-is-owner", "b", &ours);
      std::vector<std::string> mimes;
      // The list of types is accepted in two shapes, wrapped in a tuple or as a plain array. A
      // lookup with the wrong type gives null, so the second is tried when the first does not fit.
      // With neither, the list stays empty and the clipboard counts as holding no text and no
      // files.
      if (GVariant* list = g_variant_lookup_value(opts, "mime-types", G_VARIANT_TYPE("(as)"))) {
        Variant lh(list);
        GVariantIter* iter = nullptr;
        const gchar* mime = nullptr;
        g_variant_get(list, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &mime)) mimes.emplace_back(mime);
        g_variant_iter_free(iter);
      } else if (GVariant* flat = g_variant_lookup_value(opts, "mime-types", G_VARIANT_TYPE("as"))) {
        Variant lh(flat);
        GVariantIter iter;
        const gchar* mime = nullptr;
        g_variant_iter_init(&iter, flat);
        while (g_variant_iter_next(&iter, "&s", &mime)) mimes.emplace_back(mime);
      }
      std::lock_guard lk(mu);
      // The clipboard calls raised clip_seq when they stored the contents; counting the
      // compositor's echo as well would show one change as two.
      if (ours) return;  // counted when this session set it
      clip_ours = false;
      clip_mimes = std::move(mimes);
      ++clip_seq;
    } else if (isRD && name == "SelectionTransfer") {
      const gchar* mime = nullptr;
      guint32 serialNo = 0;
      g_variant_get(params, "(&su)", &mime, &serialNo);
      Transfer(mime, serialNo);
    }
  }

  // Transfer writes what this session put on the clipboard to the program
  // that pastes it.
  void Transfer(std::string mime, uint32_t serialNo) {
    // The contents are copied under mu and sent afterwards, since the program that pastes may read
    // slowly. This runs on the loop thread, so further signals wait until the transfer is over.
    std::string data;
    bool have = false;
    {
      std::lock_guard lk(mu);
      if (clip_ours) {
        have = true;
        if (!clip_is_files) {
          data = clip_text;
        } else if (mime == kMimeGnomeFiles) {
          data = FormatGnomeCopiedFiles(clip_files);
        } else if (mime == kMimeUriList) {
          data = FormatURIList(clip_files);
        } else {
          // Plain text types get the paths one to a line without a final line break: two files
          // give "/a\n/b".
          for (size_t i = 0; i < clip_files.size(); ++i) data += (i ? "\n" : "") + clip_files[i];
        }
      }
    }
    bool ok = false;
    if (have) {
      GError* err = nullptr;
      GUnixFDList* fds = nullptr;
      GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
          bus, kMutterRemoteDesktop, RdPath().c_str(), kRDSession, "SelectionWrite", g_variant_new("(u)", serialNo),
          G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, opt.call_timeout_ms, nullptr, &fds, nullptr, &err);
      if (r != nullptr) {
        gint32 h = 0;
        g_variant_get(r, "(h)", &h);
        g_variant_unref(r);
        // g_unix_fd_list_get returns a duplicate, which is ours to close (own does so), while the
        // list closes its own copy when it is released. The reader sees the end of the data once
        // the last write end is closed.
        int fd = fds ? g_unix_fd_list_get(fds, h, nullptr) : -1;
        if (fd >= 0) {
          base::UniqueFd own(fd);
          ok = WritePipe(fd, data, PipeLimits{.piece = opt.clipboard_timeout}).has_value();
        }
      } else {
        g_error_free(err);
      }
      if (fds) g_object_unref(fds);
    }
    (void)RD("SelectionWriteDone", g_variant_new("(ub)", serialNo, ok ? TRUE : FALSE));
  }

  // Read asks the clipboard's owner for its contents of the type.
  base::Result<std::string> Read(const std::string& mime) {
    // Must be called without mu: RdPath takes it, and waiting for another program under mu would
    // hold up signals and pictures. The reply carries an index into the descriptor list, not the
    // descriptor itself.
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kMutterRemoteDesktop, RdPath().c_str(), kRDSession, "SelectionRead", g_variant_new("(s)", mime.c_str()),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, opt.call_timeout_ms, nullptr, &fds, nullptr, &err);
    if (r == nullptr) return base::Fail(base::Errorf("Zwischenablage: %s", CallError(err)));
    gint32 h = 0;
    g_variant_get(r, "(h)", &h);
    g_variant_unref(r);
    int fd = fds ? g_unix_fd_list_get(fds, h, nullptr) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return base::Fail(base::Error("Zwischenablage: kein Datenkanal"));
    base::UniqueFd own(fd);
    return ReadPipe(fd, kMaxClipboardRead, PipeLimits{.piece = opt.clipboard_timeout});
  }

  // Announces only the types. The contents stay here until a program pastes and the compositor
  // sends SelectionTransfer, so they have to be stored before this is called.
  base::Status SetSelection(const std::vector<const char*>& mimes) {
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const char* m : mimes) g_variant_builder_add(&types, "s", m);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "mime-types", g_variant_builder_end(&types));
    auto r = RD("SetSelection", g_variant_new("(a{sv})", &opts));
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Common path of all input events. The result of Revive is left aside because Usable decides
  // under mu whether there is a session to send to.
  base::Status Notify(const char* method, GVariant* params) {
    (void)Revive();
    {
      std::lock_guard lk(mu);
      if (auto st = Usable(); !st) {
        // The value is still floating and nobody has taken it on this path; sinking and dropping
        // it frees it. On the normal path the bus call consumes it.
        g_variant_unref(g_variant_ref_sink(params));
        return st;
      }
    }
    auto r = RD(method, params);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // CloseSession ends the session of now: its streams closed (no more
  // pictures from them), the session stopped, its monitors let go.
  void CloseSession() {
    // The order matters here. Clearing pw makes Frame ignore pictures still coming in, then the
    // streams are closed, and only afterwards are the monitors let go, because each stream's
    // callback points into its Monitor.
    std::vector<qm_pw_stream*> streams;
    std::string path;
    {
      std::lock_guard lk(mu);
      for (auto& m : monitors) {
        streams.push_back(m->pw);
        m->pw = nullptr;
      }
      // The paths are emptied before Stop is sent, so that a Closed signal arriving later for this
      // session matches nothing and is not taken for the end of the next one.
      path = std::move(rd_path);
      rd_path.clear();
      sc_path.clear();
    }
    // Done without mu: Frame takes mu on the PipeWire thread, so a close that waits for a running
    // callback would deadlock if mu were held here.
    for (auto* s : streams) qm_pw_stream_close(s);
    if (bus && !path.empty()) (void)Call(bus, kMutterRemoteDesktop, path.c_str(), kRDSession, "Stop", nullptr, nullptr, 2000);
    std::lock_guard lk(mu);
    monitors.clear();
    WakeLocked();
  }

  // OpenSession starts a remote-desktop session with a screen-cast stream
  // for every monitor the compositor has now. On failure the caller closes
  // what was made (CloseSession).
  base::Status OpenSession() {
    auto state = Call(bus, kMutterDisplayConfig, kDisplayConfigPath, kMutterDisplayConfig, "GetCurrentState", nullptr,
                      kStateType, opt.call_timeout_ms);
    if (!state) return base::Fail(state.error());
    auto infos = ParseState(state->get());
    if (!infos) return base::Fail(infos.error());
    // The order is fixed: the monitors must be recorded before Start, because starting makes the
    // compositor announce the stream nodes, and OpenStreams waits for those announcements.
    if (auto st = CreateSessions(*infos); !st) return st;
    if (auto r = RD("Start", nullptr); !r) return base::Fail(r.error());
    if (auto st = OpenStreams(); !st) return st;
    // Without the clipboard the desktop still shows and controls the screen.
    GVariantBuilder clip;
    g_variant_builder_init(&clip, G_VARIANT_TYPE("a{sv}"));
    bool clipOK = static_cast<bool>(RD("EnableClipboard", g_variant_new("(a{sv})", &clip)));
    std::lock_guard lk(mu);
    clip_enabled = clipOK;
    // What this desktop offered belonged to the session before.
    clip_ours = false;
    clip_mimes.clear();
    return base::Ok();
  }

  // The steps of OpenSession: the remote desktop and screen cast sessions
  // with a stream for each monitor, and (once started) each stream's
  // PipeWire node opened. StartLoop, once for the desktop: the bus signals
  // on its own loop thread.
  base::Status CreateSessions(const std::vector<MonitorInfo>& infos);
  base::Status OpenStreams();
  void StartLoop();

  // SameMonitors tells whether the session's streams still match the
  // compositor's monitors (the same connectors in the same order); where
  // they do, the monitors' places are brought up to date. Holds mu.
  bool SameMonitorsLocked(const std::vector<MonitorInfo>& now) {
    // Compares everything before it changes anything, so a mismatch leaves the old places
    // untouched. The order counts too, as callers address monitors by index: A, B against B, A is
    // a mismatch although both are still there.
    if (now.size() != monitors.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i].connector != monitors[i]->info.connector) return false;
    }
    for (size_t i = 0; i < now.size(); ++i) monitors[i]->info = now[i];
    return true;
  }

  // Revive follows what the compositor did since the last call: a session
  // it ended (or a stream it stopped) is reopened, and so is one whose
  // monitors are no longer the compositor's; reopening waits out the
  // back-off after sessions that ended before they gave a picture. Fails
  // while there is no session.
  base::Status Revive() {
    {
      // The usual case costs one look at the flags and no bus call, so this can run before every
      // input event and capture.
      std::lock_guard lk(mu);
      if (closed) return base::Fail(base::Error("Desktop geschlossen"));
      if (!ended && !stale && !monitors.empty() && !StreamFailedLocked()) return base::Ok();
    }
    // Another caller is reopening: this one does not wait for it.
    std::unique_lock rl(reopen_mu, std::try_to_lock);
    if (!rl.owns_lock()) return base::Fail(base::Error(kWaylandClosedText));
    std::string why;
    {
      // Checked again now that reopen_mu is held: another thread may have finished reopening, or
      // closed the desktop, between the first look and the lock.
      std::lock_guard lk(mu);
      if (closed) return base::Fail(base::Error("Desktop geschlossen"));
      if (ended) {
        why = "the compositor closed the session";
      } else if (monitors.empty()) {
        why = "no session";
      } else if (StreamFailedLocked()) {
        for (auto& m : monitors) {
          if (why.empty() && !m->error.empty()) why = "a screen stream ended (" + m->error + ")";
        }
      } else if (!stale) {
        return base::Ok();
      }
    }
    // An empty why means that the session itself is fine and only stale is set. This case alone
    // asks the compositor before deciding, without mu because the call can take a while.
    if (why.empty()) {
      // Only the monitors changed: a session whose streams are still the
      // compositor's monitors goes on.
      auto state = Call(bus, kMutterDisplayConfig, kDisplayConfigPath, kMutterDisplayConfig, "GetCurrentState", nullptr,
                        kStateType, opt.call_timeout_ms);
      auto infos = state ? ParseState(state->get()) : base::Result<std::vector<MonitorInfo>>(base::Fail(state.error()));
      std::lock_guard lk(mu);
      stale = false;
      if (infos && SameMonitorsLocked(*infos)) return base::Ok();
      why = "the monitors changed";
    }
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      // With reopen_first 1 s and reopen_max 10 s, the waits after sessions that gave no picture
      // are 1, 2, 4, 8, 10, 10 s. The first reopening is not held back, as reopen_at starts at the
      // clock's epoch. Callers inside the wait get an error at once instead of sleeping.
      if (now < reopen_at) return base::Fail(base::Error(kWaylandClosedText));
      reopen_delay = std::clamp(reopen_delay * 2, opt.reopen_first, opt.reopen_max);
      reopen_at = now + reopen_delay;
    }
    if (log) log->Printf("wayland: %v; opening a new remote desktop session", why);
    CloseSession();
    auto st = OpenSession();
    // A half-made session is taken down, which leaves monitors empty; a later call sees that as
    // "no session" and tries again once reopen_at has passed.
    if (!st) {
      CloseSession();
      if (log) log->Printf("wayland: opening a new remote desktop session failed: %v", st.error());
      return st;
    }
    std::lock_guard lk(mu);
    ++reopens;
    if (log) log->Printf("wayland: new remote desktop session with %v monitors", monitors.size());
    return base::Ok();
  }

  void Shutdown() {
    // Waits for a reopening in progress, so no session can be made behind its back. It also runs
    // on a desktop that is only partly built, hence the null checks.
    std::lock_guard rl(reopen_mu);
    {
      std::lock_guard lk(mu);
      closed = true;
      WakeLocked();
    }
    CloseSession();
    if (pw) qm_pw_close(pw);
    pw = nullptr;
    // The loop thread calls Signal through a plain pointer to this Impl and uses the bus. It has
    // to be joined before either goes away.
    if (loop) {
      g_main_loop_quit(loop);
      if (loop_thread.joinable()) loop_thread.join();
    }
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
    subscriptions.clear();
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
    if (loop) g_main_loop_unref(loop);
    loop = nullptr;
    if (ctx) g_main_context_unref(ctx);
    ctx = nullptr;
  }

  // Needs mu. The shared pointer lets a caller keep the monitor while it waits without the lock,
  // even if the session is replaced. Negative indexes are refused before the cast would turn them
  // into huge ones.
  base::Result<std::shared_ptr<Monitor>> MonitorAt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= monitors.size()) {
      return base::Fail(base::Errorf("Bildschirm %d nicht vorhanden", index));
    }
    return monitors[static_cast<size_t>(index)];
  }
};

base::Status WaylandDesktop::Impl::CreateSessions(const std::vector<MonitorInfo>& infos) {
  const int t = opt.call_timeout_ms;
  auto rd = Call(bus, kMutterRemoteDesktop, kRemoteDesktopPath, kMutterRemoteDesktop, "CreateSession", nullptr, "(o)", t);
  if (!rd) return base::Fail(rd.error());
  const gchar* rdPath = nullptr;
  g_variant_get(rd->get(), "(&o)", &rdPath);
  {
    // Stored right after creation, so that if a later step fails CloseSession knows which session
    // to stop, and a Closed signal for it is recognised from here on.
    std::lock_guard lk(mu);
    rd_path = rdPath;
    ended = false;
    stale = false;
  }
  auto sid = Call(bus, kMutterRemoteDesktop, rdPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kRDSession, "SessionId"), "(v)", t);
  if (!sid) return base::Fail(sid.error());
  GVariant* sidValue = nullptr;
  g_variant_get(sid->get(), "(v)", &sidValue);
  Variant sidHold(sidValue);
  if (!g_variant_is_of_type(sidValue, G_VARIANT_TYPE_STRING)) return base::Fail(base::Error("SessionId ist kein Text"));

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Ties the screen cast to the remote-desktop session. That is why only the remote-desktop
  // session gets Start and Stop.
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string(sidValue, nullptr)));
  auto sc = Call(bus, kMutterScreenCast, kScreenCastPath, kMutterScreenCast, "CreateSession",
                 g_variant_new("(a{sv})", &props), "(o)", t);
  if (!sc) return base::Fail(sc.error());
  const gchar* scPath = nullptr;
  g_variant_get(sc->get(), "(&o)", &scPath);
  {
    std::lock_guard lk(mu);
    sc_path = scPath;
  }

  std::vector<std::shared_ptr<Monitor>> made;
  for (size_t i = 0; i < infos.size(); ++i) {
    auto m = std::make_shared<Monitor>();
    m->info = infos[i];
    GVariantBuilder sp;
    g_variant_builder_init(&sp, G_VARIANT_TYPE("a{sv}"));
    // The pointer is not drawn into the pictures (the viewer shows its own).
    g_variant_builder_add(&sp, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    auto st = Call(bus, kMutterScreenCast, scPath, kSCSession, "RecordMonitor",
                   g_variant_new("(sa{sv})", m->info.connector.c_str(), &sp), "(o)", t);
    if (!st) return base::Fail(st.error());
    const gchar* stPath = nullptr;
    g_variant_get(st->get(), "(&o)", &stPath);
    m->stream_path = stPath;
    // The index matches the place the monitor gets in monitors below, where Frame looks it up.
    m->sink = FrameSink{this, i};
    made.push_back(std::move(m));
  }
  // Before Start: the streams' nodes are announced to these.
  std::lock_guard lk(mu);
  monitors = std::move(made);
  ++generation;
  return base::Ok();
}

base::Status WaylandDesktop::Impl::OpenStreams() {
  {
    std::unique_lock lk(mu);
    // Signal sets node_known as the announcements come in. The wait also ends when the session
    // does, so a compositor that goes away is noticed before first_frame runs out.
    bool all = changed.wait_for(lk, opt.first_frame, [this] {
      if (ended || closed) return true;
      return std::ranges::all_of(monitors, [](const auto& m) { return m->node_known; });
    });
    if (ended || closed) return base::Fail(base::Error(kWaylandClosedText));
    if (!all) return base::Fail(base::Error("der Compositor liefert keinen Bildschirmstrom"));
  }
  // Copied out so that the streams can be opened without mu, which Frame takes on the PipeWire
  // thread. The shared pointers keep the monitors alive meanwhile.
  std::vector<std::pair<std::shared_ptr<Monitor>, uint32_t>> nodes;
  {
    std::lock_guard lk(mu);
    for (auto& m : monitors) nodes.emplace_back(m, m->node);
  }
  char err[256] = "";
  for (auto& [m, node] : nodes) {
    qm_pw_stream* s = qm_pw_stream_open(pw, node, &Impl::OnFrame, &m->sink, err, sizeof err);
    // Streams opened before this one are already stored in their monitors, so the caller's
    // CloseSession finds and closes them.
    if (s == nullptr) return base::Fail(base::Error(err));
    std::lock_guard lk(mu);
    m->pw = s;
  }
  return base::Ok();
}

void WaylandDesktop::Impl::StartLoop() {
  // Signals are delivered on the desktop's own loop thread; those of a
  // session are told apart by its path there.
  ctx = g_main_context_new();
  // GDBus delivers a signal to the context that is the thread default at the time of subscribing.
  // The context is therefore pushed here just for the subscriptions and popped again, and
  // loop_thread then runs it.
  loop = g_main_loop_new(ctx, FALSE);
  g_main_context_push_thread_default(ctx);
  auto subscribe = [this](const char* sender, const char* iface, const char* member, const char* path,
                          const char* arg0) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(bus, sender, iface, member, path, arg0,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal, this,
                                                               nullptr));
  };
  subscribe(nullptr, kSCStream, "PipeWireStreamAdded", nullptr, nullptr);
  subscribe(nullptr, kRDSession, nullptr, nullptr, nullptr);
  subscribe(nullptr, kSCSession, "Closed", nullptr, nullptr);
  subscribe(nullptr, kMutterDisplayConfig, "MonitorsChanged", kDisplayConfigPath, nullptr);
  // The compositor's interfaces changing hands: it ended or restarted.
  subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kMutterRemoteDesktop);
  g_main_context_pop_thread_default(ctx);
  loop_thread = std::thread([ctx = ctx, loop = loop] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
}

base::Result<std::shared_ptr<WaylandDesktop>> WaylandDesktop::Open(DesktopOptions opts, const Options& w) {
  auto impl = std::make_unique<Impl>();
  // Stays valid after impl is moved into the desktop, because only the pointer moves. The signal
  // subscriptions and frame sinks rely on the same fixed address.
  Impl& im = *impl;
  im.opt = w;
  im.log = opts.Log;
  // Whatever fails from here on is undone by the desktop's Shutdown.
  auto fail = [&im](base::Error e) -> base::Result<std::shared_ptr<WaylandDesktop>> {
    im.Shutdown();
    return base::Fail(std::move(e));
  };
  std::string why;
  im.bus = ConnectSessionBus(&why);
  // Nothing has been set up yet, so this return needs no Shutdown.
  if (im.bus == nullptr) return base::Fail(base::Error(why));
  auto missing = Missing(im.bus);
  if (!missing) return fail(missing.error());
  if (!missing->empty()) {
    std::string names;
    for (const auto& n : *missing) names += (names.empty() ? "" : ", ") + n;
    return fail(base::Errorf("der Compositor bietet %s nicht an", names));
  }
  // Has to run before OpenSession: the stream nodes are learned from signals, and without the loop
  // OpenStreams would wait in vain.
  im.StartLoop();

  char err[256] = "";
  im.pw = qm_pw_open(err, sizeof err);
  if (im.pw == nullptr) return fail(base::Error(err));
  base::Status opened = base::Ok();
  {
    // The lock ends with this block on purpose: fail calls Shutdown, which takes reopen_mu itself
    // and would deadlock if it were still held.
    std::lock_guard rl(im.reopen_mu);
    opened = im.OpenSession();
  }
  if (!opened) return fail(opened.error());
  return std::shared_ptr<WaylandDesktop>(new WaylandDesktop(std::move(opts), std::move(impl)));
}

WaylandDesktop::WaylandDesktop(DesktopOptions opts, std::unique_ptr<Impl> impl)
    : LinuxDesktopBase(std::move(opts)), impl_(std::move(impl)) {}

WaylandDesktop::~WaylandDesktop() { (void)Close(); }

base::Status WaylandDesktop::Close() {
  // Both the destructor and an explicit Close come here; once is enough, and a second caller waits
  // until the first has finished.
  std::call_once(impl_->close_once, [this] { impl_->Shutdown(); });
  return base::Ok();
}

base::Result<std::vector<protocol::Monitor>> WaylandDesktop::Monitors() {
  (void)impl_->Revive();
  std::lock_guard lk(impl_->mu);
  if (auto st = impl_->Usable(); !st) return base::Fail(st.error());
  std::vector<protocol::Monitor> out;
  for (size_t i = 0; i < impl_->monitors.size(); ++i) {
    const auto& m = *impl_->monitors[i];
    protocol::Monitor pm;
    // The place in the session's list, which is the number CaptureChanges and MouseMove expect.
    // The shown name counts from 1, so index 0 is "Bildschirm 1".
    pm.Index = static_cast<int64_t>(i);
    pm.X = m.info.x;
    pm.Y = m.info.y;
    // The stream's picture decides the size once it has come.
    if (m.current >= 0) {
      pm.Width = m.pictures[m.current].img->Width;
      pm.Height = m.pictures[m.current].img->Height;
    } else {
      pm.Width = m.info.w;
      pm.Height = m.info.h;
    }
    pm.Primary = m.info.primary;
    pm.Name = base::Format("Bildschirm %d", static_cast<int>(i) + 1);
    out.push_back(std::move(pm));
  }
  return out;
}

base::Result<ChangedCapture> WaylandDesktop::CaptureChanges(int monitor) {
  Impl& im = *impl_;
  (void)im.Revive();
  std::unique_lock lk(im.mu);
  if (auto st = im.Usable(); !st) return base::Fail(st.error());
  auto m = im.MonitorAt(monitor);
  if (!m) return base::Fail(m.error());
  std::shared_ptr<Impl::Monitor> hold = *m;
  Impl::Monitor& mon = *hold;
  if (mon.current < 0) {
    // The stream's first picture may still be on its way.
    const uint64_t gen = im.generation;
    im.changed.wait_for(lk, im.opt.first_frame, [&] {
      return mon.current >= 0 || !mon.error.empty() || im.closed || im.ended || im.stale || im.generation != gen;
    });
    if (auto st = im.Usable(); !st) return base::Fail(st.error());
    if (im.generation != gen) return base::Fail(base::Error("Bildschirme neu eingerichtet"));
  }
  if (mon.current < 0) {
    return base::Fail(mon.error.empty() ? base::Error("kein Bild vom Compositor") : base::Error(mon.error));
  }
  ChangedCapture c;
  // The extra reference keeps Frame from writing into this picture for as long as the caller holds
  // it.
  c.Pic = mon.pictures[mon.current].img;
  c.Serial = ++im.serial;
  // With Since 4 and Serial 7, the rectangles tell what changed between those two captures of this
  // monitor; 5 and 6 went to other monitors. A caller whose own picture is not number 4 cannot
  // build on them.
  c.Since = mon.last_serial;
  if (mon.damage_all) {
    c.What = ChangedCapture::Change::Unknown;
  } else if (mon.damage.empty()) {
    c.What = ChangedCapture::Change::Unchanged;
  } else {
    c.What = ChangedCapture::Change::Rects;
    c.Rects = std::move(mon.damage);
  }
  mon.damage.clear();
  mon.damage_all = false;
  mon.last_serial = c.Serial;
  im.arrivals_at_capture = im.arrivals;
  return c;
}

// Uses up the collected damage like any capture: the next CaptureChanges of this monitor reports
// changes since this picture.
base::Result<std::shared_ptr<const Image>> WaylandDesktop::Capture(int monitor) {
  auto c = CaptureChanges(monitor);
  if (!c) return base::Fail(c.error());
  return std::move(c->Pic);
}

// Returns true on every path, a timeout included, so true means "look again" and not "something
// changed"; CaptureChanges tells which. A negative wakeFd leaves the caller's descriptor out.
bool WaylandDesktop::WaitForChange(int wakeFd, base::Duration max, uint64_t since) {
  Impl& im = *impl_;
  base::Waker mine;
  {
    std::lock_guard lk(im.mu);
    if (im.closed || im.ended || im.stale || !mine.Valid()) return true;
    // Another caller captured after us, or pictures came since the last
    // capture: there may be news at once.
    if (since == 0 || im.serial > since || im.arrivals > im.arrivals_at_capture) return true;
    // Registered under the same lock as the checks above, so a picture that arrives after them
    // finds this waker and no wake-up is lost.
    im.waiters.push_back(&mine);
  }
  pollfd fds[2] = {{mine.Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t n = wakeFd >= 0 ? 2 : 1;
  // Rounds up to whole milliseconds: 1500 us becomes 2 ms and 200 us becomes 1 ms. Rounding down
  // would turn short waits into a busy loop.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(max + std::chrono::microseconds(999)).count();
  (void)::poll(fds, n, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  std::lock_guard lk(im.mu);
  std::erase(im.waiters, &mine);
  return true;
}

base::Status WaylandDesktop::MouseMove(int monitor, int x, int y) {
  std::string path;
  {
    std::lock_guard lk(impl_->mu);
    auto m = impl_->MonitorAt(monitor);
    if (!m) return base::Fail(m.error());
    // The coordinates are sent with the stream's path and so are relative to that monitor, not to
    // the whole desktop.
    path = (*m)->stream_path;
  }
  return impl_->Notify("NotifyPointerMotionAbsolute",
                       g_variant_new("(sdd)", path.c_str(), static_cast<double>(x), static_cast<double>(y)));
}

base::Status WaylandDesktop::MouseButton(int button, bool down) {
  static constexpr int kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
  // Buttons are 0 left, 1 middle and 2 right. The check guards the table access below.
  if (button < 0 || button > 2) return base::Fail(base::Errorf("Maustaste %d gibt es nicht", button));
  return impl_->Notify("NotifyPointerButton", g_variant_new("(ib)", kButtons[button], down ? TRUE : FALSE));
}

base::Status WaylandDesktop::MouseWheel(int dx, int dy) {
  // Whole notches (a wheel) turn discrete steps; anything finer (a touch
  // pad) scrolls smoothly, one notch being 1.0. Up and left are negative on
  // Wayland, up is positive here.
  auto axis = [this](uint32_t which, int delta) -> base::Status {
    if (delta == 0) return base::Ok();
    // A vertical delta of 240 sends -2 discrete steps; 30 is no whole notch and scrolls by -0.25;
    // 180 goes the smooth way as -1.5. A horizontal delta keeps its sign, so 120 sends +1.
    if (delta % kNotch == 0) {
      int steps = delta / kNotch;
      return impl_->Notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", which, which == 0 ? -steps : steps));
    }
    double v = static_cast<double>(delta) / kNotch;
    double sdx = which == 1 ? v : 0.0, sdy = which == 0 ? -v : 0.0;
    return impl_->Notify("NotifyPointerAxis", g_variant_new("(ddu)", sdx, sdy, 0u));
  };
  // Vertical comes first; if it fails, the horizontal part is not sent.
  if (auto st = axis(0, dy); !st) return st;
  return axis(1, dx);
}

base::Status WaylandDesktop::Key(uint16_t scan, bool extended, bool down) {
  auto code = LinuxKeyCode(scan, extended);
  // A key without a Linux code is refused here, before anything is sent to the compositor.
  if (!code) return base::Fail(base::Errorf("Taste %#x wird unter Wayland nicht unterstützt", scan));
  return impl_->Notify("NotifyKeyboardKeycode", g_variant_new("(ub)", static_cast<guint32>(*code), down ? TRUE : FALSE));
}

// Reads the counter and nothing else: no Revive and no bus call, so it is cheap to poll.
uint32_t WaylandDesktop::ClipboardSequence() {
  std::lock_guard lk(impl_->mu);
  return impl_->clip_seq;
}

base::Result<std::string> WaylandDesktop::ClipboardText() {
  Impl& im = *impl_;
  (void)im.Revive();
  std::string mime;
  {
    std::lock_guard lk(im.mu);
    if (auto st = im.Usable(); !st) return base::Fail(st.error());
    if (!im.clip_enabled) return base::Fail(base::Error("Zwischenablage nicht verfügbar"));
    if (im.clip_ours) {
      if (im.clip_is_files) return base::Fail(base::Error("keine Textdaten in der Zwischenablage"));
      return im.clip_text;
    }
    // The list is in order of preference, and the first type that the owner offers wins: with
    // "STRING" and "text/plain" on offer, "text/plain" is read. UTF-8 types come first because
    // they name their encoding.
    for (const char* m : {kMimeUtf8, "UTF8_STRING", kMimePlain, "STRING", "TEXT"}) {
      if (mime.empty() && std::ranges::find(im.clip_mimes, std::string(m)) != im.clip_mimes.end()) mime = m;
    }
  }
  if (mime.empty()) return base::Fail(base::Error("keine Textdaten in der Zwischenablage"));
  return im.Read(mime);
}

base::Result<std::vector<std::string>> WaylandDesktop::ClipboardFiles() {
  Impl& im = *impl_;
  (void)im.Revive();
  bool gnome = false, uris = false;
  {
    std::lock_guard lk(im.mu);
    if (auto st = im.Usable(); !st) return base::Fail(st.error());
    if (!im.clip_enabled) return base::Fail(base::Error("Zwischenablage nicht verfügbar"));
    // Own text gives an empty list and no error, the same as a foreign clipboard without files.
    // ClipboardText, in contrast, fails when there is no text.
    if (im.clip_ours) return im.clip_is_files ? im.clip_files : std::vector<std::string>{};
    gnome = std::ranges::find(im.clip_mimes, std::string(kMimeGnomeFiles)) != im.clip_mimes.end();
    uris = std::ranges::find(im.clip_mimes, std::string(kMimeUriList)) != im.clip_mimes.end();
  }
  // The GNOME type is preferred when both are on offer. If reading it fails, the error is returned
  // and the URI list is not tried.
  if (gnome) {
    auto text = im.Read(kMimeGnomeFiles);
    if (!text) return base::Fail(text.error());
    return ParseGnomeCopiedFiles(*text);
  }
  if (uris) {
    auto text = im.Read(kMimeUriList);
    if (!text) return base::Fail(text.error());
    return ParseURIList(*text);
  }
  return std::vector<std::string>{};
}

base::Status WaylandDesktop::SetClipboardText(const std::string& text) {
  Impl& im = *impl_;
  (void)im.Revive();
  {
    std::lock_guard lk(im.mu);
    if (auto st = im.Usable(); !st) return st;
    if (!im.clip_enabled) return base::Fail(base::Error("Zwischenablage nicht verfügbar"));
    // Stored before SetSelection, since a program may paste as soon as the compositor knows of the
    // selection, and Transfer answers from these fields. The lock ends before the call because RD
    // takes mu.
    im.clip_text = text;
    im.clip_files.clear();
    im.clip_is_files = false;
    im.clip_ours = true;
    ++im.clip_seq;
  }
  return im.SetSelection({kMimeUtf8, kMimePlain, "UTF8_STRING", "STRING", "TEXT"});
}

base::Status WaylandDesktop::SetClipboardFiles(const std::vector<std::string>& paths) {
  Impl& im = *impl_;
  (void)im.Revive();
  {
    std::lock_guard lk(im.mu);
    if (auto st = im.Usable(); !st) return st;
    if (!im.clip_enabled) return base::Fail(base::Error("Zwischenablage nicht verfügbar"));
    im.clip_files = paths;
    im.clip_text.clear();
    im.clip_is_files = true;
    im.clip_ours = true;
    ++im.clip_seq;
  }
  // The text types are offered too, so that the paths can be pasted into an editor. Transfer picks
  // the form by the type asked for.
  return im.SetSelection({kMimeGnomeFiles, kMimeUriList, kMimeUtf8, kMimePlain});
}

uint64_t WaylandDesktop::SessionsOpened() {
  std::lock_guard lk(impl_->mu);
  // Raised when the monitors of a new session are put in place, so a changed number tells callers
  // that earlier monitor indexes may mean other screens.
  return impl_->generation;
}

std::vector<WaylandDesktop::StreamCounts> WaylandDesktop::Counts() {
  // No session is closed meanwhile (its streams go with it).
  std::lock_guard rl(impl_->reopen_mu);
  // The pointers are copied under mu and read without it; reopen_mu keeps them valid because
  // CloseSession runs under that lock. A monitor without a stream still gets an entry, so the
  // places match the monitor indexes.
  std::vector<qm_pw_stream*> streams;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& m : impl_->monitors) streams.push_back(m->pw);
  }
  std::vector<StreamCounts> out;
  for (auto* s : streams) {
    StreamCounts c;
    if (s) qm_pw_stream_counts(s, &c.buffers, &c.damaged);
    out.push_back(c);
  }
  return out;
}

// Stands in where no desktop can be used: captures and the monitor list fail with the stored
// reason, so the caller can show why.
base::Result<std::shared_ptr<const Image>> UnavailableDesktop::Capture(int) { return base::Fail(base::Error(reason_)); }

base::Result<std::vector<protocol::Monitor>> UnavailableDesktop::Monitors() {
  return base::Fail(base::Error(reason_));
}

}  // namespace quillowmar::platform
