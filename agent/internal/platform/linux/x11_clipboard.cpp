#include "agent/internal/platform/linux/x11_clipboard.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "agent/internal/platform/linux/file_uri.hpp"
#include "internal/base/format.hpp"
#include "internal/base/task.hpp"
#include "internal/base/waker.hpp"

// X11's headers come last: their macros (Status, Bool, None) clash with our
// names.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
// clang-format on
#undef Status

namespace quillowmar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The largest selection taken in: the session sends at most 1 MiB of text,
// and a file list is far smaller; anything beyond is refused, not buffered.
constexpr size_t kMaxRead = 16u << 20;
// A caller gives up on the loop after this, whatever it is busy with.
constexpr auto kCallerBackstop = std::chrono::seconds(30);
// A requestor that stops taking the pieces of an INCR answer is dropped
// after this.
constexpr auto kSendIdle = std::chrono::seconds(5);
// Conversions use these properties of our window in turn, so that a late
// answer to an abandoned one does not pass for the next one's.
constexpr int kProps = 4;

// The kinds of request the loop serves.
enum class Kind { kText, kFiles, kSetText, kSetFiles };

struct Op {
  Kind kind;
  std::string text;                // kSetText
  std::vector<std::string> paths;  // kSetFiles
  // The answer, under Impl::mu.
  bool done = false;
  std::optional<base::Error> err;
  std::string out_text;
  std::vector<std::string> out_paths;
};

// Outgoing is one answer sent in pieces (INCR) to a requestor.
struct Outgoing {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::shared_ptr<const std::string> data;
  size_t off = 0;
  bool last_sent = false;  // the zero-length end piece went out
  Clock::time_point deadline;
};

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF8ToLatin1 keeps what Latin-1 can hold; other characters (and broken
// sequences) become "?".
std::string UTF8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    bool ok = n > 1 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 2 && c >= 0xC2 && c <= 0xC3) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += ok ? n : 1;
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

base::Error Closed() { return base::Error("Zwischenablage nicht verfügbar"); }
base::Error TooLarge() { return base::Error("Inhalt der Zwischenablage ist zu groß"); }

}  // namespace

struct X11Clipboard::Impl {
  // Set up by Open; afterwards used only on the loop's task.
  Display* dpy = nullptr;
  Window win = 0;
  int fixes_event = 0;
  bool dead = false;
  int x_error = 0;
  size_t max_property = 0;
  base::Duration timeout{};
  base::Duration total{};
  size_t total_rate = 1;
  Atom clipboard = 0, targets = 0, timestamp = 0, multiple = 0, incr = 0, utf8 = 0, text = 0, plain = 0,
       plain_utf8 = 0, uri_list = 0, gnome_files = 0, stamp_prop = 0;
  Atom props[kProps] = {};

  // Shared with the callers, under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Op>> queue;
  bool stopping = false;
  bool closed = false;  // the loop has ended: no request is taken any more

  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> incr_read{0}, incr_sent{0};
  base::Waker wake;

  // The loop's own state.
  bool owned = false;
  Time owned_at = CurrentTime;
  std::shared_ptr<const std::string> own_text;  // UTF-8
  std::shared_ptr<const std::string> own_latin1;
  std::shared_ptr<const std::string> own_uris, own_gnome;  // set while files are owned
  std::vector<std::string> own_paths;
  std::vector<Outgoing> outgoing;

  // The conversion in progress for the front request.
  std::shared_ptr<Op> cur;
  std::vector<Atom> tries;  // targets still to try, the current one first
  enum class Stage { kIdle, kNotify, kIncr } stage = Stage::kIdle;
  int prop_index = 0;
  Atom prop = 0;
  std::string incr_buf;
  Atom incr_type = 0;
  Clock::time_point deadline;
  Clock::time_point started;  // of the conversion in progress

  base::TaskGroup tasks;  // the loop; last, so it ends before the rest goes

  ~Impl();
  void Stop();
  void Loop();
  void Setup();
  void HandleEvent(XEvent& ev);
  void Drain();
  void StartOp();
  void Convert();
  void NextTarget();
  void Finish(Atom type, std::string data);
  void Complete(std::optional<base::Error> err, std::string text = {}, std::vector<std::string> paths = {});
  void Own(Op& op);
  void Answer(const XSelectionRequestEvent& req);
  bool Provide(Window requestor, Atom property, Atom target);
  void SendPiece(Outgoing& o);
  void OnPropertyDelete(const XPropertyEvent& ev);
  void OnPropertyNew(const XPropertyEvent& ev);
  bool ReadProperty(Atom property, Atom* type, std::string* data, bool* too_large);
  Time ServerTime();
  void Expire();
  Clock::time_point OverallDeadline() const;
  bool SetWaiting();
  void Requeue();
  base::Result<std::shared_ptr<Op>> Submit(std::shared_ptr<Op> op);
};

namespace {

// The X error handlers are process-wide. The clipboard's display is used on
// its loop's task only (and by Open before that task starts), with
// t_clipboard set, so its errors are recorded there; other displays keep the
// handlers that were there before.
thread_local X11Clipboard::Impl* t_clipboard = nullptr;
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io = nullptr;
std::once_flag g_handlers_once;

int OnXError(Display* d, XErrorEvent* ev) {
  if (t_clipboard != nullptr && t_clipboard->dpy == d) {
    t_clipboard->x_error = ev->error_code;
    return 0;
  }
  return g_prev_error ? g_prev_error(d, ev) : 0;
}

int OnIOError(Display* d) {
  if (t_clipboard != nullptr && t_clipboard->dpy == d) {
    t_clipboard->dead = true;
    return 0;
  }
  return g_prev_io ? g_prev_io(d) : 0;
}

void OnIOExit(Display*, void* user) { static_cast<X11Clipboard::Impl*>(user)->dead = true; }

// Using routes the display's errors to the clipboard on this thread.
class Using {
 public:
  explicit Using(X11Clipboard::Impl* impl) : prev_(t_clipboard) { t_clipboard = impl; }
  ~Using() { t_clipboard = prev_; }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;

 private:
  X11Clipboard::Impl* prev_;
};

}  // namespace

X11Clipboard::Impl::~Impl() {
  Stop();
  if (dpy != nullptr) {
    Using u(this);
    if (!dead && win != 0) XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    dpy = nullptr;
  }
}

void X11Clipboard::Impl::Stop() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  wake.Wake();
  tasks.Wait();
}

base::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(const Options& opts) {
  std::call_once(g_handlers_once, [] {
    g_prev_error = XSetErrorHandler(OnXError);
    g_prev_io = XSetIOErrorHandler(OnIOError);
  });
  auto impl = std::make_unique<Impl>();
  if (!impl->wake.Valid()) return base::Fail(Closed());
  impl->dpy = XOpenDisplay(opts.display.empty() ? nullptr : opts.display.c_str());
  if (impl->dpy == nullptr) return base::Fail(Closed());
  impl->timeout = opts.timeout;
  impl->total = opts.total;
  impl->total_rate = std::max<size_t>(opts.total_rate, 1);
  {
    Using u(impl.get());
    XSetIOErrorExitHandler(impl->dpy, OnIOExit, impl.get());
    int ev = 0, err = 0, major = 5, minor = 0;
    if (!XFixesQueryExtension(impl->dpy, &impl->fixes_event, &err) ||
        !XFixesQueryVersion(impl->dpy, &major, &minor) || major < 1) {
      return base::Fail(base::Error("Zwischenablage nicht verfügbar: dem X-Server fehlt XFixes"));
    }
    (void)ev;
    impl->Setup();
    if (impl->dead || impl->x_error != 0) return base::Fail(Closed());
    long units = XExtendedMaxRequestSize(impl->dpy);
    if (units <= 0) units = XMaxRequestSize(impl->dpy);
    // Room for the request's own header.
    size_t limit = static_cast<size_t>(units) * 4 > 1024 ? static_cast<size_t>(units) * 4 - 1024 : 1024;
    impl->max_property = opts.max_property > 0 ? std::min(opts.max_property, limit) : limit;
  }
  Impl* raw = impl.get();
  impl->tasks.Go("x11-clipboard", [raw] { raw->Loop(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

void X11Clipboard::Impl::Setup() {
  auto atom = [this](const char* name) { return XInternAtom(dpy, name, False); };
  clipboard = atom("CLIPBOARD");
  targets = atom("TARGETS");
  timestamp = atom("TIMESTAMP");
  multiple = atom("MULTIPLE");
  incr = atom("INCR");
  utf8 = atom("UTF8_STRING");
  text = atom("TEXT");
  plain = atom("text/plain");
  plain_utf8 = atom("text/plain;charset=utf-8");
  uri_list = atom("text/uri-list");
  gnome_files = atom("x-special/gnome-copied-files");
  stamp_prop = atom("QUILLOWMAR_TIME");
  for (int i = 0; i < kProps; ++i) props[i] = atom(base::Format("QUILLOWMAR_CLIP%d", i).c_str());
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  win = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &a);
  XFixesSelectSelectionInput(dpy, win, clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() = default;

void X11Clipboard::Close() { impl_->Stop(); }

uint32_t X11Clipboard::Sequence() { return impl_->seq.load(std::memory_order_acquire); }

X11Clipboard::Counters X11Clipboard::Stats() {
  return {impl_->incr_read.load(), impl_->incr_sent.load()};
}

base::Result<std::shared_ptr<Op>> X11Clipboard::Impl::Submit(std::shared_ptr<Op> op) {
  std::unique_lock lk(mu);
  if (closed || stopping) return base::Fail(Closed());
  queue.push_back(op);
  lk.unlock();
  wake.Wake();
  lk.lock();
  // The loop answers every request, at the latest when its time-out
  // passes; the backstop only guards against a loop stuck in the server.
  if (!cv.wait_for(lk, kCallerBackstop, [&] { return op->done; })) {
    return base::Fail(base::Error("Zwischenablage blockiert"));
  }
  if (op->err) return base::Fail(*op->err);
  return op;
}

base::Result<std::string> X11Clipboard::Text() {
  auto op = std::make_shared<Op>();
  op->kind = Kind::kText;
  auto r = impl_->Submit(op);
  if (!r) return base::Fail(r.error());
  return std::move((*r)->out_text);
}

base::Result<std::vector<std::string>> X11Clipboard::Files() {
  auto op = std::make_shared<Op>();
  op->kind = Kind::kFiles;
  auto r = impl_->Submit(op);
  if (!r) return base::Fail(r.error());
  return std::move((*r)->out_paths);
}

base::Status X11Clipboard::SetText(const std::string& text) {
  auto op = std::make_shared<Op>();
  op->kind = Kind::kSetText;
  op->text = text;
  auto r = impl_->Submit(op);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status X11Clipboard::SetFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) {
      return base::Fail(base::Errorf("kein absoluter Pfad: %q", p));
    }
  }
  auto op = std::make_shared<Op>();
  op->kind = Kind::kSetFiles;
  op->paths = paths;
  auto r = impl_->Submit(op);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// --- the loop -------------------------------------------------------------

void X11Clipboard::Impl::Loop() {
  Using u(this);
  const int xfd = ConnectionNumber(dpy);
  while (true) {
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    if (dead) break;
    // The next moment something times out.
    auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    if (stage != Stage::kIdle) next = std::min({next, deadline, OverallDeadline()});
    for (const auto& o : outgoing) next = std::min(next, o.deadline);
    if (XEventsQueued(dpy, QueuedAfterFlush) == 0 && !dead) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
      (void)::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(ms, 0, 1000)));
    }
    wake.Drain();
    Drain();
    if (stage != Stage::kIdle && SetWaiting()) Requeue();
    Expire();
    if (stage == Stage::kIdle && !dead) StartOp();
    if (!dead) XFlush(dpy);
  }
  // The display is closed on this thread: after a lost connection Xlib
  // keeps it locked for the thread that saw the loss.
  if (!dead && win != 0) XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  dpy = nullptr;
  // Whatever still waits is answered now.
  std::deque<std::shared_ptr<Op>> left;
  {
    std::lock_guard lk(mu);
    closed = true;
    left.swap(queue);
  }
  stage = Stage::kIdle;
  if (cur) Complete(Closed());
  std::lock_guard lk(mu);
  for (auto& op : left) {
    op->done = true;
    op->err = Closed();
  }
  cv.notify_all();
}

// Drain handles every event that has arrived.
void X11Clipboard::Impl::Drain() {
  while (!dead && XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    HandleEvent(ev);
  }
}

void X11Clipboard::Impl::HandleEvent(XEvent& ev) {
  if (ev.type == fixes_event + XFixesSelectionNotify) {
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (n.selection == clipboard) seq.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  switch (ev.type) {
    case SelectionRequest:
      Answer(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == win) {
        // Another client took the clipboard; answers already under way
        // keep their copy of the data.
        owned = false;
        own_text.reset();
        own_latin1.reset();
        own_uris.reset();
        own_gnome.reset();
        own_paths.clear();
      }
      break;
    case SelectionNotify: {
      const XSelectionEvent& s = ev.xselection;
      if (stage != Stage::kNotify || s.requestor != win || s.selection != clipboard || tries.empty() ||
          s.target != tries.front()) {
        break;
      }
      if (s.property == 0) {  // refused: the next target, if any
        NextTarget();
        break;
      }
      if (s.property != prop) break;
      Atom type = 0;
      std::string data;
      bool too_large = false;
      if (!ReadProperty(prop, &type, &data, &too_large)) {
        Complete(too_large ? TooLarge() : base::Error("Zwischenablage konnte nicht gelesen werden"));
        break;
      }
      if (type == incr) {
        // Reading (and so deleting) the INCR property asked the owner for
        // the first piece.
        stage = Stage::kIncr;
        incr_buf.clear();
        incr_type = 0;
        deadline = Clock::now() + timeout;
        break;
      }
      Finish(type, std::move(data));
      break;
    }
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete) {
        OnPropertyDelete(ev.xproperty);
      } else {
        OnPropertyNew(ev.xproperty);
      }
      break;
    default:
      break;
  }
}

// ReadProperty takes a property of our window (and deletes it). false: it
// is not there or too large.
bool X11Clipboard::Impl::ReadProperty(Atom property, Atom* type, std::string* data, bool* too_large) {
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* buf = nullptr;
  x_error = 0;
  int rc = XGetWindowProperty(dpy, win, property, 0, static_cast<long>(kMaxRead / 4 + 1), True, AnyPropertyType,
                              type, &format, &n, &after, &buf);
  if (rc != Success || dead || x_error != 0) {
    if (buf != nullptr) XFree(buf);
    return false;
  }
  size_t bytes = 0;
  if (buf != nullptr) {
    // Xlib hands 32-bit items as longs.
    size_t item = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    bytes = n * item;
    if (*type == incr) {
      data->clear();
    } else {
      data->assign(reinterpret_cast<const char*>(buf), bytes);
    }
    XFree(buf);
  }
  if (after > 0 || bytes > kMaxRead) {
    *too_large = true;
    return false;
  }
  if (*type == 0) return false;  // no such property
  return true;
}

void X11Clipboard::Impl::OnPropertyNew(const XPropertyEvent& ev) {
  if (ev.window != win) return;
  bool ours = std::find(std::begin(props), std::end(props), ev.atom) != std::end(props);
  if (!ours) return;
  if (stage != Stage::kIncr || ev.atom != prop) {
    // A late piece of an abandoned conversion: taking it away keeps the
    // property from lingering.
    if (stage == Stage::kNotify && ev.atom == prop) return;  // the answer itself, read on SelectionNotify
    XDeleteProperty(dpy, win, ev.atom);
    return;
  }
  Atom type = 0;
  std::string data;
  bool too_large = false;
  if (!ReadProperty(prop, &type, &data, &too_large)) {
    if (!too_large) return;  // already taken
    Complete(TooLarge());
    return;
  }
  deadline = Clock::now() + timeout;
  if (incr_type == 0) incr_type = type;
  if (data.empty()) {  // the end piece
    incr_read.fetch_add(1);
    Finish(incr_type, std::move(incr_buf));
    return;
  }
  if (incr_buf.size() + data.size() > kMaxRead) {
    Complete(TooLarge());
    return;
  }
  incr_buf += data;
}

void X11Clipboard::Impl::OnPropertyDelete(const XPropertyEvent& ev) {
  for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
    if (it->requestor != ev.window || it->property != ev.atom) continue;
    if (it->last_sent) {
      incr_sent.fetch_add(1);
      Window requestor = it->requestor;
      outgoing.erase(it);
      // Its window's events are no longer of interest once its last
      // answer is through.
      if (std::none_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == requestor; })) {
        XSelectInput(dpy, requestor, NoEventMask);
      }
      return;
    }
    SendPiece(*it);
    return;
  }
}

void X11Clipboard::Impl::SendPiece(Outgoing& o) {
  size_t n = std::min(max_property, o.data->size() - o.off);
  XChangeProperty(dpy, o.requestor, o.property, o.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(o.data->data() + o.off), static_cast<int>(n));
  o.off += n;
  if (n == 0) o.last_sent = true;
  o.deadline = Clock::now() + kSendIdle;
}

Clock::time_point X11Clipboard::Impl::OverallDeadline() const {
  const auto credit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(incr_buf.size()) / static_cast<double>(total_rate)));
  return started + std::chrono::duration_cast<Clock::duration>(total) + credit;
}

// SetWaiting: a request to own the clipboard waits behind the conversion.
bool X11Clipboard::Impl::SetWaiting() {
  std::lock_guard lk(mu);
  return std::any_of(queue.begin(), queue.end(),
                     [](const auto& op) { return op->kind == Kind::kSetText || op->kind == Kind::kSetFiles; });
}

// Requeue puts the conversion in progress back behind the requests to own
// the clipboard: once they are done it is answered with our own contents.
void X11Clipboard::Impl::Requeue() {
  stage = Stage::kIdle;
  tries.clear();
  incr_buf.clear();
  incr_buf.shrink_to_fit();
  std::shared_ptr<Op> op = std::move(cur);
  cur.reset();
  if (!op) return;
  std::lock_guard lk(mu);
  auto last = std::find_if(queue.rbegin(), queue.rend(),
                           [](const auto& q) { return q->kind == Kind::kSetText || q->kind == Kind::kSetFiles; });
  queue.insert(last.base(), std::move(op));
}

void X11Clipboard::Impl::Expire() {
  auto now = Clock::now();
  if (stage != Stage::kIdle && (now >= deadline || now >= OverallDeadline())) {
    Complete(base::Error(kClipboardTimeoutText, base::ErrorKind::kDeadline));
  }
  std::erase_if(outgoing, [now](const Outgoing& o) { return now >= o.deadline; });
}

// StartOp takes the next request, if any, and begins it.
void X11Clipboard::Impl::StartOp() {
  while (stage == Stage::kIdle && !dead) {
    {
      std::lock_guard lk(mu);
      if (queue.empty()) return;
      cur = queue.front();
      queue.pop_front();
    }
    Op& op = *cur;
    if (op.kind == Kind::kSetText || op.kind == Kind::kSetFiles) {
      Own(op);
      continue;
    }
    if (owned) {
      // Our own contents, without a trip through the server.
      if (op.kind == Kind::kText) {
        Complete(std::nullopt, own_text ? *own_text : std::string());
      } else {
        Complete(std::nullopt, {}, own_uris ? own_paths : std::vector<std::string>{});
      }
      continue;
    }
    if (XGetSelectionOwner(dpy, clipboard) == 0) {
      Complete(dead ? std::optional(Closed()) : std::nullopt);
      continue;
    }
    if (op.kind == Kind::kText) {
      tries = {utf8, XA_STRING, text};
    } else {
      tries = {uri_list, gnome_files};
    }
    started = Clock::now();
    Convert();
  }
}

void X11Clipboard::Impl::Convert() {
  prop_index = (prop_index + 1) % kProps;
  prop = props[prop_index];
  XDeleteProperty(dpy, win, prop);
  XConvertSelection(dpy, clipboard, tries.front(), prop, win, CurrentTime);
  stage = Stage::kNotify;
  deadline = Clock::now() + timeout;
}

void X11Clipboard::Impl::NextTarget() {
  tries.erase(tries.begin());
  if (tries.empty()) {
    Complete(std::nullopt);  // nothing of that kind on the clipboard
    return;
  }
  Convert();
}

void X11Clipboard::Impl::Finish(Atom type, std::string data) {
  if (!cur) return;
  if (cur->kind == Kind::kText) {
    if (type == XA_STRING) {
      Complete(std::nullopt, Latin1ToUTF8(data));
    } else if (ValidUTF8(data)) {
      Complete(std::nullopt, std::move(data));
    } else if (tries.size() > 1) {
      NextTarget();  // an encoding we do not read: perhaps the next target
    } else {
      Complete(base::Error("Text in der Zwischenablage hat eine unbekannte Kodierung"));
    }
    return;
  }
  auto paths = tries.front() == gnome_files ? ParseGnomeCopiedFiles(data) : ParseURIList(data);
  if (!paths) {
    Complete(paths.error());
    return;
  }
  Complete(std::nullopt, {}, std::move(*paths));
}

void X11Clipboard::Impl::Complete(std::optional<base::Error> err, std::string text, std::vector<std::string> paths) {
  stage = Stage::kIdle;
  tries.clear();
  incr_buf.clear();
  incr_buf.shrink_to_fit();
  std::shared_ptr<Op> op = std::move(cur);
  cur.reset();
  if (!op) return;
  std::lock_guard lk(mu);
  op->done = true;
  op->err = std::move(err);
  op->out_text = std::move(text);
  op->out_paths = std::move(paths);
  cv.notify_all();
}

// ServerTime gets a timestamp from the server: the time of a property change
// on our window.
Time X11Clipboard::Impl::ServerTime() {
  XChangeProperty(dpy, win, stamp_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XSync(dpy, False);
  XEvent ev;
  while (!dead && XCheckTypedWindowEvent(dpy, win, PropertyNotify, &ev)) {
    if (ev.xproperty.atom == stamp_prop) return ev.xproperty.time;
    // Another property of ours: handled as usual.
    HandleEvent(ev);
  }
  return CurrentTime;
}

void X11Clipboard::Impl::Own(Op& op) {
  const bool files = op.kind == Kind::kSetFiles;
  base::Error refused(files ? "Dateien konnten nicht in die Zwischenablage gelegt werden"
                            : "Zwischenablage konnte nicht beschrieben werden");
  std::string plain_text;
  if (files) {
    for (size_t i = 0; i < op.paths.size(); ++i) {
      if (i > 0) plain_text += '\n';
      plain_text += op.paths[i];
    }
  } else {
    plain_text = op.text;
  }
  Time t = ServerTime();
  if (dead) {
    Complete(Closed());
    return;
  }
  // The contents are in place before the first request can come.
  own_text = std::make_shared<const std::string>(std::move(plain_text));
  own_latin1 = std::make_shared<const std::string>(UTF8ToLatin1(*own_text));
  if (files) {
    own_uris = std::make_shared<const std::string>(FormatURIList(op.paths));
    own_gnome = std::make_shared<const std::string>(FormatGnomeCopiedFiles(op.paths));
    own_paths = op.paths;
  } else {
    own_uris.reset();
    own_gnome.reset();
    own_paths.clear();
  }
  XSetSelectionOwner(dpy, clipboard, win, t);
  const bool ok = XGetSelectionOwner(dpy, clipboard) == win;  // a round trip: the change is counted below
  if (dead) {
    Complete(Closed());
    return;
  }
  if (!ok) {
    owned = false;
    Complete(refused);
    return;
  }
  owned = true;
  owned_at = t;
  // The server's notice of our own change came with the reply: counted
  // before the caller reads the sequence.
  Drain();
  Complete(std::nullopt);
}

// Answer serves another client's SelectionRequest.
void X11Clipboard::Impl::Answer(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // An obsolete requestor gives no property: it means the target's name.
  Atom property = req.property != 0 ? req.property : req.target;
  reply.property = 0;
  const bool current = req.time == CurrentTime || owned_at == CurrentTime || req.time >= owned_at;
  if (owned && req.selection == clipboard && req.owner == win && current) {
    if (req.target == multiple && req.property != 0) {
      // Pairs of (target, property) on the requestor; a refused pair gets
      // its property set to None.
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* buf = nullptr;
      x_error = 0;
      if (XGetWindowProperty(dpy, req.requestor, req.property, 0, 1024, False, AnyPropertyType, &type, &format, &n,
                             &after, &buf) == Success &&
          buf != nullptr && format == 32 && x_error == 0) {
        auto* pairs = reinterpret_cast<Atom*>(buf);
        for (unsigned long i = 0; i + 1 < n; i += 2) {
          if (!Provide(req.requestor, pairs[i + 1], pairs[i])) pairs[i + 1] = 0;
        }
        XChangeProperty(dpy, req.requestor, req.property, type, 32, PropModeReplace, buf, static_cast<int>(n));
        reply.property = req.property;
      }
      if (buf != nullptr) XFree(buf);
    } else if (Provide(req.requestor, property, req.target)) {
      reply.property = property;
    }
  }
  x_error = 0;
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

// Provide writes the target's data to the requestor's property. false: a
// target we do not offer.
bool X11Clipboard::Impl::Provide(Window requestor, Atom property, Atom target) {
  if (property == 0) return false;
  if (target == targets) {
    std::vector<Atom> list = {targets, timestamp, multiple, utf8, XA_STRING, text, plain, plain_utf8};
    if (own_uris) {
      list.push_back(uri_list);
      list.push_back(gnome_files);
    }
    XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == timestamp) {
    long t = static_cast<long>(owned_at);
    XChangeProperty(dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    return true;
  }
  std::shared_ptr<const std::string> data;
  Atom type = target;
  if (target == utf8 || target == text || target == plain_utf8) {
    data = own_text;
    if (target == text) type = utf8;
  } else if (target == XA_STRING || target == plain) {
    data = own_latin1;
  } else if (target == uri_list) {
    data = own_uris;
  } else if (target == gnome_files) {
    data = own_gnome;
  }
  if (!data) return false;
  if (data->size() <= max_property) {
    XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
    return true;
  }
  // Too large for one request: in pieces, each one once the requestor has
  // deleted the last.
  XSelectInput(dpy, requestor, PropertyChangeMask);
  long size = static_cast<long>(data->size());
  XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                  1);
  std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
  Outgoing o;
  o.requestor = requestor;
  o.property = property;
  o.type = type;
  o.data = std::move(data);
  o.deadline = Clock::now() + kSendIdle;
  outgoing.push_back(std::move(o));
  return true;
}

}  // namespace quillowmar::platform
