// One sweep of a network with the engine and the real probes (no
// identification), timed: wall seconds, CPU seconds per wall second and the
// largest resident size. Run it only inside a network namespace made for it
// (bench/netscan-sweep does so).
//   bench_netscan_sweep CIDR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "agent/internal/netscan/names.hpp"
#include "agent/internal/netscan/netio.hpp"
#include "agent/internal/netscan/scan.hpp"

int main(int argc, char** argv) {
  using namespace quillowmar;
  using namespace quillowmar::netscan;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_netscan_sweep CIDR\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  ScanRun got;
  int threadsSeen = 0;
  {
    netIO io;
    dialFunc dial = [&](const base::Ctx& c, const std::string& a) { return io.tcpDial(c, a); };
    pingFunc ping = [&](const base::Ctx& c, const std::string& ip) { return io.icmpPing(c, ip); };
    lookupFunc lookup = [&](const base::Ctx& c, const std::string& ip) { return io.resolveName(c, ip); };
    identifyFunc none = [](const base::Ctx&, const std::string&, const std::vector<int>&) { return identity{}; };
    ScanRun run;
    run.State = "running";
    got = scan(base::Background(), Request{argv[1], {}}, dial, ping, run, lookup, neighborTable, none,
               [&](const ScanRun&) {
                 // Threads of this process while the sweep runs.
                 FILE* f = std::fopen("/proc/self/status", "r");
                 char line[256];
                 while (f && std::fgets(line, sizeof line, f)) {
                   int n = 0;
                   if (std::sscanf(line, "Threads: %d", &n) == 1 && n > threadsSeen) threadsSeen = n;
                 }
                 if (f) std::fclose(f);
               });
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  std::printf("state=%s scanned=%d total=%d found=%zu\n", got.State.c_str(), got.Scanned, got.Total, got.Found.size());
  std::printf("wall_s=%.3f cpu_s=%.3f cpu_per_wall=%.3f maxrss_mib=%.1f threads_max=%d\n", wall, cpu, cpu / wall,
              ru.ru_maxrss / 1024.0, threadsSeen);
  return got.State == "done" ? 0 : 1;
}
