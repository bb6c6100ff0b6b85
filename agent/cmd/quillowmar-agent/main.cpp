// quillowmar-agent: the endpoint agent.
#include <csignal>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent/client/rtc/rtc.hpp"
#include "agent/cmd/quillowmar-agent/run.hpp"

int main(int argc, char** argv) {
  // A standard output or error whose reader has gone (a closed pipe) must
  // not end the agent; writes to it fail instead. Child processes start
  // with every signal at its default.
  std::signal(SIGPIPE, SIG_IGN);
  // Two allocator arenas: with one per thread and core (glibc's default),
  // every session's short-lived threads leave arenas behind whose free
  // pages stay resident, so the agent's memory grows with the sessions it
  // has served rather than with what it holds.
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = quillowmar::cmd::run(args);
  // Peer connections of ended sessions stop in the background; let them
  // finish before the libraries' exit handlers run.
  quillowmar::rtc::WaitTeardown(std::chrono::seconds(3));
  if (!st) {
    quillowmar::cmd::reportFailure(st.error());
    return 1;
  }
  return 0;
}
