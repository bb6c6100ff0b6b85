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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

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

TEST(TerminalUI, StatusCodeAndSessionLines) {
  Captured out;
  TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = ""});
  ui.ShowStatus("Verbinde mit dem Server …");
  ui.ShowStatus("Verbinde mit dem Server …");  // repeated: no second line
  ui.ShowCode("123456789", LocalToday(14, 5));
  ui.ShowCode("123456789", LocalToday(14, 5));
  ui.ShowCode("12345678", base::WallTime{});
  ui.ShowCode("", base::WallTime{});
  ui.ShowCode("", base::WallTime{});  // nothing to remove any more
  ui.ShowStatus("Verbunden");
  ui.SessionStarted("s1", "Max Muster", [] {});
  ui.SessionStarted("s2", "Erika", [] {});
  ui.SessionStarted("s1", "Max Muster", [] {});  // a repeated start changes nothing
  ui.SessionEnded("s1");
  ui.SessionEnded("s1");
  ui.SessionEnded("unknown");
  EXPECT_EQ(out.Text(),
            "Verbinde mit dem Server …\n"
            "Ihre Nummer: 123 456 789 – Nennen Sie diese Nummer Ihrem Techniker. Gültig bis 14:05 Uhr.\n"
            "Ihre Nummer: 12345678 – Nennen Sie diese Nummer Ihrem Techniker.\n"
            "Die Zugriffsnummer ist nicht mehr gültig.\n"
            "Verbunden\n"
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
    EXPECT_EQ(out.Text(), c.line);
  }
  Captured out;
  TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = "/dev/null"});
  EXPECT_FALSE(ui.AskRecording("Max", 5s));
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
    EXPECT_EQ(out.Text(), "");
  }
}

// An agent in the background of a shell is refused the terminal instead of
// being stopped by the kernel. The asking process runs in a process group of
// its own under a session whose controlling terminal is a pseudo terminal.
TEST(TerminalUI, BackgroundJobDoesNotTouchTheTerminal) {
  int master = -1;
  pid_t leader = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(leader, 0) << std::strerror(errno);
  if (leader == 0) {
    // The session leader, in the foreground of its new terminal.
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);  // a background job
      Captured out;
      TerminalUI ui("quicksupport", nullptr, {.out = out.file(), .tty = "/dev/tty"});
      const bool answer = ui.AskConsent("Max", 5s);
      const bool refused = out.Text() == "Anfrage von Max abgelehnt: kein Terminal für die Rückfrage.\n";
      ::_exit(!answer && refused ? 0 : 3);
    }
    int st = 0;
    if (job < 0 || ::waitpid(job, &st, WUNTRACED) != job) ::_exit(4);
    if (WIFSTOPPED(st)) {
      ::kill(job, SIGKILL);
      ::_exit(5);  // stopped by the terminal
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
  }
  // Drain the terminal so that nothing written to it can block.
  std::thread drain([master] {
    char buf[256];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  int st = 0;
  ASSERT_EQ(::waitpid(leader, &st, 0), leader);
  ::close(master);
  drain.join();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "3: not refused, 5: stopped by the terminal";
}

TEST(TerminalUI, RecordingQuestionShowsTheNotice) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TerminalUI ui("quicksupport", nullptr, {.out = stdout, .tty = pty.name()});
  std::atomic<bool> answer{false};
  std::thread asker([&] { answer = ui.AskRecording("Max", 10s); });
  std::string seen = pty.ReadUntil("Aufzeichnung zulassen? [j/N] ");
  pty.Type("j\n");
  asker.join();
  EXPECT_TRUE(answer.load());
  EXPECT_NE(seen.find("Der Techniker „Max“ möchte diese Fernwartungssitzung aufzeichnen."), std::string::npos) << seen;
  EXPECT_NE(seen.find("indem Sie die Sitzung trennen."), std::string::npos);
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

void WaitHandler(int sig) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!HandlerInstalled(sig) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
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
