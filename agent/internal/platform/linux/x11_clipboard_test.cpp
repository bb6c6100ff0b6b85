// The X11 clipboard against a private Xvfb, with xclip as the other program
// on the display.
#include "agent/internal/platform/linux/x11_clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/platform/linux/x11_desktop.hpp"
#include "internal/base/process.hpp"
#include "internal/testsupport/eventually.hpp"
#include "agent/internal/platform/linux/x11_trickle_owner.hpp"
#include "internal/testsupport/xvfb.hpp"

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#undef Status

extern char** environ;

namespace quillowmar::platform {
namespace {

using testsupport::Xvfb;

bool HaveXclip() { return static_cast<bool>(base::LookPath("xclip", ::getenv("PATH") ? ::getenv("PATH") : "")); }

// Eventually waits (at most 20 s) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  return testsupport::eventually(cond, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

// XclipOwner runs "xclip -i" in the foreground: it owns the clipboard with
// the data until another client takes it, or until it is killed.
class XclipOwner {
 public:
  XclipOwner(const std::string& display, const std::string& data, const std::string& target = "") {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    std::vector<std::string> args = {"xclip", "-display", display, "-selection", "clipboard", "-i", "-quiet"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "xclip", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(devnull);
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(in[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in[1]);
  }
  ~XclipOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// A client that takes the clipboard and then never answers a request.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), win_, CurrentTime);
    XSync(dpy_, False);
  }
  ~SilentOwner() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;
  bool Ok() const { return dpy_ != nullptr; }

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
};

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Xvfb::Start("640x480x24").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
    if (!HaveXclip()) GTEST_SKIP() << "xclip is not installed";
  }

  std::unique_ptr<X11Clipboard> Open(X11Clipboard::Options o = {}) {
    o.display = server_->Display();
    auto c = X11Clipboard::Open(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Paste is what "xclip -o" pastes for the target.
  base::Result<std::string> Paste(const std::string& target = "") {
    std::vector<std::string> argv = {"xclip", "-display", server_->Display(), "-selection", "clipboard", "-o"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto out = base::Output(ctx, {.argv = argv});
    cancel();
    return out;
  }

  // Offer starts xclip with the data and waits until the clipboard counts
  // its taking ownership.
  std::unique_ptr<XclipOwner> Offer(X11Clipboard& c, const std::string& data, const std::string& target = "") {
    const uint32_t before = c.Sequence();
    auto owner = std::make_unique<XclipOwner>(server_->Display(), data, target);
    EXPECT_TRUE(owner->Started());
    // xclip takes the clipboard some time after it started.
    EXPECT_TRUE(Eventually([&] { return Paste(target).value_or("") == data; })) << "xclip never offered the data";
    EXPECT_TRUE(Eventually([&] { return c.Sequence() != before; })) << "no change of the clipboard's owner seen";
    return owner;
  }

  static Xvfb* server_;
};
Xvfb* X11ClipboardTest::server_ = nullptr;

std::string Pattern(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  s += "Ende: äöü";
  return s;
}

TEST_F(X11ClipboardTest, TextCopiedByAnotherClient) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string data, target, want;
  } cases[] = {
      {"Grüße aus X11", "", "Grüße aus X11"},
      {"Grüße aus X11", "UTF8_STRING", "Grüße aus X11"},
      {"Stra\xdf" "e", "STRING", "Straße"},  // Latin-1 on the wire
      {"line one\nline two\n", "", "line one\nline two\n"},
  };
  for (const auto& cs : cases) {
    auto owner = Offer(*c, cs.data, cs.target);
    auto text = c->Text();
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, cs.want) << cs.target;
    auto files = c->Files();
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_TRUE(files->empty());
  }
}

TEST_F(X11ClipboardTest, TextSetIsPastedByAnotherClient) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  const uint32_t before = c->Sequence();
  ASSERT_TRUE(c->SetText("Hallo vom Techniker – ß"));
  const uint32_t after = c->Sequence();
  EXPECT_NE(after, before) << "the own change is counted when SetText returns";
  EXPECT_EQ(Paste().value_or("?"), "Hallo vom Techniker – ß");
  EXPECT_EQ(Paste("UTF8_STRING").value_or("?"), "Hallo vom Techniker – ß");
  EXPECT_EQ(Paste("STRING").value_or("?"), "Hallo vom Techniker ? \xdf");
  auto targets = Paste("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
  EXPECT_EQ(targets->find("text/uri-list"), std::string::npos) << *targets;
  EXPECT_EQ(c->Sequence(), after) << "answering requests is no change";
  EXPECT_EQ(c->Text().value_or("?"), "Hallo vom Techniker – ß");

  // Another client takes the clipboard: ours is gone.
  auto owner = Offer(*c, "neu");
  EXPECT_EQ(c->Text().value_or("?"), "neu");
}

// A requestor asking for several targets at once (MULTIPLE): each pair gets
// its data, and a target not offered gets None in the list.
TEST_F(X11ClipboardTest, MultipleTargetsInOneRequest) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SetText("mehrfach"));
  ::Display* dpy = XOpenDisplay(server_->Display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto atom = [&](const char* n) { return XInternAtom(dpy, n, False); };
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom pairs_prop = atom("TEST_PAIRS"), a = atom("TEST_A"), b = atom("TEST_B"), img = atom("TEST_C");
  Atom pairs[6] = {atom("UTF8_STRING"), a, atom("TARGETS"), b, atom("image/png"), img};
  XChangeProperty(dpy, win, pairs_prop, atom("ATOM_PAIR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs),
                  6);
  XConvertSelection(dpy, atom("CLIPBOARD"), atom("MULTIPLE"), pairs_prop, win, CurrentTime);
  XSync(dpy, False);
  XEvent ev{};
  ASSERT_TRUE(Eventually([&] {
    XSync(dpy, False);
    return XCheckTypedWindowEvent(dpy, win, SelectionNotify, &ev) == True;
  }));
  EXPECT_EQ(ev.xselection.property, pairs_prop);
  auto read = [&](Atom prop, int* format) {
    Atom type = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> words;
    std::string bytes;
    XGetWindowProperty(dpy, win, prop, 0, 1 << 16, False, AnyPropertyType, &type, format, &n, &after, &data);
    if (data != nullptr) {
      if (*format == 32) {
        words.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
      } else {
        bytes.assign(reinterpret_cast<char*>(data), n);
      }
      XFree(data);
    }
    return std::make_pair(bytes, words);
  };
  int format = 0;
  EXPECT_EQ(read(a, &format).first, "mehrfach");
  auto targets = read(b, &format).second;
  EXPECT_NE(std::find(targets.begin(), targets.end(), atom("UTF8_STRING")), targets.end());
  auto list = read(pairs_prop, &format).second;
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[1], a);
  EXPECT_EQ(list[3], b);
  EXPECT_EQ(list[5], 0u) << "the target not offered is refused in the list";
  XCloseDisplay(dpy);
}

// Texts above what one request may carry travel in pieces both ways.
TEST_F(X11ClipboardTest, LargeTextsGoByIncr) {
  auto c = Open({.display = "", .max_property = 64 * 1024});
  ASSERT_NE(c, nullptr);
  const std::string big = Pattern(1 << 20);
  ASSERT_TRUE(c->SetText(big));
  auto pasted = Paste();
  ASSERT_TRUE(pasted) << pasted.error().Message();
  EXPECT_EQ(pasted->size(), big.size());
  EXPECT_TRUE(*pasted == big);
  EXPECT_TRUE(Eventually([&] { return c->Stats().incr_sent >= 1; }));

  // xclip sends what exceeds its own request size in pieces.
  const std::string bigger = Pattern(3 << 20);
  auto owner = Offer(*c, bigger);
  auto text = c->Text();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->size(), bigger.size());
  EXPECT_TRUE(*text == bigger);
  EXPECT_GE(c->Stats().incr_read, 1u);
}

TEST_F(X11ClipboardTest, FilesSetArePastedAsURIList) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  const std::vector<std::string> paths = {"/tmp/Mein Bericht.pdf", "/tmp/ü#1.txt"};
  ASSERT_TRUE(c->SetFiles(paths));
  EXPECT_EQ(Paste("text/uri-list").value_or("?"), "file:///tmp/Mein%20Bericht.pdf\r\nfile:///tmp/%C3%BC%231.txt\r\n");
  EXPECT_EQ(Paste("x-special/gnome-copied-files").value_or("?"),
            "copy\nfile:///tmp/Mein%20Bericht.pdf\nfile:///tmp/%C3%BC%231.txt");
  EXPECT_EQ(Paste().value_or("?"), "/tmp/Mein Bericht.pdf\n/tmp/ü#1.txt");
  auto targets = Paste("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("text/uri-list"), std::string::npos) << *targets;
  EXPECT_EQ(c->Files().value_or(std::vector<std::string>{}), paths);

  EXPECT_FALSE(c->SetFiles({"relative/path"}));
}

TEST_F(X11ClipboardTest, FilesCopiedByAnotherClient) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string data, target;
    std::vector<std::string> want;
  } cases[] = {
      {"file:///home/anna/a%20b.txt\r\nfile:///home/anna/c.txt\r\n", "text/uri-list",
       {"/home/anna/a b.txt", "/home/anna/c.txt"}},
      {"# comment\nfile://localhost/srv/x\nhttps://example.org/y\n", "text/uri-list", {"/srv/x"}},
      {"copy\nfile:///home/anna/%C3%A4.odt", "x-special/gnome-copied-files", {"/home/anna/ä.odt"}},
  };
  for (const auto& cs : cases) {
    auto owner = Offer(*c, cs.data, cs.target);
    auto files = c->Files();
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(*files, cs.want) << cs.data;
  }
  // A broken list is an error, not a guess.
  auto owner = Offer(*c, "file:///bad%zz\n", "text/uri-list");
  auto files = c->Files();
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().Message().find("ungültige Dateiadresse"), std::string::npos) << files.error().Message();
}

// An owner that starts an INCR answer and then sends no piece: the wait for
// the pieces is bounded too.
TEST_F(X11ClipboardTest, IncrOwnerThatStallsTimesOut) {
  auto c = Open({.display = "", .timeout = std::chrono::milliseconds(50)});
  ASSERT_NE(c, nullptr);
  const uint32_t before = c->Sequence();
  // Every request gets the start of an INCR answer, and no piece.
  TrickleOwner owner(server_->Display(), std::chrono::milliseconds(0), 0);
  ASSERT_TRUE(owner.Ok());
  ASSERT_TRUE(Eventually([&] { return c->Sequence() != before; }));
  auto text = c->Text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), kClipboardTimeoutText);
  EXPECT_EQ(c->Stats().incr_read, 0u);
  EXPECT_EQ(owner.Sent(), 0);
  owner.Stop();
  // The clipboard goes on serving.
  ASSERT_TRUE(c->SetText("danach"));
  EXPECT_EQ(Paste().value_or("?"), "danach");
}

// An owner that answers one byte at a time, each piece in time: the piece
// time-out alone would never end the conversion; the overall limit does,
// and a SetText meanwhile does not wait for it: the reader gets the new text.
TEST_F(X11ClipboardTest, TrickledIncrAnswerEndsAtTheOverallLimit) {
  auto c = Open({.display = "", .timeout = std::chrono::milliseconds(400), .total = std::chrono::milliseconds(300)});
  ASSERT_NE(c, nullptr);
  const uint32_t before = c->Sequence();
  TrickleOwner owner(server_->Display(), std::chrono::milliseconds(60), 1000);
  ASSERT_TRUE(owner.Ok());
  ASSERT_TRUE(Eventually([&] { return c->Sequence() != before; }));
  auto text = c->Text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), kClipboardTimeoutText);
  EXPECT_EQ(text.error().Kind(), base::ErrorKind::kDeadline);
  // It ended long before the owner was through: a few pieces, not 1000.
  EXPECT_GT(owner.Sent(), 0);
  EXPECT_LT(owner.Sent(), 100);

  // A SetText while such a conversion runs does not wait for it (here one
  // that could go on for a minute).
  auto patient = Open({.display = "", .timeout = std::chrono::seconds(5), .total = std::chrono::seconds(60)});
  ASSERT_NE(patient, nullptr);
  const int sent = owner.Sent();
  auto reader = std::thread([&] { text = patient->Text(); });
  ASSERT_TRUE(Eventually([&] { return owner.Sent() > sent + 2; }));
  ASSERT_TRUE(patient->SetText("vom Techniker"));
  reader.join();
  EXPECT_EQ(text.value_or("?"), "vom Techniker");
  owner.Stop();
  EXPECT_EQ(Paste().value_or("?"), "vom Techniker");
}

TEST_F(X11ClipboardTest, OwnerThatNeverAnswersTimesOut) {
  auto c = Open({.display = "", .timeout = std::chrono::milliseconds(50)});
  ASSERT_NE(c, nullptr);
  const uint32_t before = c->Sequence();
  SilentOwner silent(server_->Display());
  ASSERT_TRUE(silent.Ok());
  ASSERT_TRUE(Eventually([&] { return c->Sequence() != before; }));
  for (int i = 0; i < 2; ++i) {
    auto text = c->Text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), kClipboardTimeoutText);
    auto files = c->Files();
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().Message(), kClipboardTimeoutText);
  }
  // Taking the clipboard from it still works.
  ASSERT_TRUE(c->SetText("wieder da"));
  EXPECT_EQ(Paste().value_or("?"), "wieder da");
}

// A server of its own: nobody has copied anything there yet, and then the
// server goes away.
TEST_F(X11ClipboardTest, NobodyOwnsTheClipboardThenTheServerEnds) {
  auto fresh = Xvfb::Start("320x240x24");
  if (fresh == nullptr) GTEST_SKIP() << "no second Xvfb";
  auto c = X11Clipboard::Open({.display = fresh->Display()});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Text().value_or("?"), "");
  EXPECT_TRUE((*c)->Files().value_or(std::vector<std::string>{"?"}).empty());
  fresh->Kill();
  // Whether the loss is seen before or during the call, it fails.
  EXPECT_TRUE(Eventually([&] { return !(*c)->Text(); }));
  EXPECT_FALSE((*c)->SetText("x"));
  EXPECT_FALSE((*c)->Files());
}

TEST_F(X11ClipboardTest, ClosedClipboardFailsAtOnce) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SetText("x"));
  c->Close();
  EXPECT_FALSE(c->Text());
  EXPECT_FALSE(c->SetText("y"));
  EXPECT_FALSE(c->Files());
}

// Several tasks may read and write at once; each gets a whole answer.
TEST_F(X11ClipboardTest, ConcurrentCallers) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  auto owner = Offer(*c, "gemeinsam");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto text = c->Text();
        if (!text || (*text != "gemeinsam" && *text != "eigener")) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      if (!c->SetText("eigener")) ++bad;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(c->Text().value_or("?"), "eigener");
}

}  // namespace
}  // namespace quillowmar::platform
