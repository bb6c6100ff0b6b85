#include "agent/internal/platform/linux/terminal_ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::platform {
namespace {

using Steady = std::chrono::steady_clock;

// The write end of the running UI's signal pipe, for the signal handler.
std::atomic<int> g_signal_fd{-1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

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

}  // namespace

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
}

TerminalUI::~TerminalUI() {
  if (quit_fd_ >= 0) ::close(quit_fd_);
}

void TerminalUI::printLine(const std::string& line) {
  std::lock_guard lk(out_mu_);
  std::fputs(line.c_str(), opts_.out);
  std::fputc('\n', opts_.out);
  std::fflush(opts_.out);
}

void TerminalUI::ShowStatus(const std::string& text) {
  log_->Printf("status: %s", text);
  {
    std::lock_guard lk(mu_);
    if (text == status_) return;  // a repeated status adds no line
    status_ = text;
  }
  if (!text.empty()) printLine(OneLine(text));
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
    printLine(OneLine(CodeLine(code, expires)));
  } else if (had_code) {
    printLine("Die Zugriffsnummer ist nicht mehr gültig.");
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
  if (print) printLine("Techniker verbunden: " + OneLine(technician));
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
  printLine("Techniker getrennt: " + OneLine(technician));
}

bool TerminalUI::AskConsent(const std::string& technician, base::Duration limit) {
  return ask(ConsentQuestion(technician),
             "Anfrage von " + OneLine(technician) + " abgelehnt: kein Terminal für die Rückfrage.", limit);
}

bool TerminalUI::AskRecording(const std::string& technician, base::Duration limit) {
  return ask(RecordingQuestion(technician),
             "Aufzeichnung durch " + OneLine(technician) + " abgelehnt: kein Terminal für die Rückfrage.", limit);
}

bool TerminalUI::ask(const std::string& question, const std::string& refused_line,
                     base::Duration limit) {
  if (limit <= base::Duration::zero()) return false;
  const auto deadline = Steady::now() + limit;
  auto refuse = [&](const std::string& why) {
    log_->Printf("consent dialog: %s", why);
    printLine(refused_line);
    return false;
  };
  if (opts_.tty.empty()) return refuse("no terminal");

  {
    std::unique_lock lk(tty_mu_);
    if (!tty_cv_.wait_until(lk, deadline, [&] { return !tty_busy_; })) {
      log_->Print("consent dialog: no answer in time (terminal busy)");
      return false;
    }
    tty_busy_ = true;
  }
  struct Turn {
    TerminalUI* ui;
    ~Turn() {
      std::lock_guard lk(ui->tty_mu_);
      ui->tty_busy_ = false;
      ui->tty_cv_.notify_one();
    }
  } turn{this};
  int fd = ::open(opts_.tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(base::FromErrno(errno, "open", opts_.tty).Message());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!::isatty(fd)) return refuse(opts_.tty + " is not a terminal");
  // An agent started in the background of a shell must not touch its
  // controlling terminal: the kernel would stop the whole process.
  if (pid_t fg = ::tcgetpgrp(fd); fg >= 0 && fg != ::getpgrp()) {
    return refuse(opts_.tty + " belongs to the foreground job, not to this process");
  }

  ::tcflush(fd, TCIFLUSH);  // an answer typed before the question does not count
  WriteAll(fd, "\n" + question);

  std::string answer;
  for (;;) {
    auto left = deadline - Steady::now();
    if (left <= base::Duration::zero()) {
      WriteAll(fd, "\nKeine Antwort – abgelehnt.\n");
      log_->Print("consent dialog: no answer in time");
      return false;
    }
    pollfd pfds[2] = {{fd, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int n = ::poll(pfds, quit_fd_ >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(base::FromErrno(errno, "poll", opts_.tty).Message());
    if (n == 0) continue;
    if (quit_fd_ >= 0 && pfds[1].revents != 0) {
      WriteAll(fd, "\n");
      return false;
    }
    char buf[256];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      WriteAll(fd, "\n");
      log_->Print("consent dialog: terminal closed");
      return false;
    }
    answer.append(buf, static_cast<size_t>(r));
    auto nl = answer.find_first_of("\r\n");
    if (nl == std::string::npos) continue;
    answer.resize(nl);
    bool yes = IsYes(answer) && Steady::now() <= deadline;
    WriteAll(fd, yes ? "Zugelassen.\n" : "Abgelehnt.\n");
    return yes;
  }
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
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::FromErrno(errno, "pipe"));
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, p[1])) {
    ::close(p[0]);
    ::close(p[1]);
    return base::Fail(base::Error("terminal UI: another interface is running"));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  bool exiting = false;
  for (;;) {
    pollfd pfds[2] = {{quit_fd_, POLLIN, 0}, {p[0], POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (pfds[0].revents != 0) break;
    if (pfds[1].revents != 0) {
      unsigned char sig = 0;
      while (::read(p[0], &sig, 1) == 1) {
      }
      if (exiting) continue;
      exiting = true;
      log_->Printf("signal: %s", base::SignalName(sig));
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        fn = on_exit_;
      }
      if (fn) fn();
      Quit();
    }
  }

  g_signal_fd.store(-1);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::close(p[0]);
  ::close(p[1]);
  return base::Ok();
}

}  // namespace quillowmar::platform
