// WaylandSession runs scripts/wayland-desktop for a test or benchmark: a
// private session bus, PipeWire, WirePlumber and a headless Mutter with the
// given virtual monitors, stopped when the object goes. LineChild is a
// child process spoken to in lines (the Wayland test client).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillowmar::testsupport {

// LineChild runs argv with env ("KEY=value" entries added to this
// process's environment; an empty value removes the key), its standard
// input and output on pipes, standard error inherited.
class LineChild {
 public:
  static std::unique_ptr<LineChild> Start(const std::vector<std::string>& argv,
                                          const std::vector<std::pair<std::string, std::string>>& env = {});
  // Closes the child's standard input, waits up to 10 s for it to end, then
  // kills it.
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool Send(const std::string& line);
  // ReadLine waits up to max for the next line; nullopt at the end of the
  // output or when max has passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds max);
  // WaitFor reads lines until one satisfies match (returned) or max has
  // passed; every line read is appended to seen when given.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds max, std::vector<std::string>* seen = nullptr);
  pid_t Pid() const { return pid_; }

 private:
  LineChild() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

class WaylandSession {
 public:
  // Start returns nullptr, with the reason in why, when the desktop cannot
  // be started (a tool missing, Mutter not coming up).
  static std::unique_ptr<WaylandSession> Start(const std::vector<std::string>& monitors, std::string* why);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // Env is what a client of the desktop needs in its environment (an empty
  // value: the key is removed).
  const std::vector<std::pair<std::string, std::string>>& Env() const { return env_; }
  // Apply sets Env in this process's environment.
  void Apply() const;
  // Script is the path of scripts/wayland-desktop.
  static std::string Script();
  // TestClient is the path of the Wayland test client.
  static std::string TestClient();

 private:
  WaylandSession() = default;
  std::unique_ptr<LineChild> script_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace quillowmar::testsupport
