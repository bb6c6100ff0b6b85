#include "agent/internal/platform/linux/terminal_ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <thread>

#include "agent/internal/platform/linux/quit_loop.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/base/waker.hpp"

namespace quillowmar::platform {
namespace {

using Steady = std::chrono::steady_clock;

// How long the end of Run and the destructor wait for the output to take
// the last lines.
constexpr base::Duration kFlushLimit = std::chrono::milliseconds(250);
// At most this many lines wait for an output that does not drain; a newer
// status or number line replaces the older one anyway, so beyond this the
// oldest session lines are left out.
constexpr size_t kMaxQueuedLines = 32;

// Sink is a descriptor on which writes never wait: a description of its own
// in non-blocking mode for a terminal or a pipe (the one shared with the
// shell keeps its mode), send without waiting for a socket, and the
// descriptor itself for a file, which never waits for a reader.
struct Sink {
  enum class How { kWrite, kSend, kToggle };
  int fd = -1;
  bool own = false;
  How how = How::kWrite;

  static Sink For(int fd) {
    Sink s{fd};
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return s;
    if (S_ISSOCK(st.st_mode)) {
      s.how = How::kSend;
      return s;
    }
    if (int fl = ::fcntl(fd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) != 0) return s;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); own >= 0) {
      return Sink{own, true, How::kWrite};
    }
    // No description of its own (no /proc, an exclusive terminal): the
    // shared one is non-blocking only for the moment of each write.
    s.how = How::kToggle;
    return s;
  }

  ssize_t Write(const char* p, size_t n) const {
    switch (how) {
      case How::kSend:
        return ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      case How::kToggle: {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0) return -1;
        ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        const ssize_t r = ::write(fd, p, n);
        const int saved = errno;
        ::fcntl(fd, F_SETFL, fl);
        errno = saved;
        return r;
      }
      case How::kWrite:
        break;
    }
    return ::write(fd, p, n);
  }

  // WriteSome writes what the descriptor takes now and removes it from the
  // front of text; false when the descriptor failed, not when it is full.
  bool WriteSome(std::string& text) const {
    while (!text.empty()) {
      const ssize_t n = Write(text.data(), text.size());
      if (n > 0) {
        text.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  }

  void Close() {
    if (own && fd >= 0) ::close(fd);
    fd = -1;
    own = false;
  }
};

// OneLine makes text from the network safe to print on one terminal line:
// line breaks and tabs become blanks, other control characters (C0, DEL
// and the C1 range, which would start escape sequences) are left out.
std::string OneLine(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;  // U+0080…U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Writer writes the interface's output on a thread of its own, so that an
// output that does not drain never holds a caller. Lines for the output wait
// in a short queue in which a newer status or number line replaces an older
// one not yet begun. What a question could not write on its terminal (the
// question itself, the line that ends it) is kept whole and written in
// order, on the question's own non-blocking descriptor.
class TerminalUI::Writer {
 public:
  explicit Writer(std::FILE* out)
      : out_(Sink::For(out != nullptr ? ::fileno(out) : -1)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this] { loop(); }) {}
  ~Writer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    out_.Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Line(Kind kind, std::string text) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(Queued{kind, std::move(text) + "\n"});
      // While the output is held, a newer status or number replaces the
      // waiting one; so it does when too many lines wait.
      if (held_ && kind != Kind::kEvent) coalesce(kind);
      if (lines_.size() > kMaxQueuedLines) {
        coalesce(Kind::kStatus);
        coalesce(Kind::kCode);
      }
      if (lines_.size() > kMaxQueuedLines) {
        auto is_event = [](const Queued& q) { return q.kind == Kind::kEvent; };
        if (auto oldest = std::find_if(lines_.begin(), lines_.end(), is_event); oldest != lines_.end()) {
          lines_.erase(oldest);
        }
      }
    }
    wake();
  }

  // TakeOver takes fd, a question's terminal, with the text still to be
  // written on it; done runs on the writer's thread once it is written or
  // given up.
  void TakeOver(int fd, std::string text, std::function<void()> done) {
    {
      std::lock_guard lk(mu_);
      if (!stop_) {
        rests_.push_back(Pending{Sink{fd, true}, std::move(text), std::move(done)});
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
      done();
      return;
    }
    wake();
  }

  bool Flush(base::Duration limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return !busy_ && lines_.empty() && rests_.empty(); });
  }

 private:
  struct Queued {
    Kind kind;
    std::string text;
  };
  struct Pending {
    Sink sink;
    std::string text;
    std::function<void()> done;
  };

  // coalesce keeps only the newest waiting line of the kind.
  void coalesce(Kind kind) {
    bool newest = true;
    for (auto it = lines_.end(); it != lines_.begin();) {
      --it;
      if (it->kind != kind) continue;
      if (newest) {
        newest = false;
      } else {
        it = lines_.erase(it);
      }
    }
  }

  void wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  static void finish(Pending& r) {
    r.sink.Close();
    if (r.done) std::exchange(r.done, nullptr)();
  }

  void loop() {
    std::string line;  // the line being written, taken from the queue
    Pending rest;      // the question text being written
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (line.empty()) held_ = false;
        if (line.empty() && !lines_.empty()) {
          line = std::move(lines_.front().text);
          lines_.pop_front();
        }
        if (rest.sink.fd < 0 && !rests_.empty()) {
          rest = std::move(rests_.front());
          rests_.pop_front();
        }
        busy_ = !line.empty() || rest.sink.fd >= 0;
        if (!busy_) idle_.notify_all();
        if (stop_) break;
      }
      // A failed output loses the line; a full one keeps the rest for later.
      bool done = false;
      if (!line.empty()) {
        if (!out_.WriteSome(line)) line.clear();
        done = line.empty();
        if (!done) {
          std::lock_guard lk(mu_);
          held_ = true;
        }
      }
      if (rest.sink.fd >= 0 && (!rest.sink.WriteSome(rest.text) || rest.text.empty())) {
        finish(rest);
        done = true;
      }
      if (done) continue;  // take the next text before waiting

      pollfd pfds[3] = {{wake_fd_, POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}};
      if (!line.empty()) pfds[1].fd = out_.fd;
      if (rest.sink.fd >= 0) pfds[2].fd = rest.sink.fd;
      if (::poll(pfds, 3, wake_fd_ >= 0 ? -1 : 50) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of memory: try again shortly
      }
      uint64_t n;
      while (::read(wake_fd_, &n, sizeof n) > 0) {
      }
    }
    if (rest.sink.fd >= 0) finish(rest);
    std::deque<Pending> left;
    {
      std::lock_guard lk(mu_);
      left.swap(rests_);
    }
    for (auto& r : left) finish(r);
  }

  Sink out_;
  int wake_fd_ = -1;  // eventfd: new lines or the stop
  std::mutex mu_;     // guards the fields below
  std::condition_variable idle_;
  std::deque<Queued> lines_;
  std::deque<Pending> rests_;
  bool busy_ = false;  // the thread holds text it has not finished
  bool held_ = false;  // the output has not taken the last line given to it
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

std::string RecordingNotice(const std::string& technician) {
  return "Datenschutzhinweis\n\nDer Techniker „" + OneLine(technician) +
         "“ möchte diese Fernwartungssitzung aufzeichnen.\n\n"
         "Aufgezeichnet werden Ihr Bildschirm mit allen sichtbaren Inhalten (Fenster, Dokumente, Eingaben auf dem "
         "Bildschirm), "
         "Dateiübertragungen, Chat-Nachrichten und Zeitpunkte der Sitzung. Die Aufzeichnung wird nur auf dem Rechner "
         "des "
         "Technikers gespeichert und nicht an den Quillowmar-Server übertragen.\n\n"
         "Die Zustimmung ist freiwillig. Ohne Ihre Zustimmung wird nicht aufgezeichnet. "
         "Sie können die Zustimmung jederzeit widerrufen, indem Sie die Sitzung trennen.";
}

std::string FormatCode(const std::string& code) {
  if (code.size() != 9) return code;
  return code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3);
}

std::string CodeLine(const std::string& code, base::WallTime expires) {
  std::string line = "Ihre Nummer: " + FormatCode(code) + " – Nennen Sie diese Nummer Ihrem Techniker.";
  if (expires != base::WallTime{}) {
    std::time_t t = std::chrono::system_clock::to_time_t(expires);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    line += base::Format(" Gültig bis %02d:%02d Uhr.", tm.tm_hour, tm.tm_min);
  }
  return line;
}

std::string ConsentQuestion(const std::string& technician) {
  return "Quillowmar Fernwartung\n\n" + OneLine(technician) +
         " möchte sich mit diesem Computer verbinden und ihn fernsteuern.\n\n"
         "Nur zulassen, wenn Sie die Verbindung selbst angefordert haben.\n\nZulassen? [j/N] ";
}

std::string RecordingQuestion(const std::string& technician) {
  return "Quillowmar – Datenschutzhinweis zur Aufzeichnung\n\n" + RecordingNotice(technician) +
         "\n\nAufzeichnung zulassen? [j/N] ";
}

bool IsYes(const std::string& answer) {
  size_t b = answer.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  size_t e = answer.find_last_not_of(" \t\r\n");
  std::string a = answer.substr(b, e - b + 1);
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "j" || a == "ja" || a == "y" || a == "yes";
}

TerminalUI::TerminalUI(std::string mode, base::LoggerPtr log, TerminalUIOptions opts)
    : mode_(std::move(mode)), log_(log ? std::move(log) : base::Logger::Discard()), opts_(std::move(opts)) {
  if (opts_.out == nullptr) opts_.out = stdout;
  quit_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  writer_ = std::make_unique<Writer>(opts_.out);
}

TerminalUI::~TerminalUI() {
  writer_->Flush(kFlushLimit);
  writer_.reset();
  if (quit_fd_ >= 0) ::close(quit_fd_);
}

bool TerminalUI::Flush(base::Duration limit) { return writer_->Flush(limit); }

void TerminalUI::printLine(Kind kind, std::string line) { writer_->Line(kind, std::move(line)); }

void TerminalUI::ShowStatus(const std::string& text) {
  {
    std::lock_guard lk(mu_);
    if (text == status_) return;  // a repeated status adds no line
    status_ = text;
  }
  log_->Printf("status: %s", text);
  if (text.empty()) return;
  // Each line of the status is made safe on its own; the ones after the
  // first are indented under it.
  std::string shown;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (!shown.empty()) shown += "\n  ";
    shown += OneLine(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  printLine(Kind::kStatus, std::move(shown));
}

void TerminalUI::ShowCode(const std::string& code, base::WallTime expires) {
  bool had_code;
  {
    std::lock_guard lk(mu_);
    if (code == code_ && expires == expires_) return;
    had_code = !code_.empty();
    code_ = code;
    expires_ = expires;
  }
  if (!code.empty()) {
    printLine(Kind::kCode, OneLine(CodeLine(code, expires)));
  } else if (had_code) {
    printLine(Kind::kCode, "Die Zugriffsnummer ist nicht mehr gültig.");
  }
}

void TerminalUI::SessionStarted(const std::string& sessionID, const std::string& technician,
                                std::function<void()> disconnect) {
  bool print;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionID);
    print = it == sessions_.end() || it->second.technician != technician;
    if (it == sessions_.end()) order_.push_back(sessionID);
    sessions_[sessionID] = Session{technician, std::move(disconnect)};
  }
  if (print) printLine(Kind::kEvent, "Techniker verbunden: " + OneLine(technician));
}

void TerminalUI::SessionEnded(const std::string& sessionID) {
  std::string technician;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return;
    technician = it->second.technician;
    sessions_.erase(it);
    auto pos = std::find(order_.begin(), order_.end(), sessionID);
    if (pos != order_.end()) order_.erase(pos);
  }
  printLine(Kind::kEvent, "Techniker getrennt: " + OneLine(technician));
}

bool TerminalUI::AskConsent(const std::string& technician, base::Duration limit) {
  return ask(ConsentQuestion(technician),
             "Anfrage von " + OneLine(technician) + " abgelehnt: kein Terminal für die Rückfrage.", limit);
}

bool TerminalUI::AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) {
  return ask(RecordingQuestion(technician),
             "Aufzeichnung durch " + OneLine(technician) + " abgelehnt: kein Terminal für die Rückfrage.", limit,
             until);
}

bool TerminalUI::ask(const std::string& question, const std::string& refused_line,
                     base::Duration limit, const base::Ctx& until) {
  if (limit <= base::Duration::zero()) return false;
  const auto deadline = Steady::now() + limit;
  // The end of `until` ends the question as Quit does, for this question.
  base::Waker ended;
  std::atomic<bool> over{false};
  base::Registration endedReg;
  if (until) {
    endedReg = until->OnDone([&] {
      over = true;
      ended.Wake();
      std::lock_guard lk(tty_mu_);
      tty_cv_.notify_all();
    });
  }
  if (opts_.tty.empty()) return refuse(refused_line, "no terminal");
  if (!waitForTurn(deadline, over)) return false;
  Turn turn{this, -1, {}};
  // A description of our own, non-blocking: a stopped terminal never holds
  // the question beyond its limit.
  turn.fd = ::open(opts_.tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (turn.fd < 0) return refuse(refused_line, base::FromErrno(errno, "open", opts_.tty).Message());
  if (std::string why = terminalProblem(turn.fd); !why.empty()) return refuse(refused_line, why);
  ::tcflush(turn.fd, TCIFLUSH);  // an answer typed before the question does not count
  turn.rest = "\n" + question;
  return converse(turn, refused_line, deadline, ended.Fd(), over);
}

bool TerminalUI::refuse(const std::string& refused_line, const std::string& why) {
  log_->Printf("consent dialog: %s", why);
  printLine(Kind::kEvent, refused_line);
  return false;
}

// waitForTurn waits until no other question holds the terminal, also after
// it ended, while a stopped terminal holds its last text; Quit and the end
// of the question's context end the wait.
bool TerminalUI::waitForTurn(Steady::time_point deadline, const std::atomic<bool>& over) {
  bool turn_ok = false, quit = false;
  {
    std::unique_lock lk(tty_mu_);
    tty_cv_.wait_until(lk, deadline, [&] { return !tty_busy_ || tty_quit_ || over; });
    quit = tty_quit_ || over;
    turn_ok = !tty_busy_ && !quit;
    if (turn_ok) tty_busy_ = true;
  }
  if (!turn_ok && !quit) log_->Print("consent dialog: no answer in time (terminal busy)");
  return turn_ok;
}

// terminalProblem says why the terminal fd cannot take a question ("" when
// it can).
std::string TerminalUI::terminalProblem(int fd) const {
  if (!::isatty(fd)) return opts_.tty + " is not a terminal";
  // An agent started in the background of a shell must not touch its
  // controlling terminal: the kernel would stop the whole process.
  if (pid_t fg = ::tcgetpgrp(fd); fg >= 0 && fg != ::getpgrp()) {
    return opts_.tty + " belongs to the foreground job, not to this process";
  }
  return {};
}

// converse writes the question (turn.rest) and reads the answer line until
// the deadline, Quit or the end of the question's context (endedFd, over);
// what the terminal is still to show of the outcome is left in turn.rest.
bool TerminalUI::converse(Turn& turn, const std::string& refused_line, Steady::time_point deadline, int endedFd,
                          const std::atomic<bool>& over) {
  const int fd = turn.fd;
  const Sink tty{fd};
  bool asked = false;   // the whole question is on the terminal
  bool waited = false;  // the terminal held the question back for a while
  std::string answer;
  for (;;) {
    if (!asked) {
      if (!tty.WriteSome(turn.rest)) {
        turn.rest.clear();
        log_->Print("consent dialog: terminal closed");
        return false;
      }
      asked = turn.rest.empty();
      // Nor does one typed while a stopped terminal held the question back.
      if (asked && waited) ::tcflush(fd, TCIFLUSH);
      waited = !asked;
    }
    auto left = deadline - Steady::now();
    if (left <= base::Duration::zero()) {
      turn.rest += "\nKeine Antwort – abgelehnt.\n";
      log_->Print("consent dialog: no answer in time");
      return false;
    }
    pollfd pfds[3] = {{fd, static_cast<short>(asked ? POLLIN : POLLOUT), 0}, {endedFd, POLLIN, 0},
                      {quit_fd_, POLLIN, 0}};
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int n = ::poll(pfds, quit_fd_ >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(refused_line, base::FromErrno(errno, "poll", opts_.tty).Message());
    if (n == 0) continue;
    if (over) {
      turn.rest += "\nDie Sitzung ist beendet – die Frage entfällt.\n";
      return false;
    }
    if (quit_fd_ >= 0 && pfds[2].revents != 0) {
      turn.rest += "\n";
      return false;
    }
    if (!asked) continue;
    char buf[256];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      turn.rest = "\n";
      log_->Print("consent dialog: terminal closed");
      return false;
    }
    answer.append(buf, static_cast<size_t>(r));
    auto nl = answer.find_first_of("\r\n");
    if (nl == std::string::npos) continue;
    answer.resize(nl);
    bool yes = IsYes(answer) && Steady::now() <= deadline;
    turn.rest = yes ? "Zugelassen.\n" : "Abgelehnt.\n";
    return yes;
  }
}

// endTurn writes what the terminal fd takes now of rest; what it does not
// take goes to the writer with the descriptor, and the turn ends once that
// is written.
void TerminalUI::endTurn(int fd, std::string rest) {
  auto release = [this] {
    std::lock_guard lk(tty_mu_);
    tty_busy_ = false;
    tty_cv_.notify_one();
  };
  if (fd >= 0 && Sink{fd}.WriteSome(rest) && !rest.empty()) {
    writer_->TakeOver(fd, std::move(rest), release);
    return;
  }
  if (fd >= 0) ::close(fd);
  release();
}

void TerminalUI::OnExit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_exit_ = std::move(fn);
}

void TerminalUI::Quit() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
  }
  {
    std::lock_guard lk(tty_mu_);
    tty_quit_ = true;
  }
  tty_cv_.notify_all();
  if (quit_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(quit_fd_, &one, sizeof one);
  }
}

base::Status TerminalUI::Run() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return base::Ok();
  }
  if (quit_fd_ < 0) return base::Fail(base::Error("terminal UI: no event descriptor"));
  auto st = runUntilQuit(quit_fd_, quitSignals::kRequired, [this](int sig) {
    log_->Printf("signal: %s", base::SignalName(sig));
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = on_exit_;
    }
    if (fn) fn();
    Quit();
  });
  if (!st) return base::Fail(base::Errorf("terminal UI: %v", st.error()));
  // The last lines get a moment to reach the terminal, no more: a stopped
  // one must not keep the program from ending.
  writer_->Flush(kFlushLimit);
  return base::Ok();
}

}  // namespace quillowmar::platform
