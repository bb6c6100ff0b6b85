// The Wayland desktop against a real headless Mutter (scripts/wayland-desktop)
// with two virtual monitors and the test client's windows on them.
#include "agent/internal/platform/linux/wayland_desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "internal/base/file.hpp"
#include "internal/base/format.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/waker.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/wayland_session.hpp"
#include "internal/testsupport/xvfb.hpp"

namespace quillowmar::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::LineChild;
using testsupport::WaylandSession;

// The test client's pattern (wayland_test_client.c).
void Pattern(int win, int x, int y, uint8_t out[3]) {
  out[0] = static_cast<uint8_t>((x + 64 * win) & 255);
  out[1] = static_cast<uint8_t>(y & 255);
  out[2] = static_cast<uint8_t>((x ^ y) & 255);
}

// IsClientPicture: the picture is the client's window win, exactly.
bool IsClientPicture(const Image& img, int win) {
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      uint8_t want[3];
      Pattern(win, x, y, want);
      const uint8_t* p = &img.Pix[(static_cast<size_t>(y) * img.Width + x) * 4];
      if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255) return false;
    }
  }
  return true;
}

class WaylandDesktopTest : public ::testing::Test {
 protected:
  // One test desktop, client and Wayland desktop for all tests: the
  // compositor makes a session's input devices with its first input, and
  // the client's keyboard exists only from then on.
  static void SetUpTestSuite() {
    std::string why;
    session_ = WaylandSession::Start({"640x480", "320x240"}, &why).release();
    if (!session_) {
      why_ = new std::string(why);
      return;
    }
    session_->Apply();
    client_ = LineChild::Start({WaylandSession::TestClient()}).release();
    if (!client_) {
      why_ = new std::string("cannot start " + WaylandSession::TestClient());
      return;
    }
    bool shown[2] = {false, false};
    auto both = client_->WaitFor(
        [&](const std::string& l) {
          if (l == "shown 0") shown[0] = true;
          if (l == "shown 1") shown[1] = true;
          return shown[0] && shown[1];
        },
        20s, &outputs_);
    if (!both) {
      why_ = new std::string("the test client's windows were not shown: " + ::testing::PrintToString(outputs_));
      return;
    }
    auto d = WaylandDesktop::Open(DesktopOptions{});
    if (!d) {
      why_ = new std::string(d.error().Message());
      return;
    }
    desk_ = new std::shared_ptr<WaylandDesktop>(*d);
    // A window the compositor has just mapped may still be on its way to
    // its place (a busy machine draws the map animation slowly), and the
    // pointer lands beside the spot asked for or input goes nowhere: the
    // tests begin once the pointer lands exactly in each window.
    for (const auto& [mon, win] : {std::pair{1, "1"}, std::pair{0, "0"}}) {
      bool landed = false;
      for (int i = 0; i < 40 && !landed; ++i) {
        const int x = 1 + i % 2;  // a move to where the pointer is reports nothing
        (void)(*desk_)->MouseMove(mon, x, 1);
        const std::string xy = base::Format("%d.00 1.00", x);
        landed = client_->WaitFor(
                     [&](const std::string& l) { return l == std::string("enter ") + win + " " + xy || l == "motion " + xy; },
                     500ms, &outputs_)
                     .has_value();
      }
      if (!landed) {
        why_ = new std::string(std::string("the pointer never landed exactly in window ") + win + ": " +
                               ::testing::PrintToString(outputs_));
        return;
      }
    }
    // The first key makes the keyboard, and the client asks for it when it
    // hears of it: keys reach it from some moment on.
    for (int i = 0; i < 50; ++i) {
      (void)(*desk_)->Key(0x2A, false, true);
      (void)(*desk_)->Key(0x2A, false, false);
      if (client_->WaitFor([](const std::string& l) { return l == "key 42 0"; }, 500ms, &outputs_)) return;
    }
    why_ = new std::string("no key reached the client");
  }
  static void TearDownTestSuite() {
    if (desk_) {
      EXPECT_TRUE((*desk_)->Close());
      delete desk_;
      desk_ = nullptr;
    }
    delete client_;
    client_ = nullptr;
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(why_, nullptr) << *why_;
    desk_now_ = *desk_;
  }

  // Expect reads the client's reports up to the one that matches.
  std::vector<std::string> Expect(const std::string& line) {
    std::vector<std::string> seen;
    auto got = client_->WaitFor([&](const std::string& l) { return l == line; }, 10s, &seen);
    EXPECT_TRUE(got) << "no \"" << line << "\" from the test client; it said: " << ::testing::PrintToString(seen);
    return seen;
  }

  // CaptureUntil captures the monitor until pred holds for the picture (the
  // compositor shows a client's picture a little after it was committed).
  std::optional<ChangedCapture> CaptureUntil(int monitor, const std::function<bool(const Image&)>& pred) {
    for (int i = 0; i < 200; ++i) {
      auto c = desk_now_->CaptureChanges(monitor);
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        return std::nullopt;
      }
      if (pred(*c->Pic)) return *c;
      (void)desk_now_->WaitForChange(-1, 100ms, c->Serial);
    }
    return std::nullopt;
  }

  static bool IsPattern(const Image& img, int win) { return IsClientPicture(img, win); }

  static WaylandSession* session_;
  static LineChild* client_;
  static std::string* why_;
  static std::vector<std::string> outputs_;
  static std::shared_ptr<WaylandDesktop>* desk_;
  std::shared_ptr<WaylandDesktop> desk_now_;
};

WaylandSession* WaylandDesktopTest::session_ = nullptr;
LineChild* WaylandDesktopTest::client_ = nullptr;
std::string* WaylandDesktopTest::why_ = nullptr;
std::shared_ptr<WaylandDesktop>* WaylandDesktopTest::desk_ = nullptr;
std::vector<std::string> WaylandDesktopTest::outputs_;

TEST_F(WaylandDesktopTest, TestDesktopHasTheMonitorsAndTheClientAWindowOnEach) {
  EXPECT_NE(std::ranges::find(outputs_, "output 0 0 0 640 480"), outputs_.end()) << ::testing::PrintToString(outputs_);
  EXPECT_NE(std::ranges::find(outputs_, "output 1 640 0 320 240"), outputs_.end()) << ::testing::PrintToString(outputs_);
}

TEST_F(WaylandDesktopTest, MonitorsComeFromTheDisplayConfiguration) {
  auto mons = desk_now_->Monitors();
  ASSERT_TRUE(mons) << mons.error().Message();
  std::vector<protocol::Monitor> want = {{0, 0, 0, 640, 480, true, "Bildschirm 1"},
                                         {1, 640, 0, 320, 240, false, "Bildschirm 2"}};
  EXPECT_EQ(*mons, want);
}

TEST_F(WaylandDesktopTest, FirstPictureIsTheClientsPixelsExactly) {
  for (int m = 0; m < 2; ++m) {
    auto c = CaptureUntil(m, [m](const Image& img) { return IsPattern(img, m); });
    ASSERT_TRUE(c) << "monitor " << m << " never showed the client's pattern";
    EXPECT_EQ(c->Pic->Width, m == 0 ? 640 : 320);
    EXPECT_EQ(c->Pic->Height, m == 0 ? 480 : 240);
  }
  auto bad = desk_now_->CaptureChanges(2);
  EXPECT_FALSE(bad);
}


// A rectangle the client paints reaches the capture as a change (inside the
// stream's damage where the compositor sends it); then an unchanged screen is reported unchanged with the
// same picture, and a wait for change blocks until something happens.
TEST_F(WaylandDesktopTest, ChangeArrivesWithDamageAndAQuietScreenIsUnchanged) {
  auto first = CaptureUntil(0, [](const Image& img) { return IsPattern(img, 0); });
  ASSERT_TRUE(first);
  auto before = desk_now_->Counts();
  ASSERT_TRUE(client_->Send("rect 0 100 60 40 30 ff8000"));
  Expect("painted 0");
  auto red = [](const Image& img) {
    const uint8_t* p = &img.Pix[(static_cast<size_t>(70) * img.Width + 110) * 4];
    return p[0] == 0xff && p[1] == 0x80 && p[2] == 0x00;
  };
  // The captures up to the change: together their reports cover the rect,
  // and nothing outside the painted area changed.
  uint64_t since = first->Serial;
  std::vector<ChangedRect> reported;
  bool unknown = false;
  std::optional<ChangedCapture> c;
  for (int i = 0; i < 200; ++i) {
    auto got = desk_now_->CaptureChanges(0);
    ASSERT_TRUE(got) << got.error().Message();
    c = *got;
    EXPECT_EQ(c->Since, since);
    since = c->Serial;
    if (c->What == ChangedCapture::Change::Unknown) unknown = true;
    reported.insert(reported.end(), c->Rects.begin(), c->Rects.end());
    if (red(*c->Pic)) break;
    (void)desk_now_->WaitForChange(-1, 100ms, c->Serial);
  }
  ASSERT_TRUE(c && red(*c->Pic));
  auto after = desk_now_->Counts();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(after[0].buffers, before[0].buffers);
  if (after[0].damaged > before[0].damaged) {
    // A compositor that sends damage regions: they cover the change and
    // little more.
    EXPECT_FALSE(unknown);
    ASSERT_FALSE(reported.empty());
    for (const auto& r : reported) {
      EXPECT_LE(r.X, 100);
      EXPECT_LE(r.Y, 60);
      EXPECT_GE(r.X + r.W, 140);
      EXPECT_GE(r.Y + r.H, 90);
      EXPECT_LT(r.W * r.H, 640 * 480 / 4) << "damage far larger than the change";
    }
  } else {
    // Without them (Mutter 43) a new picture is a change of unknown extent.
    EXPECT_TRUE(unknown);
  }
  // The rest of the picture is the pattern still.
  uint8_t want[3];
  Pattern(0, 300, 300, want);
  EXPECT_EQ(c->Pic->Pix[(300u * 640 + 300) * 4], want[0]);
  EXPECT_EQ(c->Pic->Pix[(300u * 640 + 300) * 4 + 1], want[1]);

  // Quiet: unchanged, the same picture, and the wait sleeps until woken.
  auto quiet = desk_now_->CaptureChanges(0);
  ASSERT_TRUE(quiet);
  if (quiet->What != ChangedCapture::Change::Unchanged) {  // a late frame of the paint
    (void)desk_now_->WaitForChange(-1, 200ms, quiet->Serial);
    quiet = desk_now_->CaptureChanges(0);
    ASSERT_TRUE(quiet);
  }
  EXPECT_EQ(quiet->What, ChangedCapture::Change::Unchanged);
  auto again = desk_now_->CaptureChanges(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->What, ChangedCapture::Change::Unchanged);
  EXPECT_EQ(again->Pic.get(), quiet->Pic.get());
  base::Waker wake;
  wake.Wake();
  EXPECT_TRUE(desk_now_->WaitForChange(wake.Fd(), 30s, again->Serial));  // ends by the wake, not the 30 s
  auto still = desk_now_->CaptureChanges(0);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->What, ChangedCapture::Change::Unchanged);
  // A picture handed out stays as it was when the stream moves on.
  std::vector<uint8_t> kept = still->Pic->Pix;
  ASSERT_TRUE(client_->Send("fill 0 0000ff"));
  Expect("painted 0");
  auto blue = CaptureUntil(0, [](const Image& img) { return img.Pix[0] == 0 && img.Pix[2] == 0xff; });
  ASSERT_TRUE(blue);
  EXPECT_NE(blue->Pic.get(), still->Pic.get());
  EXPECT_EQ(still->Pic->Pix, kept);
  ASSERT_TRUE(client_->Send("pattern 0"));
  Expect("painted 0");
  ASSERT_TRUE(CaptureUntil(0, [](const Image& img) { return IsPattern(img, 0); }));
}

// The pointer lands where it was put on each monitor, in the window there.
TEST_F(WaylandDesktopTest, PointerLandsOnEachMonitor) {
  struct Case {
    int monitor, x, y;
    std::string window;
  };
  for (const Case& c : {Case{0, 100, 50, "0"}, Case{1, 10, 200, "1"}, Case{0, 639, 479, "0"}, Case{1, 0, 0, "1"}}) {
    ASSERT_TRUE(desk_now_->MouseMove(c.monitor, c.x, c.y));
    auto xy = base::Format("%d.00 %d.00", c.x, c.y);
    std::vector<std::string> seen;
    auto got = client_->WaitFor(
        [&](const std::string& l) { return l == "enter " + c.window + " " + xy || l == "motion " + xy; }, 10s, &seen);
    EXPECT_TRUE(got) << "monitor " << c.monitor << " at " << xy << ": " << ::testing::PrintToString(seen);
  }
  EXPECT_FALSE(desk_now_->MouseMove(2, 1, 1));
  EXPECT_FALSE(desk_now_->MouseMove(-1, 1, 1));
}

TEST_F(WaylandDesktopTest, ButtonsKeysAndWheelArriveInOrder) {
  ASSERT_TRUE(desk_now_->MouseMove(0, 200, 200));
  ASSERT_TRUE(client_->WaitFor(
      [](const std::string& l) { return l == "enter 0 200.00 200.00" || l == "motion 200.00 200.00"; }, 10s));
  // Shift+A, then AltGr+Q, then the buttons and the wheel.
  struct Step {
    std::function<base::Status()> act;
    std::string report;
  };
  std::vector<Step> steps = {
      {[&] { return desk_now_->Key(0x2A, false, true); }, "key 42 1"},   // ShiftLeft
      {[&] { return desk_now_->Key(0x1E, false, true); }, "key 30 1"},   // KeyA
      {[&] { return desk_now_->Key(0x1E, false, false); }, "key 30 0"},
      {[&] { return desk_now_->Key(0x2A, false, false); }, "key 42 0"},
      {[&] { return desk_now_->Key(0x38, true, true); }, "key 100 1"},   // AltRight (AltGr)
      {[&] { return desk_now_->Key(0x10, false, true); }, "key 16 1"},   // KeyQ
      {[&] { return desk_now_->Key(0x10, false, false); }, "key 16 0"},
      {[&] { return desk_now_->Key(0x38, true, false); }, "key 100 0"},
      {[&] { return desk_now_->MouseButton(0, true); }, "button 272 1"},
      {[&] { return desk_now_->MouseButton(0, false); }, "button 272 0"},
      {[&] { return desk_now_->MouseButton(2, true); }, "button 273 1"},
      {[&] { return desk_now_->MouseButton(2, false); }, "button 273 0"},
      {[&] { return desk_now_->MouseWheel(0, -240); }, "discrete 0 1"},  // two notches down, one at a time
      {[] { return base::Status(base::Ok()); }, "discrete 0 1"},
      {[&] { return desk_now_->MouseWheel(0, 120); }, "discrete 0 -1"},  // one up
      {[&] { return desk_now_->MouseWheel(120, 0); }, "discrete 1 1"},   // one right
  };
  for (const auto& s : steps) ASSERT_TRUE(s.act()) << s.report;
  for (const auto& s : steps) Expect(s.report);
  // Finer than a notch: smooth scrolling, down.
  ASSERT_TRUE(desk_now_->MouseWheel(0, -60));
  std::vector<std::string> seen;
  auto smooth = client_->WaitFor([](const std::string& l) { return l.rfind("axis 0 ", 0) == 0; }, 10s, &seen);
  ASSERT_TRUE(smooth) << ::testing::PrintToString(seen);
  EXPECT_GT(std::stod(smooth->substr(7)), 0.0) << *smooth;
  EXPECT_FALSE(desk_now_->Key(0x7F, true, true));  // no such key
  EXPECT_FALSE(desk_now_->MouseButton(3, true));
}

TEST_F(WaylandDesktopTest, ClipboardTextBothWays) {
  // Keyboard focus (and with it the clipboard) goes to the client.
  ASSERT_TRUE(desk_now_->MouseMove(0, 20, 20));
  ASSERT_TRUE(desk_now_->MouseButton(0, true));
  ASSERT_TRUE(desk_now_->MouseButton(0, false));
  Expect("button 272 0");
  const std::string text = "Grüße aus der Ferne – 1 ✓";
  uint32_t seq = desk_now_->ClipboardSequence();
  ASSERT_TRUE(desk_now_->SetClipboardText(text));
  EXPECT_NE(desk_now_->ClipboardSequence(), seq);
  Expect("selection text/plain;charset=utf-8 text/plain UTF8_STRING STRING TEXT");
  ASSERT_TRUE(client_->Send("paste"));
  std::string hex;
  for (unsigned char ch : text) hex += base::Format("%02x", static_cast<int>(ch));
  Expect("pasted " + hex);
  auto own = desk_now_->ClipboardText();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, text);

  // The other way: the client copies, the sequence moves, the text is read.
  seq = desk_now_->ClipboardSequence();
  const std::string back = "zurück: äöü";
  std::string backHex;
  for (unsigned char ch : back) backHex += base::Format("%02x", static_cast<int>(ch));
  ASSERT_TRUE(client_->Send("copy " + backHex));
  Expect("copied");
  for (int i = 0; i < 500 && desk_now_->ClipboardSequence() == seq; ++i) ::usleep(10000);
  ASSERT_NE(desk_now_->ClipboardSequence(), seq);
  auto got = desk_now_->ClipboardText();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, back);
  auto files = desk_now_->ClipboardFiles();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

std::string Hex(const std::string& s) {
  std::string hex;
  for (unsigned char ch : s) hex += base::Format("%02x", static_cast<int>(ch));
  return hex;
}

TEST_F(WaylandDesktopTest, ClipboardFilesBothWays) {
  ASSERT_TRUE(desk_now_->MouseMove(0, 20, 20));
  ASSERT_TRUE(desk_now_->MouseButton(0, true));
  ASSERT_TRUE(desk_now_->MouseButton(0, false));
  Expect("button 272 0");
  const std::vector<std::string> paths = {"/tmp/Bericht März.pdf", "/home/u/Notizen"};
  uint32_t seq = desk_now_->ClipboardSequence();
  ASSERT_TRUE(desk_now_->SetClipboardFiles(paths));
  EXPECT_NE(desk_now_->ClipboardSequence(), seq);
  Expect("selection x-special/gnome-copied-files text/uri-list text/plain;charset=utf-8 text/plain");
  // What a file manager and any other program paste, by type.
  const struct {
    const char* mime;
    std::string want;
  } pastes[] = {
      {"x-special/gnome-copied-files", "copy\nfile:///tmp/Bericht%20M%C3%A4rz.pdf\nfile:///home/u/Notizen"},
      {"text/uri-list", "file:///tmp/Bericht%20M%C3%A4rz.pdf\r\nfile:///home/u/Notizen\r\n"},
      {"text/plain;charset=utf-8", "/tmp/Bericht März.pdf\n/home/u/Notizen"},
  };
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.mime);
    ASSERT_TRUE(client_->Send(std::string("paste ") + p.mime));
    Expect("pasted " + Hex(p.want));
  }
  auto own = desk_now_->ClipboardFiles();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, paths);

  // The other way: files the client copies, as a file manager or as a plain
  // URI list; a text is no file list.
  const struct {
    const char* name;
    std::string data;
    const char* mimes;
    std::vector<std::string> want;
  } copies[] = {
      {"file manager", "copy\nfile:///srv/Ablage/%C3%9Cbersicht.txt\nfile:///srv/b", "x-special/gnome-copied-files",
       {"/srv/Ablage/Übersicht.txt", "/srv/b"}},
      {"uri list", "# kommentar\r\nfile:///var/tmp/a%20b\r\n", "text/uri-list", {"/var/tmp/a b"}},
      {"plain text", "/etc/hostname", "text/plain;charset=utf-8", {}},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    // The compositor takes a selection only with an input serial newer
    // than the current selection's: a click gives the client one.
    ASSERT_TRUE(desk_now_->MouseButton(0, true));
    ASSERT_TRUE(desk_now_->MouseButton(0, false));
    Expect("button 272 0");
    seq = desk_now_->ClipboardSequence();
    ASSERT_TRUE(client_->Send("copy " + Hex(c.data) + " " + c.mimes));
    Expect("copied");
    for (int i = 0; i < 500 && desk_now_->ClipboardSequence() == seq; ++i) ::usleep(10000);
    ASSERT_NE(desk_now_->ClipboardSequence(), seq);
    auto got = desk_now_->ClipboardFiles();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}


// In the test desktop's session NewDesktop chooses the Wayland desktop.
TEST_F(WaylandDesktopTest, NewDesktopChoosesWaylandInAMutterSession) {
  char path[] = "/tmp/qm-wayland-log.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  DesktopOptions opts;
  opts.Log = std::make_shared<base::Logger>(fd, true);
  auto d = NewDesktop(opts);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_NE(dynamic_cast<WaylandDesktop*>(d->get()), nullptr);
  EXPECT_TRUE((*d)->Close());
  auto log = base::ReadFile(path);
  ::unlink(path);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("desktop: Wayland through the compositor's remote desktop"), std::string::npos) << *log;
}

// The choice of desktop outside the test desktop: a private Xvfb plays the
// Xwayland of a session, a private bus has no compositor on it.
class DesktopChoiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"QM_DESKTOP", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY",
                                          "DBUS_SESSION_BUS_ADDRESS"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = ::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    xvfb_ = testsupport::Xvfb::Start("640x480x24");
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
    bus_ = LineChild::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_NE(bus_, nullptr) << "dbus-daemon did not start";
    auto addr = bus_->ReadLine(20s);
    ASSERT_TRUE(addr && !addr->empty()) << "dbus-daemon gave no address";
    bus_addr_ = *addr;
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    if (bus_) ::kill(bus_->Pid(), SIGTERM);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<testsupport::Xvfb> xvfb_;
  std::unique_ptr<LineChild> bus_;
  std::string bus_addr_;
};

TEST_F(DesktopChoiceTest, WaylandWithoutTheCompositorsInterfacesNeverUsesXwayland) {
  enum class Want { kUnavailable, kX11, kHeadless };
  struct Case {
    const char* name;
    const char* desktop;  // QM_DESKTOP
    const char* wayland;  // WAYLAND_DISPLAY
    const char* type;     // XDG_SESSION_TYPE
    bool bus;             // a reachable bus (else an address nobody listens on)
    Want want;
    const char* log;      // part of the log line
  };
  const Case cases[] = {
      {"wayland display, bus without Mutter", "", "wayland-7", "", true, Want::kUnavailable,
       "Wayland session without the compositor interfaces org.gnome.Mutter.RemoteDesktop, "
       "org.gnome.Mutter.ScreenCast, org.gnome.Mutter.DisplayConfig"},
      {"session type wayland, bus without Mutter", "", "", "wayland", true, Want::kUnavailable,
       "the X server of the session is not used"},
      {"wayland display, no bus", "", "wayland-7", "", false, Want::kUnavailable,
       "the session bus cannot be reached"},
      {"forced wayland in an X session", "wayland", "", "x11", true, Want::kUnavailable, "org.gnome.Mutter.ScreenCast"},
      {"forced x11 in a wayland session", "x11", "wayland-7", "wayland", true, Want::kX11, ""},
      {"an X session", "", "", "x11", true, Want::kX11, ""},
      {"forced headless", "headless", "wayland-7", "", true, Want::kHeadless, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* k, const char* v) {
      if (*v) {
        ::setenv(k, v, 1);
      } else {
        ::unsetenv(k);
      }
    };
    set("QM_DESKTOP", c.desktop);
    set("WAYLAND_DISPLAY", c.wayland);
    set("XDG_SESSION_TYPE", c.type);
    ::setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus ? bus_addr_.c_str() : "unix:path=/nonexistent/qm-bus", 1);
    char path[] = "/tmp/qm-choice-log.XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    DesktopOptions opts;
    opts.Log = std::make_shared<base::Logger>(fd, true);
    auto d = NewDesktop(opts);
    ASSERT_TRUE(d) << d.error().Message();
    Desktop* desk = d->get();
    auto log = base::ReadFile(path);
    ::unlink(path);
    ASSERT_TRUE(log);
    switch (c.want) {
      case Want::kUnavailable: {
        ASSERT_NE(dynamic_cast<UnavailableDesktop*>(desk), nullptr);
        auto pic = desk->Capture(0);
        ASSERT_FALSE(pic);
        EXPECT_NE(pic.error().Message().find("Wayland"), std::string::npos) << pic.error().Message();
        EXPECT_FALSE(desk->Monitors());
        EXPECT_FALSE(desk->MouseMove(0, 1, 1));
        EXPECT_NE(log->find(c.log), std::string::npos) << *log;
        break;
      }
      case Want::kX11:
        EXPECT_NE(dynamic_cast<X11Desktop*>(desk), nullptr);
        break;
      case Want::kHeadless:
        EXPECT_NE(dynamic_cast<HeadlessDesktop*>(desk), nullptr);
        EXPECT_EQ(dynamic_cast<UnavailableDesktop*>(desk), nullptr);
        break;
    }
    EXPECT_TRUE(desk->Close());
  }
}


// The compositor's monitors change under a running desktop (a test desktop
// of its own: the monitors are laid out anew through the display
// configuration, as a settings panel does): the session of before ends or
// no longer covers the monitors, and the desktop opens a new one for the
// monitors of then, without being opened again itself.
class WaylandReopenTest : public ::testing::Test {
 protected:
  static constexpr const char* kBoth =
      "[(0, 0, 1.0, 0, true, [('Meta-0', '640x480@60.000', @a{sv} {})]),"
      " (640, 0, 1.0, 0, false, [('Meta-1', '320x240@60.000', @a{sv} {})])]";
  static constexpr const char* kFirstOnly = "[(0, 0, 1.0, 0, true, [('Meta-0', '640x480@60.000', @a{sv} {})])]";

  void SetUp() override {
    std::string why;
    session_ = WaylandSession::Start({"640x480", "320x240"}, &why);
    ASSERT_NE(session_, nullptr) << why;
    session_->Apply();
    client_ = LineChild::Start({WaylandSession::TestClient()});
    ASSERT_NE(client_, nullptr);
    bool shown[2] = {false, false};
    std::vector<std::string> seen;
    ASSERT_TRUE(client_->WaitFor(
        [&](const std::string& l) {
          if (l == "shown 0") shown[0] = true;
          if (l == "shown 1") shown[1] = true;
          return shown[0] && shown[1];
        },
        20s, &seen))
        << ::testing::PrintToString(seen);
    ::strcpy(log_path_, "/tmp/qm-wayland-log.XXXXXX");
    log_fd_ = ::mkstemp(log_path_);
    ASSERT_GE(log_fd_, 0);
    DesktopOptions opts;
    opts.Log = std::make_shared<base::Logger>(log_fd_, false);
    WaylandDesktop::Options w;
    w.reopen_first = 20ms;
    w.reopen_max = 200ms;
    auto d = WaylandDesktop::Open(opts, w);
    ASSERT_TRUE(d) << d.error().Message();
    desk_ = *d;
  }
  void TearDown() override {
    if (desk_) {
      EXPECT_TRUE(desk_->Close());
    }
    desk_.reset();
    client_.reset();
    session_.reset();
    if (log_fd_ >= 0) {
      ::close(log_fd_);
      ::unlink(log_path_);
    }
  }

  // Layout applies the logical monitors (in gdbus's notation) to the test
  // desktop's display configuration.
  static void Layout(const std::string& logical) {
    auto state = Gdbus("GetCurrentState", "");
    ASSERT_EQ(state.rfind("(uint32 ", 0), 0u) << state;
    const std::string serial = state.substr(8, state.find(',') - 8);
    auto applied = Gdbus("ApplyMonitorsConfig", serial + " 1 \"" + logical + "\" \"@a{sv} {}\"");
    ASSERT_EQ(applied, "()\n") << applied;
  }
  static std::string Gdbus(const std::string& method, const std::string& args) {
    return Run("gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig -m "
               "org.gnome.Mutter.DisplayConfig." + method + " " + args + " 2>&1");
  }
  // Run is the output of the shell command.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return "popen failed";
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
  }

  // Pause between two looks at what the compositor does in its own time
  // (the loops are bounded; a wait for change would return at once while
  // there is no session).
  static void Pause() { std::this_thread::sleep_for(50ms); }

  // MonitorsUntil asks for the monitors until there are n of them.
  std::vector<protocol::Monitor> MonitorsUntil(size_t n) {
    std::vector<protocol::Monitor> last;
    for (int i = 0; i < 200; ++i) {
      if (auto m = desk_->Monitors()) {
        last = *m;
        if (last.size() == n) return last;
      }
      Pause();
    }
    ADD_FAILURE() << "never " << n << " monitors; last: " << ::testing::PrintToString(last);
    return last;
  }

  // Picture captures the monitor until pred holds for its picture; a
  // failed capture is tried again (the session may be on its way).
  bool Picture(int monitor, const std::function<bool(const Image&)>& pred) {
    std::string err;
    for (int i = 0; i < 200; ++i) {
      auto c = desk_->CaptureChanges(monitor);
      if (c && pred(*c->Pic)) return true;
      if (!c) err = c.error().Message();
      if (c) {
        (void)desk_->WaitForChange(-1, 50ms, c->Serial);
      } else {
        Pause();
      }
    }
    ADD_FAILURE() << "monitor " << monitor << ": no such picture; last error: " << err;
    return false;
  }

  // Lands moves the pointer on the monitor until the client reports it at
  // x,y (in whichever of its windows is there).
  bool Lands(int monitor, int x, int y) {
    const std::string xy = base::Format("%d.00 %d.00", x, y);
    std::vector<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      (void)desk_->MouseMove(monitor, x, y);
      auto got = client_->WaitFor(
          [&](const std::string& l) {
            return l == "motion " + xy || (l.rfind("enter ", 0) == 0 && l.size() > xy.size() &&
                                           l.compare(l.size() - xy.size(), xy.size(), xy) == 0);
          },
          500ms, &seen);
      if (got) return true;
    }
    ADD_FAILURE() << "the pointer never landed at " << xy << " on monitor " << monitor << ": "
                  << ::testing::PrintToString(seen);
    return false;
  }

  // AnyWindow: the picture is one of the client's windows (a window whose
  // monitor went is put by the compositor on one that is left).
  static bool AnyWindow(const Image& img) { return IsClientPicture(img, 0) || IsClientPicture(img, 1); }

  std::string Log() {
    auto l = base::ReadFile(log_path_);
    return l ? *l : std::string();
  }

  std::unique_ptr<WaylandSession> session_;
  std::unique_ptr<LineChild> client_;
  std::shared_ptr<WaylandDesktop> desk_;
  char log_path_[64] = "";
  int log_fd_ = -1;
};

TEST_F(WaylandReopenTest, ANewSessionFollowsAMonitorRemovedAndAddedAgain) {
  ASSERT_TRUE(Picture(0, [](const Image& img) { return IsClientPicture(img, 0); }));
  EXPECT_EQ(desk_->SessionsOpened(), 1u);

  // The second monitor goes: one monitor, its pictures and input.
  Layout(kFirstOnly);
  auto one = MonitorsUntil(1);
  EXPECT_EQ(one, (std::vector<protocol::Monitor>{{0, 0, 0, 640, 480, true, "Bildschirm 1"}}));
  EXPECT_GE(desk_->SessionsOpened(), 2u);
  auto gone = desk_->CaptureChanges(1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "Bildschirm 1 nicht vorhanden");
  EXPECT_TRUE(Picture(0, AnyWindow));
  EXPECT_TRUE(Lands(0, 10, 20));

  // It comes back, right of the first: both again.
  const uint64_t before = desk_->SessionsOpened();
  Layout(kBoth);
  auto two = MonitorsUntil(2);
  EXPECT_EQ(two, (std::vector<protocol::Monitor>{{0, 0, 0, 640, 480, true, "Bildschirm 1"},
                                                 {1, 640, 0, 320, 240, false, "Bildschirm 2"}}));
  EXPECT_GT(desk_->SessionsOpened(), before);
  EXPECT_TRUE(Picture(0, AnyWindow));
  EXPECT_TRUE(Picture(1, [](const Image& img) { return img.Width == 320 && img.Height == 240; }));
  EXPECT_TRUE(Lands(0, 30, 40));

  const std::string log = Log();
  EXPECT_NE(log.find("wayland: new remote desktop session with 1 monitors"), std::string::npos) << log;
  EXPECT_NE(log.find("wayland: new remote desktop session with 2 monitors"), std::string::npos) << log;
}

// A monitor that moves: this compositor ends the session then too. The
// monitor list says where it is now and both monitors give pictures (the
// client's window stays where it was, so the moved monitor shows the
// background, and the compositor may move the window of the moved monitor
// onto the other); input lands on the other.
TEST_F(WaylandReopenTest, AMonitorMovedIsReportedWhereItIsNow) {
  ASSERT_TRUE(Picture(1, [](const Image& img) { return IsClientPicture(img, 1); }));
  Layout("[(0, 0, 1.0, 0, true, [('Meta-0', '640x480@60.000', @a{sv} {})]),"
         " (0, 480, 1.0, 0, false, [('Meta-1', '320x240@60.000', @a{sv} {})])]");
  std::vector<protocol::Monitor> want = {{0, 0, 0, 640, 480, true, "Bildschirm 1"},
                                         {1, 0, 480, 320, 240, false, "Bildschirm 2"}};
  std::vector<protocol::Monitor> last;
  for (int i = 0; i < 200 && last != want; ++i) {
    if (auto m = desk_->Monitors()) last = *m;
    if (last != want) Pause();
  }
  EXPECT_EQ(last, want);
  EXPECT_TRUE(Picture(1, [](const Image& img) { return img.Width == 320 && img.Height == 240; }));
  EXPECT_TRUE(Picture(0, AnyWindow));
  EXPECT_TRUE(Lands(0, 11, 13));
}

// The compositor goes away and another one comes on the same bus and
// PipeWire (Mutter crashed and started again): while none is there the desktop fails and
// tries again after the back-off, then has a session with the new
// compositor's monitor, its pictures and input.
TEST_F(WaylandReopenTest, ACompositorRestartedGetsANewSession) {
  ASSERT_TRUE(Picture(0, [](const Image& img) { return IsClientPicture(img, 0); }));
  const std::string owner = Run(
      "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
      "org.freedesktop.DBus.GetConnectionUnixProcessID org.gnome.Mutter.DisplayConfig 2>&1");
  ASSERT_EQ(owner.rfind("(uint32 ", 0), 0u) << owner;
  const pid_t mutter = static_cast<pid_t>(std::stol(owner.substr(8)));
  // Killed (a crash): this Mutter does not end on SIGTERM while a remote
  // desktop session is open.
  ASSERT_EQ(::kill(mutter, SIGKILL), 0);
  // Without a compositor: captures fail, and so do tries to reopen.
  std::string log;
  for (int i = 0; i < 200 && log.find("opening a new remote desktop session failed") == std::string::npos; ++i) {
    (void)desk_->CaptureChanges(0);
    Pause();
    log = Log();
  }
  ASSERT_NE(log.find("opening a new remote desktop session failed"), std::string::npos) << log;
  EXPECT_FALSE(desk_->CaptureChanges(0));
  client_.reset();  // its compositor is gone

  // Another compositor, with one 800x600 monitor, in the test desktop's
  // directories.
  const char* rt = ::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(rt, nullptr);
  const std::string dir = rt;
  auto next = LineChild::Start({"setpriv", "--pdeathsig", "KILL", "--", "mutter", "--headless", "--wayland", "--no-x11",
                                "--wayland-display=wayland-qm2", "--virtual-monitor", "800x600"},
                               {{"WAYLAND_DISPLAY", ""}, {"XDG_CONFIG_HOME", dir + "/config"},
                                {"XDG_CACHE_HOME", dir + "/cache"}, {"XDG_DATA_HOME", dir + "/data"},
                                {"XDG_STATE_HOME", dir + "/state"}, {"GSETTINGS_BACKEND", "memory"},
                                {"NO_AT_BRIDGE", "1"}});
  ASSERT_NE(next, nullptr);
  std::vector<protocol::Monitor> want = {{0, 0, 0, 800, 600, true, "Bildschirm 1"}};
  std::vector<protocol::Monitor> last;
  for (int i = 0; i < 400 && last != want; ++i) {
    if (auto m = desk_->Monitors()) last = *m;
    if (last != want) Pause();
  }
  EXPECT_EQ(last, want);
  client_ = LineChild::Start({WaylandSession::TestClient()}, {{"WAYLAND_DISPLAY", "wayland-qm2"}});
  ASSERT_NE(client_, nullptr);
  std::vector<std::string> seen;
  EXPECT_TRUE(client_->WaitFor([](const std::string& l) { return l == "shown 0"; }, 20s, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(Picture(0, [](const Image& img) { return img.Width == 800 && IsClientPicture(img, 0); }));
  EXPECT_TRUE(Lands(0, 15, 25));
  EXPECT_NE(Log().find("wayland: new remote desktop session with 1 monitors"), std::string::npos) << Log();
  EXPECT_TRUE(desk_->Close());
  desk_.reset();
  client_.reset();
  ::kill(next->Pid(), SIGTERM);
}

}  // namespace
}  // namespace quillowmar::platform
