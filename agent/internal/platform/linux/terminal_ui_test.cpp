#include "agent/internal/platform/linux/terminal_ui.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <termios.h>
#include <thread>
#include <vector>

namespace quillowmar::platform {
namespace {

using namespace std::chrono_literals;

// Captured is an output file for the UI whose text the test reads back.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  std::string Text() const {
    std::fflush(f_);
    std::string s;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* f_;
};

base::WallTime LocalToday(int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(TerminalUI, FormatCodeAndAnswers) {
  const std::pair<std::string, std::string> codes[] = {
      {"123456789", "123 456 789"}, {"12345678", "12345678"}, {"1234567890", "1234567890"}, {"", ""}};
  for (const auto& [in, want] : codes) EXPECT_EQ(FormatCode(in), want) << in;

  const std::pair<std::string, bool> answers[] = {{"j", true},   {"J", true},  {" ja ", true}, {"y", true},
                                                  {"Yes", true}, {"n", false}, {"", false},    {"nein", false},
                                                  {"jj", false}, {"x", false}};
  for (const auto& [in, want] : answers) EXPECT_EQ(IsYes(in), want) << in;
}

// Each status is logged once: a client that repeats the same status (a
// server sending the same error again and again) adds no log lines.
TEST(TerminalUI, RepeatedStatusIsLoggedOnce) {
  Captured out, logFile;
  auto log = std::make_shared<base::Logger>(::dup(::fileno(logFile.file())), true);
  {
    TerminalUI ui("host", log, TerminalUIOptions{.out = out.file(), .tty = ""});
    for (int i = 0; i < 100; ++i) ui.ShowStatus("Keine Verbindung – in 2 s.");
    ui.ShowStatus("Verbunden");
    ui.ShowStatus("Verbunden");
    ui.ShowStatus("Keine Verbindung – in 2 s.");
  }
  const std::string text = logFile.Text();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_GE(end - at, 20u);
    lines.push_back(text.substr(at + 20, end - at - 20));
    at = end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"status: Keine Verbindung – in 2 s.", "status: Verbunden",
                                             "status: Keine Verbindung – in 2 s."}));
}

TEST(TerminalUI, StatusCodeAndSessionLines) {
  Captured out;
  auto ui_owner =
      std::make_unique<TerminalUI>("quicksupport", nullptr, TerminalUIOptions{.out = out.file(), .tty = ""});
  TerminalUI& ui = *ui_owner;
  ui.ShowStatus("Verbinde mit dem Server …");
  ui.ShowStatus("Verbinde mit dem Server …");  // repeated: no second line
  ui.ShowCode("123456789", LocalToday(14, 5));
  ui.ShowCode("123456789", LocalToday(14, 5));
  ui.ShowCode("12345678", base::WallTime{});
  ui.ShowCode("", base::WallTime{});
  ui.ShowCode("", base::WallTime{});  // nothing to remove any more
  ui.ShowStatus("Verbunden");
  ui.ShowStatus("Keine Verbindung\nGrund: refused\x1b[2J – in 2 s.");  // a second line, made safe on its own
  ui.SessionStarted("s1", "Max Muster", [] {});
  ui.SessionStarted("s2", "Erika", [] {});
  ui.SessionStarted("s1", "Max Muster", [] {});  // a repeated start changes nothing
  ui.SessionEnded("s1");
  ui.SessionEnded("s1");
  ui.SessionEnded("unknown");
  ui_owner.reset();  // the last lines are written before it goes
  EXPECT_EQ(out.Text(),
            "Verbinde mit dem Server …\n"
            "Ihre Nummer: 123 456 789 – Nennen Sie diese Nummer Ihrem Techniker. Gültig bis 14:05 Uhr.\n"
            "Ihre Nummer: 12345678 – Nennen Sie diese Nummer Ihrem Techniker.\n"
            "Die Zugriffsnummer ist nicht mehr gültig.\n"
            "Verbunden\n"
            "Keine Verbindung\n"
            "  Grund: refused[2J – in 2 s.\n"
            "Techniker verbunden: Max Muster\n"
            "Techniker verbunden: Erika\n"
            "Techniker getrennt: Max Muster\n");
}

TEST(TerminalUI, NamesFromTheNetworkCannotControlTheTerminal) {
  const std::string name = "Max\x1b[2J\tMu\xc2\x9bster\x07\x7f\r\nÄ";
  EXPECT_EQ(ConsentQuestion(name), ConsentQuestion("Max[2J Muster  Ä"));
  EXPECT_EQ(RecordingQuestion(name), RecordingQuestion("Max[2J Muster  Ä"));
  Captured out;
  TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = ""});
  ui.SessionStarted("s1", name, [] {});
  ASSERT_TRUE(ui.Flush(10s));
  EXPECT_EQ(out.Text(), "Techniker verbunden: Max[2J Muster  Ä\n");
}

TEST(TerminalUI, ConsentIsRefusedWithoutATerminal) {
  struct Case {
    const char* tty;
    base::Duration limit;
    std::string line;
  } cases[] = {
      {"", 5s, "Anfrage von Max abgelehnt: kein Terminal für die Rückfrage.\n"},
      {"/dev/null", 5s, "Anfrage von Max abgelehnt: kein Terminal für die Rückfrage.\n"},
      {"/nonexistent/tty", 5s, "Anfrage von Max abgelehnt: kein Terminal für die Rückfrage.\n"},
      {"/dev/null", 0s, ""},  // no time at all: refused without a word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tty);
    Captured out;
    TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = c.tty});
    EXPECT_FALSE(ui.AskConsent("Max", c.limit));
    ASSERT_TRUE(ui.Flush(10s));
    EXPECT_EQ(out.Text(), c.line);
  }
  Captured out;
  TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = "/dev/null"});
  EXPECT_FALSE(ui.AskRecording("Max", 5s, nullptr));
  ASSERT_TRUE(ui.Flush(10s));
  EXPECT_EQ(out.Text(), "Aufzeichnung durch Max abgelehnt: kein Terminal für die Rückfrage.\n");
}

// Pty is a pseudo terminal: the UI asks on its terminal side, the test reads
// the question and types on the other side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    name_ = ::ptsname(master_);
    // Keep the terminal side open so that the master never sees a hangup.
    slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  const std::string& name() const { return name_; }

  // ReadUntil collects the terminal's output until it contains `what`.
  std::string ReadUntil(const std::string& what, base::Duration limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (seen_.find(what) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }
  void Type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Forget drops what was read so far: ReadUntil then waits for new output.
  void Forget() { seen_.clear(); }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::string seen_;
};

TEST(TerminalUI, ConsentOnATerminal) {
  struct Case {
    std::string typed;
    bool want;
  } cases[] = {{"j\n", true}, {"ja\n", true}, {"Y\n", true}, {"n\n", false}, {"\n", false}, {"vielleicht\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Captured out;
    TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = pty.name()});
    std::atomic<bool> answer{false};
    std::thread asker([&] { answer = ui.AskConsent("Max Muster", 10s); });
    std::string seen = pty.ReadUntil("Zulassen? [j/N] ");
    pty.Type(c.typed);
    asker.join();
    EXPECT_EQ(answer.load(), c.want);
    EXPECT_NE(seen.find("Max Muster möchte sich mit diesem Computer verbinden und ihn fernsteuern."),
              std::string::npos)
        << seen;
    EXPECT_NE(pty.ReadUntil(c.want ? "Zugelassen." : "Abgelehnt.").find(c.want ? "Zugelassen." : "Abgelehnt."),
              std::string::npos);
    ASSERT_TRUE(ui.Flush(10s));
    EXPECT_EQ(out.Text(), "");
  }
}

// An agent in the background of a shell is refused the terminal instead of
// being stopped by the kernel. The asking process runs in a process group of
// its own under a session whose controlling terminal is a pseudo terminal.
// It is this test program started again, for a process made by fork alone
// must not start threads (the interface's writer) under ThreadSanitizer.
constexpr const char* kBackgroundJob = "QM_TERMINAL_UI_BACKGROUND_JOB";

TEST(TerminalUI, BackgroundJobDoesNotTouchTheTerminal) {
  if (::getenv(kBackgroundJob) != nullptr) {
    Captured out;
    TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = "/dev/tty"});
    const bool answer = ui.AskConsent("Max", 5s);
    const bool refused =
        ui.Flush(5s) && out.Text() == "Anfrage von Max abgelehnt: kein Terminal für die Rückfrage.\n";
    ::_exit(!answer && refused ? 0 : 3);
  }
  int master = -1;
  pid_t leader = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(leader, 0) << std::strerror(errno);
  if (leader == 0) {
    // The session leader, in the foreground of its new terminal.
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);  // a background job
      ::setenv(kBackgroundJob, "1", 1);
      ::execl("/proc/self/exe", "terminal_ui_test", "--gtest_filter=TerminalUI.BackgroundJobDoesNotTouchTheTerminal",
              static_cast<char*>(nullptr));
      ::_exit(7);
    }
    int st = 0;
    if (job < 0 || ::waitpid(job, &st, WUNTRACED) != job) ::_exit(4);
    if (WIFSTOPPED(st)) {
      ::kill(job, SIGKILL);
      ::_exit(5);  // stopped by the terminal
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
  }
  // Drain the terminal so that nothing written to it can block; reading
  // ends once both processes are gone and the terminal side is closed.
  std::thread drain([master] {
    char buf[256];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  int st = 0;
  ASSERT_EQ(::waitpid(leader, &st, 0), leader);
  drain.join();
  ::close(master);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "3: not refused, 5: stopped by the terminal, 7: not started";
}

TEST(TerminalUI, RecordingQuestionShowsTheNotice) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = pty.name()});
  std::atomic<bool> answer{false};
  std::thread asker([&] { answer = ui.AskRecording("Max", 10s, nullptr); });
  std::string seen = pty.ReadUntil("Aufzeichnung zulassen? [j/N] ");
  pty.Type("j\n");
  asker.join();
  EXPECT_TRUE(answer.load());
  EXPECT_NE(seen.find("Der Techniker „Max“ möchte diese Fernwartungssitzung aufzeichnen."), std::string::npos) << seen;
  EXPECT_NE(seen.find("indem Sie die Sitzung trennen."), std::string::npos);
}

// The recording question of a session that ends meanwhile goes away with
// it: refused, and the terminal says why.
TEST(TerminalUI, RecordingQuestionEndsWithItsSession) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = pty.name()});
  auto [session, end] = base::WithCancel(base::Background());
  std::atomic<bool> answered{false};
  bool yes = true;
  std::thread asker([&] {
    yes = ui.AskRecording("Max", 60s, session);
    answered = true;
  });
  (void)pty.ReadUntil("Aufzeichnung zulassen? [j/N] ");
  EXPECT_FALSE(answered.load());
  end();
  asker.join();
  EXPECT_FALSE(yes);
  EXPECT_NE(pty.ReadUntil("die Frage entfällt.\n").find("Die Sitzung ist beendet"), std::string::npos);
  pty.Forget();
  // The terminal is free for the next question.
  std::thread again([&] { yes = ui.AskRecording("Max", 10s, nullptr); });
  (void)pty.ReadUntil("Aufzeichnung zulassen? [j/N] ");
  pty.Type("j\n");
  again.join();
  EXPECT_TRUE(yes);
}

// Blocked is an output that takes nothing until Release: a terminal stopped
// as with Ctrl-S, a terminal whose other side nobody reads, or a pipe nobody
// reads. From Release on, everything written to it is read and kept.
class Blocked {
 public:
  enum Kind { kStoppedTerminal, kUnreadTerminal, kUnreadPipe };
  static const char* Name(Kind k) {
    return k == kStoppedTerminal ? "stopped terminal" : k == kUnreadTerminal ? "unread terminal" : "unread pipe";
  }

  explicit Blocked(Kind kind) {
    int w = -1;
    if (kind == kUnreadPipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return;
      read_ = p[0];
      w = p[1];
    } else {
      read_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (read_ < 0 || ::grantpt(read_) != 0 || ::unlockpt(read_) != 0) return;
      name_ = ::ptsname(read_);
      w = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (w < 0) return;
      terminal_ = true;
    }
    if (kind == kStoppedTerminal) {
      ::tcflow(w, TCOOFF);
    } else {
      Fill(w);
    }
    file_ = ::fdopen(w, "w");
  }
  ~Blocked() {
    Release();
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (file_ != nullptr) std::fclose(file_);
    if (read_ >= 0) ::close(read_);
  }
  bool ok() const { return file_ != nullptr; }
  std::FILE* file() const { return file_; }
  const std::string& name() const { return name_; }  // the terminal's name

  // Release lets the output drain.
  void Release() {
    if (drain_.joinable() || file_ == nullptr) return;
    if (terminal_) ::tcflow(::fileno(file_), TCOON);
    drain_ = std::thread([this] {
      while (!stop_) {
        pollfd p{read_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lk(mu_);
        seen_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // Seen waits until what was read contains `what` (or the limit passes) and
  // returns it without the filling.
  // Seen waits until the output holds one of the texts (at most limit) and
  // returns what came out, without the fill.
  std::string Seen(std::initializer_list<std::string_view> any, base::Duration limit = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] {
      for (std::string_view what : any) {
        if (seen_.find(what) != std::string::npos) return true;
      }
      return false;
    });
    return seen_.substr(std::min(seen_.find_first_not_of(kFill), seen_.size()));
  }
  std::string Seen(std::string_view what, base::Duration limit = 10s) { return Seen({what}, limit); }
  void Type(const std::string& s) { ASSERT_EQ(::write(read_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

 private:
  static constexpr char kFill = '.';

  // Fill writes until the descriptor takes no more, also after a moment in
  // which a terminal moves what it holds on to the other side.
  static void Fill(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    std::string junk(4096, kFill);
    for (bool took = true; took; ::poll(nullptr, 0, 20)) {
      took = false;
      for (size_t n = junk.size(); n > 0;) {
        if (::write(fd, junk.data(), n) > 0) {
          took = true;
        } else {
          n /= 2;
        }
      }
    }
    ::fcntl(fd, F_SETFL, fl);
  }

  int read_ = -1;
  bool terminal_ = false;
  std::string name_;
  std::FILE* file_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

constexpr Blocked::Kind kBlockedKinds[] = {Blocked::kStoppedTerminal, Blocked::kUnreadTerminal, Blocked::kUnreadPipe};

// ReturnsWhileBlocked runs fn on a thread of its own and tells whether it
// returned while the output was still blocked (blocking would be forever;
// the limit is only there to end the test). Otherwise it releases the
// output, so that fn can finish.
bool ReturnsWhileBlocked(Blocked& out, const std::function<void()>& fn, base::Duration limit = 5s) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  const bool ok = returned.wait_for(limit) == std::future_status::ready;
  if (!ok) out.Release();
  t.join();
  return ok;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Status, number and session lines never wait for the output: when it does
// not drain, the newest status replaces older ones and the rest waits.
TEST(TerminalUI, OutputThatDoesNotDrainHoldsNoCaller) {
  for (auto kind : kBlockedKinds) {
    SCOPED_TRACE(Blocked::Name(kind));
    Blocked out(kind);
    ASSERT_TRUE(out.ok());
    TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = ""});
    EXPECT_TRUE(ReturnsWhileBlocked(out, [&] {
      for (int i = 0; i < 2000; ++i) ui.ShowStatus("Verbinde mit dem Server … Versuch " + std::to_string(i));
      ui.ShowCode("123456789", base::WallTime{});
      ui.SessionStarted("s1", "Max", [] {});
      ui.SessionEnded("s1");
      ui.ShowStatus("Verbunden");
    }));
    EXPECT_FALSE(ui.Flush(10ms));  // held by the output, not by the caller

    out.Release();
    EXPECT_TRUE(ui.Flush(10s));
    // The whole last line: a pseudo-terminal ends it with CR LF.
    const std::string seen = out.Seen({"\nVerbunden\n", "\nVerbunden\r\n"});
    EXPECT_TRUE(seen.ends_with("\nVerbunden\n") || seen.ends_with("\nVerbunden\r\n")) << seen;  // the newest status
    EXPECT_NE(seen.find("Ihre Nummer: 123 456 789 – Nennen Sie diese Nummer Ihrem Techniker."), std::string::npos)
        << seen;
    EXPECT_LT(seen.find("Techniker verbunden: Max"), seen.find("Techniker getrennt: Max")) << seen;
    EXPECT_LT(seen.find("Techniker getrennt: Max"), seen.find("\nVerbunden")) << seen;
    EXPECT_LE(Count(seen, "Versuch "), 33u) << seen;  // of 2000: the older statuses were dropped

    // Nor does an interface that goes while its output is held wait for it.
    Blocked held(kind);
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(ReturnsWhileBlocked(held, [&] {
      TerminalUI gone("quicksupport", nullptr, {.out = held.file(), .tty = ""});
      gone.ShowStatus("Verbunden");
    }));
  }
}

// A question on a terminal that does not drain is refused at its limit; its
// text and the refusal are shown once the terminal drains. A question asked
// while the terminal has not yet taken the previous one waits its turn.
TEST(TerminalUI, QuestionOnATerminalThatDoesNotDrainIsRefusedAtItsLimit) {
  const struct Case {
    Blocked::Kind kind;
    bool recording;
    std::string shown;
  } cases[] = {
      {Blocked::kStoppedTerminal, false, "Max möchte sich mit diesem Computer verbinden und ihn fernsteuern."},
      {Blocked::kUnreadTerminal, true, "Der Techniker „Max“ möchte diese Fernwartungssitzung aufzeichnen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Blocked::Name(c.kind));
    Blocked tty(c.kind);
    ASSERT_TRUE(tty.ok());
    Captured out;
    TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = tty.name()});
    std::atomic<bool> first{true}, second{true};
    EXPECT_TRUE(ReturnsWhileBlocked(tty, [&] {
      first = c.recording ? ui.AskRecording("Max", 200ms, nullptr) : ui.AskConsent("Max", 200ms);
      second = ui.AskConsent("Erika", 100ms);
    }));
    EXPECT_FALSE(first.load());
    EXPECT_FALSE(second.load());

    tty.Release();
    std::string seen = tty.Seen("Keine Antwort – abgelehnt.");
    EXPECT_NE(seen.find(c.shown), std::string::npos) << seen;
    EXPECT_LT(seen.find(c.shown), seen.find("Keine Antwort – abgelehnt.")) << seen;
    EXPECT_TRUE(ui.Flush(10s));

    // Once the terminal drains, the next question is asked as usual.
    std::atomic<bool> third{false};
    std::thread asker([&] { third = ui.AskConsent("Moritz", 10s); });
    tty.Seen("Moritz möchte sich mit diesem Computer verbinden und ihn fernsteuern.\r\n\r\n"
             "Nur zulassen, wenn Sie die Verbindung selbst angefordert haben.\r\n\r\nZulassen? [j/N] ");
    tty.Type("j\n");
    asker.join();
    EXPECT_TRUE(third.load());
    EXPECT_NE(tty.Seen("Zugelassen.").find("Zugelassen."), std::string::npos);
  }
}

// Quit ends a question that waits for its turn while a stopped terminal
// still holds the text of the one before.
TEST(TerminalUI, QuitEndsAQuestionWaitingBehindAStoppedTerminal) {
  Blocked tty(Blocked::kStoppedTerminal);
  ASSERT_TRUE(tty.ok());
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = tty.name()});
  std::atomic<bool> first{true}, second{true};
  EXPECT_TRUE(ReturnsWhileBlocked(tty, [&] {
    first = ui.AskConsent("Max", 100ms);
    std::thread asker([&] { second = ui.AskConsent("Erika", 60s); });
    ui.Quit();
    asker.join();
  }));
  EXPECT_FALSE(first.load());
  EXPECT_FALSE(second.load());
}

TEST(TerminalUI, UnansweredQuestionIsRefusedAtTheLimitOrAtQuit) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = pty.name()});
  EXPECT_FALSE(ui.AskConsent("Max", 100ms));
  EXPECT_NE(pty.ReadUntil("Keine Antwort").find("Keine Antwort – abgelehnt."), std::string::npos);

  std::atomic<bool> answer{true};
  std::thread asker([&] { answer = ui.AskConsent("Max", 10s); });
  pty.ReadUntil("Zulassen? [j/N] ");
  ui.Quit();
  asker.join();
  EXPECT_FALSE(answer.load());
}

TEST(TerminalUI, QuestionsTakeTurnsOnTheTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = pty.name()});
  std::atomic<bool> first{false}, second{true};
  std::thread a([&] { first = ui.AskConsent("Erster", 10s); });
  pty.ReadUntil("Erster möchte");
  std::thread b([&] { second = ui.AskConsent("Zweiter", 10s); });
  pty.ReadUntil("Zulassen? [j/N] ");
  pty.Type("j\n");
  a.join();
  // The second question is shown only after the first one was answered.
  std::string seen = pty.ReadUntil("Zweiter möchte");
  EXPECT_LT(seen.find("Zugelassen."), seen.find("Zweiter möchte"));
  pty.ReadUntil("Zweiter möchte sich mit diesem Computer verbinden und ihn fernsteuern.\r\n\r\n"
                "Nur zulassen, wenn Sie die Verbindung selbst angefordert haben.\r\n\r\nZulassen? [j/N] ");
  pty.Type("n\n");
  b.join();
  EXPECT_TRUE(first.load());
  EXPECT_FALSE(second.load());
}

TEST(TerminalUI, QuitFromAnotherTaskEndsRun) {
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = ""});
  int exits = 0;
  ui.OnExit([&] { ++exits; });
  std::thread quitter([&] {
    std::this_thread::sleep_for(20ms);
    ui.Quit();
    ui.Quit();
  });
  EXPECT_TRUE(ui.Run());
  quitter.join();
  EXPECT_EQ(exits, 0);  // Quit is not the user's exit
  EXPECT_TRUE(ui.Run());  // after Quit, Run returns at once
}

bool HandlerInstalled(int sig) {
  struct sigaction cur {};
  ::sigaction(sig, nullptr, &cur);
  return cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN;
}

bool WaitHandler(int sig) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!HandlerInstalled(sig) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return HandlerInstalled(sig);
}

TEST(TerminalUI, SignalsEndRunLikeTheExitButton) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_FALSE(HandlerInstalled(sig));
    TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = ""});
    std::atomic<int> exits{0};
    ui.OnExit([&] { ++exits; });
    std::thread sender([&] {
      WaitHandler(sig);
      ::kill(::getpid(), sig);
    });
    EXPECT_TRUE(ui.Run());
    sender.join();
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(HandlerInstalled(sig));  // the previous handler is back
  }
}

// SIGTERM ends Run at once while the output does not drain, also when the
// exit shows a last status; that status appears once the output drains.
TEST(TerminalUI, SignalEndsRunWhileTheOutputDoesNotDrain) {
  for (auto kind : kBlockedKinds) {
    SCOPED_TRACE(Blocked::Name(kind));
    Blocked out(kind);
    ASSERT_TRUE(out.ok());
    TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = ""});
    ui.OnExit([&] { ui.ShowStatus("Beendet."); });
    std::thread sender([&] {
      if (WaitHandler(SIGTERM)) ::kill(::getpid(), SIGTERM);
    });
    std::atomic<bool> ran{false};
    EXPECT_TRUE(ReturnsWhileBlocked(out, [&] { ran = static_cast<bool>(ui.Run()); }));
    sender.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(HandlerInstalled(SIGTERM));

    out.Release();
    EXPECT_NE(out.Seen("Beendet.").find("Beendet."), std::string::npos);
  }
}

TEST(TerminalUI, OnlyOneRunAtATime) {
  TerminalUI first("quicksupport", nullptr, {.out = stdout, .tty = ""});
  TerminalUI second("quicksupport", nullptr, {.out = stdout, .tty = ""});
  std::thread runner([&] { EXPECT_TRUE(first.Run()); });
  WaitHandler(SIGTERM);
  EXPECT_FALSE(second.Run());
  first.Quit();
  runner.join();
}

TEST(TerminalUI, NewUIChecksTheMode) {
  EXPECT_TRUE(NewUI("quicksupport", nullptr, {}));
  EXPECT_TRUE(NewUI("host", nullptr, {}));
  auto bad = NewUI("kiosk", nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown interface mode \"kiosk\"");
}

}  // namespace
}  // namespace quillowmar::platform
