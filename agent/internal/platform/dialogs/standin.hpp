// StandIn is a test's own version of a dialog tool (osascript, zenity): a
// small shell script in a scratch directory put first on PATH. Each call
// records its argv (call N: file argvN, NUL-separated) and its pid, then
// answers as the test says: standard output from outN (or out), standard
// error from errN (or err), the exit
// status from rcN (or rc, default 0), and, while holdN (or hold) exists, it
// waits until releaseN appears — so a test can keep a dialog open, replace
// it, or let it be killed. A held call also ends once the scratch directory
// is gone, so none outlives its test.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/scratch.hpp"

namespace quillowmar::testsupport {

class StandIn {
 public:
  explicit StandIn(const std::string& program) {
    std::string d = dir_.path();
    std::ofstream(dir_.File(program))
        << "#!/bin/sh\n"
           "d='" << d << "'\n"
           "i=0\n"
           "while ! mkdir \"$d/c$i\" 2>/dev/null; do i=$((i+1)); done\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/argv$i.tmp\"\n"
           "echo $$ > \"$d/pid$i\"\n"
           "mv \"$d/argv$i.tmp\" \"$d/argv$i\"\n"
           "if [ -e \"$d/hold$i\" ] || [ -e \"$d/hold\" ]; then\n"
           "  while [ ! -e \"$d/release$i\" ] && [ -d \"$d\" ]; do sleep 0.01; done\n"
           "fi\n"
           "if [ -e \"$d/out$i\" ]; then cat \"$d/out$i\"; elif [ -e \"$d/out\" ]; then cat \"$d/out\"; fi\n"
           "if [ -e \"$d/err$i\" ]; then cat \"$d/err$i\" >&2; elif [ -e \"$d/err\" ]; then cat \"$d/err\" >&2; fi\n"
           "rc=0\n"
           "if [ -e \"$d/rc$i\" ]; then rc=$(cat \"$d/rc$i\"); elif [ -e \"$d/rc\" ]; then rc=$(cat \"$d/rc\"); fi\n"
           "exit $rc\n";
    ::chmod(dir_.File(program).c_str(), 0755);
    const char* old = ::getenv("PATH");
    path_.emplace("PATH", d + ":" + (old ? old : "/usr/bin:/bin"));
  }
  ~StandIn() {
    // Nothing of ours keeps running: held calls are told to go.
    for (int i = 0; i < Calls(); ++i) Release(i);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Answer sets what calls print and how they end (call -1: every call
  // without an answer of its own).
  void Answer(const std::string& out, int rc = 0, int call = -1) {
    write("out" + suffix(call), out);
    write("rc" + suffix(call), std::to_string(rc));
  }
  // Complain sets what calls write to standard error.
  void Complain(const std::string& err, int call = -1) { write("err" + suffix(call), err); }
  void Hold(int call = -1) { write("hold" + suffix(call), ""); }
  void Release(int call) { write("release" + std::to_string(call), ""); }

  // Calls is the number of calls whose argv is recorded.
  int Calls() const {
    int n = 0;
    while (exists("argv" + std::to_string(n))) ++n;
    return n;
  }
  bool WaitCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Calls() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::vector<std::string> Argv(int call) const {
    std::ifstream f(dir_.File("argv" + std::to_string(call)), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  // Alive reports whether the call's process still runs (it is reaped by
  // whoever started it once it ends).
  bool Alive(int call) const {
    std::ifstream f(dir_.File("pid" + std::to_string(call)));
    int pid = 0;
    f >> pid;
    return pid > 0 && ::kill(pid, 0) == 0;
  }
  bool WaitGone(int call, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Alive(call)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  static std::string suffix(int call) { return call < 0 ? std::string() : std::to_string(call); }
  bool exists(const std::string& name) const {
    struct stat st;
    return ::stat(dir_.File(name).c_str(), &st) == 0;
  }
  void write(const std::string& name, const std::string& content) {
    std::string tmp = dir_.File(name + ".new");
    std::ofstream(tmp, std::ios::binary) << content;
    std::rename(tmp.c_str(), dir_.File(name).c_str());
  }

  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace quillowmar::testsupport
