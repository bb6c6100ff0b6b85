// qm-x11-trickle-owner EVERY_MS PIECES: a clipboard owner on $DISPLAY that
// answers each request with INCR, one byte per piece, every EVERY_MS
// milliseconds (for the end-to-end tests). It prints its events one a line
// and ends when another client takes the clipboard, on SIGTERM or SIGINT,
// or when its standard input closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/internal/platform/linux/x11_trickle_owner.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qm-x11-trickle-owner EVERY_MS PIECES\n");
    return 2;
  }
  char* end = nullptr;
  const long every = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || every < 0 || every > 60000) return 2;
  const long pieces = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || pieces < 0 || pieces > 1000000) return 2;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  quillowmar::platform::TrickleOwner owner("", std::chrono::milliseconds(every), static_cast<int>(pieces),
                                           [](const std::string& e) {
                                             std::printf("%s\n", e.c_str());
                                             std::fflush(stdout);
                                           });
  if (!owner.Ok()) {
    std::fprintf(stderr, "qm-x11-trickle-owner: cannot open the display\n");
    return 1;
  }
  // Signals and the end of standard input are read here; the owner's events
  // come from its own thread.
  for (;;) {
    if (owner.Lost()) break;
    timespec tick{0, 50 * 1000 * 1000};
    if (sigtimedwait(&sigs, nullptr, &tick) > 0) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  owner.Stop();
  return 0;
}
