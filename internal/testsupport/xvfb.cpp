/*
 * Spawns Xvfb with its descriptor 3 on a pipe, reads the display number from that pipe and turns
 * it into a name such as ":5". The Xvfb object owns the child, so an early return after the spawn
 * also stops and reaps it through Kill.
 */
#include "internal/testsupport/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/base/process.hpp"

extern char** environ;

namespace quillowmar::testsupport {

std::unique_ptr<Xvfb> Xvfb::Start(const std::string& size) {
  if (!base::LookPath("Xvfb", ::getenv("PATH") ? ::getenv("PATH") : "")) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  // This process must drop its own write end, or the read below would not see the end of the pipe
  // when the server exits early.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(fds[0]);
    return nullptr;
  }
  auto x = std::unique_ptr<Xvfb>(new Xvfb(pid));
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  // The 20 s limit applies to each wait for a byte, not to the whole number.
  while (::poll(&p, 1, 20000) == 1) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    num += c;
  }
  ::close(fds[0]);
  if (num.empty()) return nullptr;
  x->display_ = ":" + num;
  return x;
}

void Xvfb::Kill() {
  // A pid of 0 would make kill signal this process's whole group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

}  // namespace quillowmar::testsupport
