// The interface for a terminal: status lines and the access number on
// standard output, consent questions on the controlling terminal, and
// SIGINT/SIGTERM as the way to end the program.
//
// No call waits for the terminal: the output is written by a thread of the
// interface's own with non-blocking writes, so a terminal stopped with
// Ctrl-S or a pipe nobody reads holds no caller, and a question is refused
// at its time limit even when its text could not be shown yet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/platform/ui.hpp"

namespace quillowmar::platform {

// FormatCode writes a nine-character access number as three groups of three
// ("123 456 789"); other lengths stay as they are.
std::string FormatCode(const std::string& code);
// CodeLine is the line that shows the access number (and its expiry, unless
// expires is the zero time, as local 24-hour time).
std::string CodeLine(const std::string& code, base::WallTime expires);
// RecordingNotice is the privacy notice of the recording question (the
// name on one line).
std::string RecordingNotice(const std::string& technician);
// ConsentQuestion and RecordingQuestion are the texts shown before the
// "[j/N]" prompt.
std::string ConsentQuestion(const std::string& technician);
std::string RecordingQuestion(const std::string& technician);
// IsYes accepts j, ja, y and yes (any case, blanks around).
bool IsYes(const std::string& answer);

struct TerminalUIOptions {
  std::FILE* out = stdout;       // status, number and session lines
  std::string tty = "/dev/tty";  // where questions are asked; empty: nowhere
};

class TerminalUI : public UI {
 public:
  TerminalUI(std::string mode, base::LoggerPtr log, TerminalUIOptions opts = {});
  ~TerminalUI() override;
  TerminalUI(const TerminalUI&) = delete;
  TerminalUI& operator=(const TerminalUI&) = delete;

  bool AskConsent(const std::string& technician, base::Duration limit) override;
  bool AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) override;
  void OnExit(std::function<void()> fn) override;
  void Quit() override;
  // Run waits for Quit; SIGINT and SIGTERM during Run call the exit callback
  // and then Quit. The previous signal handlers are back when Run returns.
  // Only one TerminalUI runs at a time.
  base::Status Run() override;
  void SessionEnded(const std::string& sessionID) override;
  void SessionStarted(const std::string& sessionID, const std::string& technician,
                      std::function<void()> disconnect) override;
  void ShowCode(const std::string& code, base::WallTime expires) override;
  void ShowStatus(const std::string& text) override;

  // Flush waits, at most `limit`, until everything shown or asked so far is
  // written; false when the output did not take it in time. Run's end and
  // the destructor flush for a short while.
  bool Flush(base::Duration limit);

 private:
  class Writer;
  struct Session {
    std::string technician;
    std::function<void()> disconnect;
  };
  enum class Kind { kStatus, kCode, kEvent };
  void printLine(Kind kind, std::string line);
  // Turn is a question's hold on the terminal. Its end hands what the
  // terminal has not taken yet of `rest` to the writer; the next question
  // waits until that is written.
  struct Turn {
    TerminalUI* ui;
    int fd = -1;
    std::string rest;
    ~Turn() { ui->endTurn(fd, std::move(rest)); }
  };
  bool ask(const std::string& question, const std::string& refused_line,
           base::Duration limit, const base::Ctx& until = nullptr);
  // refuse logs why a question cannot be asked, shows refused_line, and
  // answers no.
  bool refuse(const std::string& refused_line, const std::string& why);
  bool waitForTurn(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& over);
  std::string terminalProblem(int fd) const;
  bool converse(Turn& turn, const std::string& refused_line, std::chrono::steady_clock::time_point deadline,
                int endedFd, const std::atomic<bool>& over);
  void endTurn(int fd, std::string rest);

  std::string mode_;
  base::LoggerPtr log_;
  TerminalUIOptions opts_;
  int quit_fd_ = -1;  // eventfd, readable once Quit has acted

  std::mutex mu_;  // guards the fields below
  bool quit_ = false;
  std::function<void()> on_exit_;
  std::string status_;
  std::string code_;
  base::WallTime expires_{};
  std::vector<std::string> order_;
  std::map<std::string, Session> sessions_;

  // A question's turn lasts until its last text is on the terminal.
  std::mutex tty_mu_;  // one question at a time on the terminal
  std::condition_variable tty_cv_;
  bool tty_busy_ = false;
  bool tty_quit_ = false;  // Quit has acted

  std::unique_ptr<Writer> writer_;
};

}  // namespace quillowmar::platform
