#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "internal/base/waker.hpp"


#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/input/input.hpp"
#include "agent/internal/platform/linux/headless_desktop.hpp"
#include "internal/base/process.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/xvfb.hpp"

// clang-format off
#include <xkbcommon/xkbcommon.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/Xrandr.h>
// clang-format on
#undef Status
#undef Always

namespace quillowmar::platform {
namespace {

using testsupport::Xvfb;

// Client is a test X client: a window over the whole screen that records
// pointer and key events.
class Client {
 public:
  explicit Client(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    int s = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask |
                   StructureNotifyMask;
    a.background_pixel = BlackPixel(dpy_, s);
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, static_cast<unsigned>(DisplayWidth(dpy_, s)),
                         static_cast<unsigned>(DisplayHeight(dpy_, s)), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XWindowEvent(dpy_, win_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    XSync(dpy_, False);
  }
  ~Client() {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  ::Display* dpy() const { return dpy_; }

  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, win_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy_, False);
  }

  // Events returns what arrived since the last call. The desktop waits for
  // the server after each input call, so one round trip here brings in
  // everything the server sent this client for it.
  std::vector<XEvent> Events() {
    XSync(dpy_, False);
    std::vector<XEvent> out;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.type == MotionNotify || ev.type == ButtonPress || ev.type == ButtonRelease || ev.type == KeyPress ||
          ev.type == KeyRelease) {
        out.push_back(ev);
      }
    }
    return out;
  }

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_{};
};

class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Xvfb::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
    client_ = std::make_unique<Client>(server_->Display());
    ASSERT_NE(client_->dpy(), nullptr);
    auto d = X11Desktop::Open({}, {.display = server_->Display()});
    ASSERT_TRUE(d) << d.error().What();
    desk_ = *d;
    client_->Events();
  }

  static Xvfb* server_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<X11Desktop> desk_;
};
Xvfb* X11DesktopTest::server_ = nullptr;

TEST(X11DesktopOpen, FailsWithoutServer) {
  auto d = X11Desktop::Open({}, {.display = ":59999"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "X-Server \":59999\" nicht erreichbar");
}

TEST_F(X11DesktopTest, MonitorsOfOneScreen) {
  auto m = desk_->Monitors();
  ASSERT_TRUE(m) << m.error().What();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0], (protocol::Monitor{.Index = 0, .X = 0, .Y = 0, .Width = 1920, .Height = 1080,
                                        .Primary = true, .Name = "Bildschirm 1"}));
}

// Servers before RandR 1.5 have no monitor list: their active CRTCs are the
// monitors.
TEST_F(X11DesktopTest, MonitorsFromCrtcs) {
  auto d = X11Desktop::Open({}, {.display = server_->Display(), .force_crtcs = true});
  ASSERT_TRUE(d) << d.error().What();
  auto m = (*d)->Monitors();
  ASSERT_TRUE(m) << m.error().What();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0], (protocol::Monitor{.Index = 0, .X = 0, .Y = 0, .Width = 1920, .Height = 1080,
                                        .Primary = true, .Name = "Bildschirm 1"}));
  auto img = (*d)->Capture(0);
  ASSERT_TRUE(img) << img.error().What();
  EXPECT_EQ((*img)->Width, 1920);
}

// Two monitors side by side on one 1920×1080 screen, the right one primary:
// it comes first, and capture and pointer use each monitor's origin.
TEST_F(X11DesktopTest, TwoMonitorsPrimaryFirst) {
  ::Display* c = client_->dpy();
  Window root = DefaultRootWindow(c);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(c, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  RROutput out = res->outputs[0];
  XRRFreeScreenResources(res);
  Atom left = XInternAtom(c, "QM-LEFT", False), right = XInternAtom(c, "QM-RIGHT", False);
  XRRMonitorInfo l{};
  l.name = left;
  l.x = 0;
  l.y = 0;
  l.width = 960;
  l.height = 1080;
  l.mwidth = 250;
  l.mheight = 280;
  l.noutput = 1;
  l.outputs = &out;
  XRRMonitorInfo r = l;
  r.name = right;
  r.x = 960;
  r.noutput = 0;
  r.outputs = nullptr;
  r.primary = True;
  XRRSetMonitor(c, root, &l);
  XRRSetMonitor(c, root, &r);
  XSync(c, False);
  struct Cleanup {
    ::Display* c;
    Window root;
    Atom a, b;
    ~Cleanup() {
      XRRDeleteMonitor(c, root, a);
      XRRDeleteMonitor(c, root, b);
      XSync(c, False);
    }
  } cleanup{c, root, left, right};

  auto m = desk_->Monitors();
  ASSERT_TRUE(m) << m.error().What();
  if (m->size() != 2) GTEST_SKIP() << "the X server does not take client-defined monitors";
  EXPECT_EQ((*m)[0], (protocol::Monitor{.Index = 0, .X = 960, .Y = 0, .Width = 960, .Height = 1080,
                                        .Primary = true, .Name = "Bildschirm 1"}));
  EXPECT_EQ((*m)[1], (protocol::Monitor{.Index = 1, .X = 0, .Y = 0, .Width = 960, .Height = 1080,
                                        .Primary = false, .Name = "Bildschirm 2"}));

  client_->Fill(0, 0, 1920, 1080, 0x000000);
  client_->Fill(100, 50, 10, 10, 0x11AA33);
  client_->Fill(1000, 60, 10, 10, 0xCC2244);
  auto a = desk_->Capture(0);
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ((*a)->Width, 960);
  const uint8_t* p = (*a)->Pix.data() + (60 * 960 + 40) * 4;
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0xCC, 0x22, 0x44, 255}));
  auto b = desk_->Capture(1);
  ASSERT_TRUE(b) << b.error().What();
  p = (*b)->Pix.data() + (50 * 960 + 100) * 4;
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x11, 0xAA, 0x33, 255}));

  // A change on one monitor reaches that monitor's next capture of changes,
  // even when captures of the other monitor took the screen's damage reports.
  if (desk_->UsesDamage()) {
    ASSERT_TRUE(desk_->CaptureChanges(0));
    ASSERT_TRUE(desk_->CaptureChanges(1));
    client_->Fill(200, 70, 10, 10, 0x3355EE);  // on the left monitor, number 1
    for (int i = 0; i < 20; ++i) {
      auto other = desk_->CaptureChanges(0);
      ASSERT_TRUE(other) << other.error().What();
      EXPECT_EQ(other->What, ChangedCapture::Change::Unchanged);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto left = desk_->CaptureChanges(1);
    ASSERT_TRUE(left) << left.error().What();
    ASSERT_EQ(left->What, ChangedCapture::Change::Rects);
    bool named = false;
    for (const ChangedRect& r : left->Rects) named = named || (r.X <= 200 && r.Y <= 70 && r.X + r.W >= 210 && r.Y + r.H >= 80);
    EXPECT_TRUE(named);
    p = left->Pic->Pix.data() + (75 * 960 + 205) * 4;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x33, 0x55, 0xEE, 255}));
  }

  ASSERT_TRUE(desk_->MouseMove(0, 10, 20));
  auto ev = client_->Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().xmotion.x_root, 970);
  EXPECT_EQ(ev.back().xmotion.y_root, 20);
  auto bad = desk_->MouseMove(2, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Bildschirm 2 nicht vorhanden");
}

class X11CaptureTest : public X11DesktopTest, public ::testing::WithParamInterface<bool> {
 protected:
  // OpenDamaged opens the desktop under test (shared memory as the parameter
  // says) and, to compare with, one that captures whole pictures; false when
  // the test cannot go on (skipped without DAMAGE, or failed).
  bool OpenDamaged(std::shared_ptr<X11Desktop>& d, std::shared_ptr<X11Desktop>& whole) {
    auto a = X11Desktop::Open({}, {.display = server_->Display(), .use_shm = GetParam()});
    auto b = X11Desktop::Open({}, {.display = server_->Display(), .use_damage = false});
    if (!a || !b) {
      ADD_FAILURE() << (!a ? a.error().What() : b.error().What());
      return false;
    }
    if (!(*a)->UsesDamage()) {
      [] { GTEST_SKIP() << "the X server has no DAMAGE extension"; }();
      return false;
    }
    d = *a;
    whole = *b;
    return true;
  }
};

// Capture returns exactly the pixels the client drew, through shared memory
// and through plain image requests.
TEST_P(X11CaptureTest, ReturnsDrawnPixels) {
  auto d = X11Desktop::Open({}, {.display = server_->Display(), .use_shm = GetParam()});
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ((*d)->UsesSharedMemory(), GetParam());
  struct Box {
    int x, y, w, h;
    unsigned long rgb;
  };
  const Box boxes[] = {
      {0, 0, 1920, 1080, 0x102030}, {0, 0, 1, 1, 0xFF0000},        {1919, 1079, 1, 1, 0x00FF00},
      {300, 200, 64, 32, 0x0000FF}, {1000, 500, 7, 3, 0xFEDCBA},    {5, 1070, 20, 10, 0xFFFFFF},
  };
  for (const Box& b : boxes) client_->Fill(b.x, b.y, b.w, b.h, b.rgb);
  std::vector<uint8_t> want(1920 * 1080 * 4);
  for (const Box& b : boxes) {
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x) {
        uint8_t* p = want.data() + (static_cast<size_t>(y) * 1920 + x) * 4;
        p[0] = static_cast<uint8_t>(b.rgb >> 16);
        p[1] = static_cast<uint8_t>(b.rgb >> 8);
        p[2] = static_cast<uint8_t>(b.rgb);
        p[3] = 255;
      }
    }
  }
  auto img = (*d)->Capture(0);
  ASSERT_TRUE(img) << img.error().What();
  ASSERT_EQ((*img)->Width, 1920);
  ASSERT_EQ((*img)->Height, 1080);
  ASSERT_EQ((*img)->Stride(), 1920 * 4);
  EXPECT_TRUE((*img)->Pix == want);

  // The next capture shows the change; the picture still held stays as it
  // was, and once let go its image is used again.
  client_->Fill(300, 200, 1, 1, 0x445566);
  auto again = (*d)->Capture(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*img)->Pix == want);
  const uint8_t* p = (*again)->Pix.data() + (200 * 1920 + 300) * 4;
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x44, 0x55, 0x66, 255}));
  const Image* kept = again->get();
  img->reset();
  again->reset();
  auto third = (*d)->Capture(0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get(), kept);
}

// CaptureChanges reads only what was drawn since the last capture and gives
// the same pixels as a whole capture; with nothing drawn it reports the
// picture unchanged, as the same image.
TEST_P(X11CaptureTest, ChangesFollowDamage) {
  std::shared_ptr<X11Desktop> d, whole;
  if (!OpenDamaged(d, whole)) return;
  client_->Fill(0, 0, 1920, 1080, 0x203040);
  auto first = d->CaptureChanges(0);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->What, ChangedCapture::Change::Unknown);
  const std::vector<uint8_t> before = first->Pic->Pix;

  auto same = d->CaptureChanges(0);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_EQ(same->What, ChangedCapture::Change::Unchanged);
  EXPECT_EQ(same->Since, first->Serial);
  EXPECT_EQ(same->Pic.get(), first->Pic.get());

  struct Box {
    int x, y, w, h;
    unsigned long rgb;
  };
  const Box boxes[] = {{0, 0, 1, 1, 0xFF0000}, {1919, 1079, 1, 1, 0x00FF00}, {300, 200, 64, 32, 0x0000FF},
                       {310, 210, 100, 9, 0xFEDCBA}, {1000, 500, 7, 3, 0x123456}};
  for (const Box& b : boxes) client_->Fill(b.x, b.y, b.w, b.h, b.rgb);
  // The server's reports may still be on their way (the desktop waits for
  // nothing): captures follow until the reports cover every box drawn. Each
  // capture of changes names the one before it.
  struct Changes {
    base::Result<ChangedCapture> last = base::Fail(base::Error("no capture"));
    std::vector<ChangedRect> rects;
  };
  auto changesUntil = [&](uint64_t since, const std::vector<Box>& drawn) {
    Changes out;
    std::vector<uint8_t> covered(1920 * 1080);
    auto all = [&] {
      for (const Box& b : drawn) {
        for (int y = b.y; y < b.y + b.h; ++y) {
          for (int x = b.x; x < b.x + b.w; ++x) {
            if (!covered[static_cast<size_t>(y) * 1920 + x]) return false;
          }
        }
      }
      return true;
    };
    for (int i = 0; i < 400; ++i) {
      out.last = d->CaptureChanges(0);
      if (!out.last) return out;
      if (out.last->What != ChangedCapture::Change::Unchanged) {
        EXPECT_EQ(out.last->What, ChangedCapture::Change::Rects);
        EXPECT_EQ(out.last->Since, since);
        for (const ChangedRect& r : out.last->Rects) {
          out.rects.push_back(r);
          for (int y = r.Y; y < r.Y + r.H; ++y) std::fill_n(covered.begin() + y * 1920 + r.X, r.W, 1);
        }
      }
      since = out.last->Serial;
      if (all()) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the changes were never reported in full";
    return out;
  };
  auto changed = changesUntil(same->Serial, std::vector<Box>(std::begin(boxes), std::end(boxes)));
  ASSERT_TRUE(changed.last) << changed.last.error().What();
  auto full = whole->Capture(0);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_TRUE(changed.last->Pic->Pix == (*full)->Pix);
  // The earlier picture, still held, was not touched.
  EXPECT_TRUE(first->Pic->Pix == before);

  auto quiet = d->CaptureChanges(0);
  ASSERT_TRUE(quiet) << quiet.error().What();
  EXPECT_EQ(quiet->What, ChangedCapture::Change::Unchanged);
  EXPECT_EQ(quiet->Pic.get(), changed.last->Pic.get());

  // A window and where it was a moment ago are read together, as their
  // bounding box; the reports still name only what was drawn.
  client_->Fill(500, 500, 96, 96, 0x0A0B0C);
  client_->Fill(523, 512, 96, 96, 0xC0B0A0);
  auto moved = changesUntil(quiet->Serial, {{500, 500, 96, 96, 0}, {523, 512, 96, 96, 0}});
  ASSERT_TRUE(moved.last) << moved.last.error().What();
  int64_t area = 0;
  for (const ChangedRect& r : moved.rects) area += static_cast<int64_t>(r.W) * r.H;
  EXPECT_LT(area, 119 * 108);  // not the bounding box
  full = whole->Capture(0);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_TRUE(moved.last->Pic->Pix == (*full)->Pix);

  // Hundreds of scattered drawings come as a box that holds them.
  std::vector<Box> dots;
  for (int i = 0; i < 300; ++i) {
    dots.push_back({100 + (i * 37) % 1700, 50 + (i * 53) % 1000, 2, 2, 0x010203ul * static_cast<unsigned long>(i % 80)});
    client_->Fill(dots.back().x, dots.back().y, 2, 2, dots.back().rgb);
  }
  auto flood = changesUntil(moved.last->Serial, dots);
  ASSERT_TRUE(flood.last) << flood.last.error().What();
  EXPECT_LE(flood.rects.size(), 20u);
  full = whole->Capture(0);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_TRUE(flood.last->Pic->Pix == (*full)->Pix);
}

// A caller that lets each picture go before the next capture gets the
// damage narrowed to the 32×32 blocks whose pixels changed: a redraw with
// the same pixels is reported as no change.
TEST_P(X11CaptureTest, ReportsNameTheBlocksThatChanged) {
  std::shared_ptr<X11Desktop> d, whole;
  if (!OpenDamaged(d, whole)) return;
  client_->Fill(0, 0, 1920, 1080, 0x203040);
  ASSERT_TRUE(d->CaptureChanges(0));
  // Redrawn as it was: a large area, and all of the screen's top band.
  client_->Fill(600, 300, 500, 400, 0x203040);
  client_->Fill(0, 0, 1920, 64, 0x203040);
  // Changed: a few pixels inside the large area, across a block edge.
  client_->Fill(700, 350, 40, 30, 0xFF8800);
  std::vector<ChangedRect> rects;
  bool covered = false;
  for (int i = 0; i < 400 && !covered; ++i) {
    auto c = d->CaptureChanges(0);
    ASSERT_TRUE(c) << c.error().What();
    if (c->What == ChangedCapture::Change::Rects) {
      rects.insert(rects.end(), c->Rects.begin(), c->Rects.end());
      covered = true;
      for (int y = 350; y < 380; ++y) {
        for (int x = 700; x < 740; ++x) {
          bool in = false;
          for (const ChangedRect& r : rects) in = in || (r.X <= x && x < r.X + r.W && r.Y <= y && y < r.Y + r.H);
          covered = covered && in;
        }
      }
    }
    if (!covered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(covered) << "the change was never reported";
  // Only the blocks 672…768 × 320…384 changed.
  for (const ChangedRect& r : rects) {
    EXPECT_GE(r.X, 672);
    EXPECT_GE(r.Y, 320);
    EXPECT_LE(r.X + r.W, 768);
    EXPECT_LE(r.Y + r.H, 384);
  }
  auto now = d->CaptureChanges(0);
  ASSERT_TRUE(now) << now.error().What();
  auto full = whole->Capture(0);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_TRUE(now->Pic->Pix == (*full)->Pix);
  now->Pic.reset();

  // Only a redraw (of all but the rows of the change): nothing is reported
  // as changed.
  client_->Fill(0, 0, 1920, 300, 0x203040);
  client_->Fill(0, 400, 1920, 680, 0x203040);
  for (int i = 0; i < 20; ++i) {
    auto c = d->CaptureChanges(0);
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(c->What, ChangedCapture::Change::Unchanged) << "capture " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Callers that hold each picture until they have the next one (as an
// encoder keeps the last picture it sent) get pictures that are whole and
// right, while the ones they hold stay as they were; the frame reads into
// the images let go again, bringing each up to date where it fell behind.
// One such caller, and two taking turns (two sessions on one monitor).
TEST_P(X11CaptureTest, HeldPicturesAreReadIntoAgain) {
  std::shared_ptr<X11Desktop> d, whole;
  if (!OpenDamaged(d, whole)) return;
  for (const size_t holders : {1u, 2u}) {
    SCOPED_TRACE(holders);
    client_->Fill(0, 0, 1920, 1080, 0x203040);
    std::vector<std::shared_ptr<const Image>> held;
    std::set<const Image*> images;
    for (size_t k = 0; k < holders; ++k) {
      auto c = d->CaptureChanges(0);
      ASSERT_TRUE(c) << c.error().What();
      held.push_back(c->Pic);
      images.insert(c->Pic.get());
    }
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      const int x = 100 + 200 * round, y = 80 + 110 * round;
      client_->Fill(x, y, 40, 30, 0x0F1E2Dul * static_cast<unsigned long>(round + 1));
      // Each caller in turn until one of them has seen the drawing.
      bool covered = false;
      size_t last = 0;
      for (int i = 0; i < 400 && !covered; ++i) {
        const size_t k = static_cast<size_t>(i) % holders;
        std::vector<std::vector<uint8_t>> before;
        for (const auto& h : held) before.push_back(h->Pix);
        auto c = d->CaptureChanges(0);
        ASSERT_TRUE(c) << c.error().What();
        for (size_t j = 0; j < holders; ++j) EXPECT_TRUE(held[j]->Pix == before[j]) << "holder " << j;
        for (const ChangedRect& r : c->Rects) covered = covered || (r.X <= x && r.Y <= y && r.X + r.W >= x + 40 && r.Y + r.H >= y + 30);
        if (c->What == ChangedCapture::Change::Unknown) covered = true;
        held[k] = c->Pic;  // the one before goes back to the desktop
        images.insert(held[k].get());
        last = k;
        if (!covered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(covered) << "the drawing was never reported";
      auto full = whole->Capture(0);
      ASSERT_TRUE(full) << full.error().What();
      EXPECT_TRUE(held[last]->Pix == (*full)->Pix);
    }
    // One caller: the first picture, a new image for the second, then those
    // two in turn. Two: at most the three earlier pictures kept and the
    // frame's own.
    EXPECT_LE(images.size(), holders == 1 ? 3u : 4u);
  }
}

// A drawing made after a capture took the damage reports but before it read
// the pixels is reported by the next capture, also when the capture before
// it read into another image because the last picture was held (as an
// encoder holds the first picture of a session): a caller that follows the
// reports ends up with the screen.
TEST_P(X11CaptureTest, DrawingDuringACaptureIsReportedNext) {
  std::function<void()> during;
  auto a = X11Desktop::Open({}, {.display = server_->Display(), .use_shm = GetParam(), .test_before_read = [&] {
                                   if (during) std::exchange(during, nullptr)();
                                 }});
  auto whole = X11Desktop::Open({}, {.display = server_->Display(), .use_damage = false});
  ASSERT_TRUE(a && whole);
  std::shared_ptr<X11Desktop> d = *a;
  if (!d->UsesDamage()) GTEST_SKIP() << "the X server has no DAMAGE extension";
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "picture held" : "picture let go");
    client_->Fill(0, 0, 1920, 1080, 0x203040);
    auto first = d->CaptureChanges(0);
    ASSERT_TRUE(first) << first.error().What();
    // The caller's picture, brought up to date with every report.
    std::vector<uint8_t> mine = first->Pic->Pix;
    std::shared_ptr<const Image> held = hold ? first->Pic : nullptr;
    first->Pic.reset();
    uint64_t since = first->Serial;
    auto follow = [&](const ChangedCapture& c) {
      if (c.What == ChangedCapture::Change::Unknown) {
        mine = c.Pic->Pix;
        return;
      }
      EXPECT_EQ(c.Since, since);
      for (const ChangedRect& r : c.Rects) {
        for (int y = r.Y; y < r.Y + r.H; ++y) {
          const size_t o = (static_cast<size_t>(y) * 1920 + r.X) * 4;
          std::memcpy(mine.data() + o, c.Pic->Pix.data() + o, static_cast<size_t>(r.W) * 4);
        }
      }
    };
    client_->Fill(100, 100, 20, 20, 0xFF0000);
    // Until the capture that sees the first drawing: it draws the second
    // one far from it, between its damage and its read.
    bool drew = false;
    for (int i = 0; i < 400 && !drew; ++i) {
      during = [&] {
        client_->Fill(1500, 900, 30, 10, 0x00FF00);
        drew = true;
      };
      auto c = d->CaptureChanges(0);
      ASSERT_TRUE(c) << c.error().What();
      if (c->What == ChangedCapture::Change::Unchanged) {
        ASSERT_FALSE(drew);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      follow(*c);
      since = c->Serial;
    }
    during = nullptr;
    ASSERT_TRUE(drew);
    held.reset();
    // The second drawing's report arrives with the next captures.
    auto full = (*whole)->Capture(0);
    ASSERT_TRUE(full) << full.error().What();
    for (int i = 0; i < 400 && mine != (*full)->Pix; ++i) {
      auto c = d->CaptureChanges(0);
      ASSERT_TRUE(c) << c.error().What();
      follow(*c);
      since = c->Serial;
      if (mine != (*full)->Pix) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(mine == (*full)->Pix) << "a drawing was never reported";
  }
}

// waited is how long fn took.
template <class F>
std::chrono::steady_clock::duration waited(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - t0;
}

// WaitForChange returns when something is drawn (the report may already sit
// in Xlib's queue, read along with a reply to another call) or when the
// caller's descriptor wakes it; the limits here are far beyond both.
TEST_P(X11CaptureTest, WaitForChangeWakesOnDamageAndOnWaker) {
  auto d = X11Desktop::Open({}, {.display = server_->Display(), .use_shm = GetParam()});
  ASSERT_TRUE(d) << d.error().What();
  if (!(*d)->UsesDamage()) GTEST_SKIP() << "the X server has no DAMAGE extension";
  constexpr auto kLong = std::chrono::seconds(60);
  ASSERT_TRUE((*d)->CaptureChanges(0));
  ASSERT_TRUE((*d)->CaptureChanges(0));

  client_->Fill(40, 40, 10, 10, 0xABCDEF);
  EXPECT_LT(waited([&] { EXPECT_TRUE((*d)->WaitForChange(-1, kLong, 0)); }), kLong / 2);
  auto c = (*d)->CaptureChanges(0);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->What, ChangedCapture::Change::Rects);

  // A report read off the connection by an input call lands in Xlib's queue.
  client_->Fill(80, 80, 10, 10, 0x123456);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*d)->MouseMove(0, 5, 5));
  EXPECT_LT(waited([&] { EXPECT_TRUE((*d)->WaitForChange(-1, kLong, 0)); }), kLong / 2);
  c = (*d)->CaptureChanges(0);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->What, ChangedCapture::Change::Rects);

  base::Waker wake;
  std::thread poke([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Wake();
  });
  EXPECT_LT(waited([&] { EXPECT_TRUE((*d)->WaitForChange(wake.Fd(), kLong, 0)); }), kLong / 2);
  poke.join();
  EXPECT_TRUE(wake.Drain());
  // Nothing drawn, nothing woken: the limit ends the wait.
  EXPECT_TRUE((*d)->WaitForChange(wake.Fd(), std::chrono::milliseconds(20), 0));
}
// Two screen loops share one desktop: reports that one loop's capture took
// after the other's last capture end the other's wait at once, as they are
// gone from the connection; its own later capture lets it sleep again.
TEST_P(X11CaptureTest, WaitForChangeSeesWhatAnotherCaptureTook) {
  auto d = X11Desktop::Open({}, {.display = server_->Display(), .use_shm = GetParam()});
  ASSERT_TRUE(d) << d.error().What();
  if (!(*d)->UsesDamage()) GTEST_SKIP() << "the X server has no DAMAGE extension";
  constexpr auto kLong = std::chrono::seconds(60);
  ASSERT_TRUE((*d)->CaptureChanges(0));
  auto mine = (*d)->CaptureChanges(0);  // the waiting loop's last capture
  ASSERT_TRUE(mine) << mine.error().What();

  client_->Fill(40, 40, 10, 10, 0x13579B);
  // The other loop's captures take the report (it may take a moment to arrive).
  bool took = false;
  for (int i = 0; i < 500 && !took; ++i) {
    auto c = (*d)->CaptureChanges(0);
    ASSERT_TRUE(c) << c.error().What();
    took = c->What == ChangedCapture::Change::Rects;
    if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(took);
  EXPECT_LT(waited([&] { EXPECT_TRUE((*d)->WaitForChange(-1, kLong, mine->Serial)); }), kLong / 2);
  // After a capture of its own, nothing new: the limit ends the wait.
  auto again = (*d)->CaptureChanges(0);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_GE(waited([&] { EXPECT_TRUE((*d)->WaitForChange(-1, std::chrono::milliseconds(50), again->Serial)); }),
            std::chrono::milliseconds(50));
}
INSTANTIATE_TEST_SUITE_P(ShmAndPlain, X11CaptureTest, ::testing::Values(true, false));

TEST_F(X11DesktopTest, MonitorIndexOutOfRange) {
  for (int i : {-1, 1, 7}) {
    auto c = desk_->Capture(i);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().What(), "Bildschirm " + std::to_string(i) + " nicht vorhanden");
    auto m = desk_->MouseMove(i, 0, 0);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().What(), "Bildschirm " + std::to_string(i) + " nicht vorhanden");
  }
}

TEST_F(X11DesktopTest, PointerMovesAndButtons) {
  ASSERT_TRUE(desk_->MouseMove(0, 123, 456));
  auto ev = client_->Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().type, MotionNotify);
  EXPECT_EQ(ev.back().xmotion.x_root, 123);
  EXPECT_EQ(ev.back().xmotion.y_root, 456);

  struct Case {
    int button;
    unsigned x_button;
  };
  for (Case c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    ASSERT_TRUE(desk_->MouseButton(c.button, true));
    ASSERT_TRUE(desk_->MouseButton(c.button, false));
    ev = client_->Events();
    ASSERT_EQ(ev.size(), 2u) << "button " << c.button;
    EXPECT_EQ(ev[0].type, ButtonPress);
    EXPECT_EQ(ev[0].xbutton.button, c.x_button);
    EXPECT_EQ(ev[0].xbutton.x_root, 123);
    EXPECT_EQ(ev[0].xbutton.y_root, 456);
    EXPECT_EQ(ev[1].type, ButtonRelease);
    EXPECT_EQ(ev[1].xbutton.button, c.x_button);
  }
  for (int b : {-1, 3}) {
    auto s = desk_->MouseButton(b, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What(), "ungültige Maustaste " + std::to_string(b));
  }
  EXPECT_TRUE(client_->Events().empty());
}

TEST_F(X11DesktopTest, WheelNotches) {
  struct Case {
    int dx, dy;
    std::vector<unsigned> buttons;  // one press and release each
  };
  const Case cases[] = {
      {0, 120, {4}},        {0, -240, {5, 5}},  {0, 60, {}},        {0, 60, {4}},
      {0, 100, {}},         {0, -30, {}},       {0, -90, {5}},      {120, 0, {7}},
      {-120, 0, {6}},       {-50, 0, {}},       {-70, 0, {6}},      {240, -120, {5, 7, 7}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(desk_->MouseWheel(c.dx, c.dy));
    auto ev = client_->Events();
    std::vector<unsigned> got;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].type == ButtonPress) {
        got.push_back(ev[i].xbutton.button);
        ASSERT_LT(i + 1, ev.size());
        EXPECT_EQ(ev[i + 1].type, ButtonRelease);
      }
    }
    EXPECT_EQ(got, c.buttons) << "wheel " << c.dx << "," << c.dy;
  }
}

TEST_F(X11DesktopTest, KeysTypeTheirPosition) {
  struct Case {
    const char* key;
    KeySym sym;
  };
  const Case cases[] = {
      {"KeyA", XK_a},           {"Digit1", XK_1},           {"ArrowLeft", XK_Left},
      {"ShiftLeft", XK_Shift_L}, {"ControlRight", XK_Control_R}, {"NumpadEnter", XK_KP_Enter},
      {"MetaLeft", XK_Super_L},  {"Delete", XK_Delete},      {"NumLock", XK_Num_Lock},
      {"Pause", XK_Pause},       {"F12", XK_F12},            {"Enter", XK_Return},
  };
  // By evdev numbering and by XKB key name.
  auto named = X11Desktop::Open({}, {.display = server_->Display(), .force_key_names = true});
  ASSERT_TRUE(named) << named.error().What();
  for (X11Desktop* d : {desk_.get(), named->get()}) {
    for (const Case& c : cases) {
      auto scan = input::Lookup(c.key);
      ASSERT_TRUE(scan) << c.key;
      ASSERT_TRUE(d->Key(scan->Code, scan->Extended, true)) << c.key;
      ASSERT_TRUE(d->Key(scan->Code, scan->Extended, false)) << c.key;
      auto ev = client_->Events();
      ASSERT_EQ(ev.size(), 2u) << c.key;
      EXPECT_EQ(ev[0].type, KeyPress) << c.key;
      EXPECT_EQ(ev[1].type, KeyRelease) << c.key;
      EXPECT_EQ(XLookupKeysym(&ev[0].xkey, 0), c.sym) << c.key << " names " << d->UsesKeyNames();
    }
  }
  // Shift held turns the same position into its shifted symbol.
  ASSERT_TRUE(desk_->Key(0x2A, false, true));
  ASSERT_TRUE(desk_->Key(0x1E, false, true));
  ASSERT_TRUE(desk_->Key(0x1E, false, false));
  ASSERT_TRUE(desk_->Key(0x2A, false, false));
  auto ev = client_->Events();
  ASSERT_EQ(ev.size(), 4u);
  char text[8] = {};
  KeySym sym = 0;
  ASSERT_EQ(XLookupString(&ev[1].xkey, text, sizeof text, &sym, nullptr), 1);
  EXPECT_STREQ(text, "A");

  auto s = desk_->Key(0x54, false, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "Taste 0x54 wird unter X11 nicht unterstützt");
  EXPECT_TRUE(client_->Events().empty());
}

// A key position types what the server's layout puts there: with a German
// layout, KeyZ (left of X) gives y and KeyY (right of T) gives z.
TEST_F(X11DesktopTest, KeysFollowServerLayout) {
  auto setxkbmap = [&](const char* layout) {
    return base::Run(base::Background(), {.argv = {"setxkbmap", "-display", server_->Display(), layout}});
  };
  if (!setxkbmap("de")) GTEST_SKIP() << "setxkbmap is not available";
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { (void)setxkbmap("us"); }};
  client_->Events();
  struct Case {
    const char* key;
    KeySym sym;
  };
  for (Case c : {Case{"KeyZ", XK_y}, Case{"KeyY", XK_z}, Case{"Semicolon", XK_odiaeresis}, Case{"Minus", XK_ssharp}}) {
    auto scan = input::Lookup(c.key);
    ASSERT_TRUE(scan) << c.key;
    ASSERT_TRUE(desk_->Key(scan->Code, scan->Extended, true));
    ASSERT_TRUE(desk_->Key(scan->Code, scan->Extended, false));
    auto ev = client_->Events();
    ASSERT_EQ(ev.size(), 2u) << c.key;
    EXPECT_EQ(XLookupKeysym(&ev[0].xkey, 0), c.sym) << c.key;
  }
}

// The characters the client's key presses make, as the client reads them:
// each press's keysym under the event's modifiers and group, as text.
std::u32string TypedText(::Display* dpy, const std::vector<XEvent>& events) {
  std::u32string out;
  for (const XEvent& ev : events) {
    if (ev.type != KeyPress) continue;
    unsigned mods = 0;
    KeySym sym = NoSymbol;
    if (!XkbLookupKeySym(dpy, static_cast<KeyCode>(ev.xkey.keycode), ev.xkey.state, &mods, &sym)) continue;
    char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
    if (c != 0) out.push_back(c == U'\r' ? U'\n' : c);
  }
  return out;
}

// Text typed as characters arrives as those characters in every layout:
// found on their keys with the level they need, or bound to a spare keycode
// when the layout has none; nothing stays held, and Close gives the spares
// back.
TEST_F(X11DesktopTest, TextTypesItsCharactersInEveryLayout) {
  auto setxkbmap = [&](const char* layout) {
    return base::Run(base::Background(), {.argv = {"setxkbmap", "-display", server_->Display(), layout}});
  };
  if (!setxkbmap("us")) GTEST_SKIP() << "setxkbmap is not available";
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { (void)setxkbmap("us"); }};
  const std::u32string text = U"äöüß @€ {x}\nAz|~é";
  struct Case {
    const char* layout;
    size_t spares;  // characters the layout lacks, each on a spare keycode
  };
  for (Case c : {Case{"us", 6}, Case{"de", 1}, Case{"fr", 3}}) {
    ASSERT_TRUE(setxkbmap(c.layout)) << c.layout;
    client_->Events();
    auto d = X11Desktop::Open({}, {.display = server_->Display()});
    ASSERT_TRUE(d) << d.error().What();
    auto missed = (*d)->TypeText(text);
    ASSERT_TRUE(missed) << missed.error().What();
    EXPECT_EQ(*missed, U"") << c.layout;
    EXPECT_EQ(TypedText(client_->dpy(), client_->Events()), text) << c.layout;
    EXPECT_EQ((*d)->SpareKeycodes().size(), c.spares) << c.layout;
    XkbStateRec st{};
    XkbGetState(client_->dpy(), XkbUseCoreKbd, &st);
    EXPECT_EQ(st.base_mods, 0) << c.layout;
    // Typed again, the spares bound the first time serve again.
    auto spares = (*d)->SpareKeycodes();
    ASSERT_TRUE((*d)->TypeText(U"€ä"));
    EXPECT_EQ(TypedText(client_->dpy(), client_->Events()), U"€ä") << c.layout;
    EXPECT_EQ((*d)->SpareKeycodes(), spares) << c.layout;
    ASSERT_TRUE((*d)->Close());
    EXPECT_TRUE((*d)->SpareKeycodes().empty());
    for (unsigned kc : spares) {
      int n = 0;
      KeySym* syms = XGetKeyboardMapping(client_->dpy(), static_cast<KeyCode>(kc), 1, &n);
      ASSERT_NE(syms, nullptr);
      EXPECT_TRUE(std::all_of(syms, syms + n, [](KeySym s) { return s == NoSymbol; })) << kc;
      XFree(syms);
    }
  }
}

// A modifier the technician holds stays held, but does not change the
// characters typed meanwhile; control characters other than line breaks
// and tabs are not typed and come back.
TEST_F(X11DesktopTest, TypedTextLeavesHeldModifiersAlone) {
  ASSERT_TRUE(desk_->Key(0x2A, false, true));  // ShiftLeft
  auto missed = desk_->TypeText(U"a1\u0007b\tc\r\nd");
  ASSERT_TRUE(missed) << missed.error().What();
  EXPECT_EQ(*missed, U"\u0007");
  auto ev = client_->Events();
  EXPECT_EQ(TypedText(client_->dpy(), ev), U"a1b\tc\nd");
  XkbStateRec st{};
  XkbGetState(client_->dpy(), XkbUseCoreKbd, &st);
  EXPECT_EQ(st.base_mods, ShiftMask);
  ASSERT_TRUE(desk_->Key(0x2A, false, false));
  ASSERT_TRUE(desk_->Key(0x1E, false, true));
  ASSERT_TRUE(desk_->Key(0x1E, false, false));
  EXPECT_EQ(TypedText(client_->dpy(), client_->Events()), U"a");
}

// Every key position of the session's key table has a Linux key code, and
// on Xvfb's evdev keycodes the XKB key names lead to the same keycodes.
TEST_F(X11DesktopTest, KeyNamesAgreeWithEvdev) {
  EXPECT_FALSE(desk_->UsesKeyNames());
  auto named = X11Desktop::Open({}, {.display = server_->Display(), .force_key_names = true});
  ASSERT_TRUE(named) << named.error().What();
  EXPECT_TRUE((*named)->UsesKeyNames());
  size_t supported = 0;
  for (int ext = 0; ext < 2; ++ext) {
    for (unsigned scan = 0; scan < 0x100; ++scan) {
      auto code = LinuxKeyCode(static_cast<uint16_t>(scan), ext != 0);
      if (!code) continue;
      ++supported;
      unsigned want = static_cast<unsigned>(*code) + 8;
      EXPECT_EQ(desk_->XKeyCode(static_cast<uint16_t>(scan), ext != 0), want) << scan << " " << ext;
      EXPECT_EQ((*named)->XKeyCode(static_cast<uint16_t>(scan), ext != 0), want) << scan << " " << ext;
    }
  }
  EXPECT_EQ(supported, input::KeyNames());
  for (const char* key : {"IntlRo", "IntlYen", "IntlBackslash", "PrintScreen", "ContextMenu", "MetaRight"}) {
    auto scan = input::Lookup(key);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(LinuxKeyCode(scan->Code, scan->Extended)) << key;
  }
}

// NewDesktop takes the X11 desktop when $DISPLAY answers, the headless one
// when it does not, and the demo desktop when asked for.
TEST_F(X11DesktopTest, NewDesktopChoosesByDisplay) {
  struct Env {
    std::string name;
    std::optional<std::string> old;
    explicit Env(std::string n) : name(std::move(n)) {
      if (const char* v = ::getenv(name.c_str())) old = v;
    }
    ~Env() {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  } display("DISPLAY"), kind("QM_DESKTOP");
  struct Case {
    const char* display;  // nullptr: unset
    const char* kind;
    const char* want;
  };
  const std::string live = server_->Display();
  const Case cases[] = {
      {live.c_str(), nullptr, "x11"},     {live.c_str(), "x11", "x11"}, {":59998", nullptr, "headless"},
      {nullptr, nullptr, "headless"},     {"", nullptr, "headless"},    {live.c_str(), "demo", "demo"},
  };
  for (const Case& c : cases) {
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    if (c.kind) {
      ::setenv("QM_DESKTOP", c.kind, 1);
    } else {
      ::unsetenv("QM_DESKTOP");
    }
    auto d = NewDesktop({});
    ASSERT_TRUE(d) << d.error().What();
    std::string got = dynamic_cast<X11Desktop*>(d->get())      ? "x11"
                      : dynamic_cast<HeadlessDesktop*>(d->get()) ? "headless"
                                                                 : "demo";
    EXPECT_EQ(got, c.want) << (c.display ? c.display : "(unset)") << " " << (c.kind ? c.kind : "");
  }
}

TEST_F(X11DesktopTest, FoldersAndClipboard) {
  EXPECT_FALSE(desk_->UserName().empty());
  ASSERT_NE(desk_->Clipboard(), nullptr);
  const uint32_t before = desk_->ClipboardSequence();
  ASSERT_TRUE(desk_->SetClipboardText("x"));
  EXPECT_NE(desk_->ClipboardSequence(), before);
  EXPECT_EQ(desk_->ClipboardText().value_or(""), "x");
  EXPECT_TRUE(base::Is(desk_->SecureAttention().error(), base::ErrorKind::kNotSupported));
  int calls = 0;
  EXPECT_TRUE(desk_->RunAsUser([&] {
    ++calls;
    return base::Ok();
  }));
  EXPECT_EQ(calls, 1);
}

// The options given to Open reach the secure attention action.
TEST_F(X11DesktopTest, SecureAttentionInHostMode) {
  int calls = 0;
  auto d = X11Desktop::Open({.HostMode = true, .SAS = [&] {
                               ++calls;
                               return base::Ok();
                             }},
                            {.display = server_->Display()});
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_TRUE((*d)->SecureAttention());
  EXPECT_EQ(calls, 1);
}

// A 16-bit screen (5-6-5) goes through the generic conversion; each channel
// is widened to 8 bits.
TEST(X11DesktopDepth, SixteenBitScreen) {
  auto server = Xvfb::Start("320x200x16");
  if (!server) GTEST_SKIP() << "Xvfb is not available";
  Client client(server->Display());
  ASSERT_NE(client.dpy(), nullptr);
  ASSERT_EQ(DefaultDepth(client.dpy(), DefaultScreen(client.dpy())), 16);
  struct Case {
    int x;
    unsigned long pixel;
    std::vector<uint8_t> rgba;
  };
  const Case cases[] = {
      {0, 0xF800, {255, 0, 0, 255}},   {10, 0x07E0, {0, 255, 0, 255}},     {20, 0x001F, {0, 0, 255, 255}},
      {30, 0xFFFF, {255, 255, 255, 255}}, {40, 0x8410, {132, 130, 132, 255}}, {50, 0x0000, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) client.Fill(c.x, 0, 10, 200, c.pixel);
  for (bool shm : {true, false}) {
    auto d = X11Desktop::Open({}, {.display = server->Display(), .use_shm = shm});
    ASSERT_TRUE(d) << d.error().What();
    auto img = (*d)->Capture(0);
    ASSERT_TRUE(img) << img.error().What();
    ASSERT_EQ((*img)->Width, 320);
    for (const Case& c : cases) {
      const uint8_t* p = (*img)->Pix.data() + (100 * 320 + c.x + 5) * 4;
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), c.rgba) << std::hex << c.pixel << " shm " << shm;
    }
  }
}

// A server that goes away makes every operation fail with a clear text; the
// process lives on.
TEST(X11DesktopLost, ServerGoneGivesErrors) {
  auto server = Xvfb::Start("640x480x24");
  if (!server) GTEST_SKIP() << "Xvfb is not available";
  auto d = X11Desktop::Open({}, {.display = server->Display()});
  ASSERT_TRUE(d) << d.error().What();
  ASSERT_TRUE((*d)->Capture(0));
  ASSERT_TRUE((*d)->CaptureChanges(0));
  server->Kill();
  for (int i = 0; i < 20; ++i) {
    auto c = (*d)->CaptureChanges(0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().What(), kX11LostText);
    auto whole = (*d)->Capture(0);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().What(), kX11LostText);
  }
  EXPECT_EQ((*d)->Monitors().error().What(), kX11LostText);
  EXPECT_EQ((*d)->MouseMove(0, 1, 1).error().What(), kX11LostText);
  EXPECT_EQ((*d)->MouseButton(0, true).error().What(), kX11LostText);
  EXPECT_EQ((*d)->MouseWheel(0, 120).error().What(), kX11LostText);
  EXPECT_EQ((*d)->Key(0x1E, false, true).error().What(), kX11LostText);
  EXPECT_TRUE((*d)->Close());
}

// The server goes away while one thread captures and another moves the
// pointer: both end with the lost-connection error.
TEST(X11DesktopLost, ServerGoneDuringUse) {
  // The agent ignores SIGPIPE from its first line; Xlib writing to the
  // dead server's socket would otherwise end this test process instead of
  // returning the error under test.
  std::signal(SIGPIPE, SIG_IGN);
  auto server = Xvfb::Start("640x480x24");
  if (!server) GTEST_SKIP() << "Xvfb is not available";
  auto d = X11Desktop::Open({}, {.display = server->Display()});
  ASSERT_TRUE(d) << d.error().What();
  std::shared_ptr<X11Desktop> desk = *d;
  std::atomic<int> captures{0}, moves{0};
  std::string capture_err, move_err;
  std::thread capturer([&] {
    for (int i = 0; i < 1000000; ++i) {
      auto c = desk->Capture(0);
      if (!c) {
        capture_err = c.error().What();
        return;
      }
      captures++;
    }
  });
  std::thread mover([&] {
    for (int i = 0; i < 1000000; ++i) {
      auto m = desk->MouseMove(0, i % 640, i % 480);
      if (!m) {
        move_err = m.error().What();
        return;
      }
      moves++;
    }
  });
  while (captures < 3 || moves < 3) std::this_thread::yield();
  server->Kill();
  capturer.join();
  mover.join();
  EXPECT_EQ(capture_err, kX11LostText);
  EXPECT_EQ(move_err, kX11LostText);
}

}  // namespace
}  // namespace quillowmar::platform
