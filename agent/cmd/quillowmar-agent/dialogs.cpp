#include "agent/cmd/quillowmar-agent/dialogs.hpp"

#include "agent/internal/platform/dialogs/dialog.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>


namespace quillowmar::cmd {
namespace {

// echoGuard switches the terminal's echo off for a hidden answer and back on
// at every way out: the end of the answer, and a signal that ends the
// program meanwhile (Ctrl-C, a hang-up, a kill), whose handler puts the mode
// back before the signal takes its earlier course.
class echoGuard {
 public:
  echoGuard() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    active_ = true;
    struct sigaction sa {};
    sa.sa_handler = restoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], &sa, &previous_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_guarded.store(true);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~echoGuard() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    g_guarded.store(false);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  echoGuard(const echoGuard&) = delete;
  echoGuard& operator=(const echoGuard&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  // Filled before the handlers go in: what the handler restores.
  static inline termios saved_{};
  static inline std::array<struct sigaction, 4> previous_{};
  static inline std::atomic<bool> g_guarded{false};

  // Only async-signal-safe calls: tcsetattr, sigaction, raise.
  static void restoreAndRaise(int sig) {
    if (g_guarded.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (kSignals[i] == sig) ::sigaction(sig, &previous_[i], nullptr);
    }
    ::raise(sig);
  }

  bool active_ = false;
};

// Terminal dialogs: standard error for the texts, standard input for answers.
class TerminalDialogs final : public Dialogs {
 public:
  void Message(const std::string& title, const std::string& text, const std::string& /*icon*/) override {
    std::cerr << title << "\n\n" << text << "\n" << std::flush;
  }

  bool Confirm(const std::string& title, const std::string& text, const std::string& confirm,
               const std::string& cancel) override {
    if (!interactive()) return false;
    std::cerr << title << "\n\n" << text << "\n[1] " << confirm << "  [2] " << cancel << "\n> " << std::flush;
    auto line = readLine(false);
    return line && *line == "1";
  }

  base::Result<std::string> PromptSecret(const std::string& title, const std::string& prompt) override {
    if (!interactive()) return base::Fail(base::ErrAborted());
    std::cerr << title << "\n\n" << prompt << "\n> " << std::flush;
    auto line = readLine(true);
    std::cerr << "\n";
    if (!line) return base::Fail(base::ErrAborted());
    return std::move(*line);
  }

  base::Result<std::string> Choose(const std::string& title, const std::string& prompt,
                                   const std::vector<std::string>& items) override {
    if (!interactive()) return base::Fail(base::ErrAborted());
    std::cerr << title << "\n\n" << prompt << "\n";
    for (size_t i = 0; i < items.size(); ++i) std::cerr << "[" << i + 1 << "] " << items[i] << "\n";
    std::cerr << "(leer: Schließen)\n> " << std::flush;
    auto line = readLine(false);
    if (!line || line->empty()) return base::Fail(base::ErrAborted());
    size_t n = 0;
    for (char c : *line) {
      if (c < '0' || c > '9' || n > items.size()) return std::string();
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n < 1 || n > items.size()) return std::string();
    return items[n - 1];
  }

 private:
  static bool interactive() { return ::isatty(STDIN_FILENO) == 1; }

  // readLine reads one line; hidden switches the echo off meanwhile.
  static std::optional<std::string> readLine(bool hidden) {
    std::optional<echoGuard> quiet;
    if (hidden) quiet.emplace();
    std::string line;
    bool ok = false;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      if (c == '\n') {
        ok = true;
        break;
      }
      line.push_back(c);
      ok = true;
    }
    quiet.reset();
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

class ScriptedDialogs final : public Dialogs {
 public:
  void Message(const std::string& title, const std::string& text, const std::string& icon) override {
    platform::Message(title, text, icon);
  }
  bool Confirm(const std::string& title, const std::string& text, const std::string& confirm,
               const std::string& cancel) override {
    return platform::Confirm(title, text, confirm, cancel);
  }
  base::Result<std::string> PromptSecret(const std::string& title, const std::string& prompt) override {
    return platform::PromptSecret(title, prompt);
  }
  base::Result<std::string> Choose(const std::string& title, const std::string& prompt,
                                   const std::vector<std::string>& items) override {
    return platform::Choose(title, prompt, items);
  }
};

}  // namespace

std::shared_ptr<Dialogs> NewScriptedDialogs() { return std::make_shared<ScriptedDialogs>(); }
std::shared_ptr<Dialogs> NewTerminalDialogs() { return std::make_shared<TerminalDialogs>(); }

std::shared_ptr<Dialogs> NewDialogs() {
#if defined(__APPLE__)
  return NewScriptedDialogs();
#else
  return NewTerminalDialogs();
#endif
}

}  // namespace quillowmar::cmd
