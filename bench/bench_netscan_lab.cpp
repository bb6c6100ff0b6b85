// One scan of a network with identification, exactly as the agent runs it
// (Host::Scan: the engine, the real probes and device identification),
// timed: wall seconds, CPU seconds per wall second and the largest resident
// size, then one line per host found with what identification learnt. Run it
// only inside a network namespace made for it (bench/netscan-lab does so).
//   bench_netscan_lab CIDR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "agent/internal/netscan/host.hpp"

int main(int argc, char** argv) {
  using namespace quillowmar;
  using namespace quillowmar::netscan;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_netscan_lab CIDR\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  ScanRun got;
  {
    Host host;
    ScanRun run;
    run.State = "running";
    got = host.Scan(base::Background(), Request{argv[1], {}}, run, [](const ScanRun&) {});
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  int identified = 0;
  for (const Target& t : got.Found) identified += !(t.Vendor.empty() && t.Info.empty());
  std::printf("state=%s scanned=%d total=%d found=%zu identified=%d\n", got.State.c_str(), got.Scanned, got.Total,
              got.Found.size(), identified);
  std::printf("wall_s=%.3f cpu_s=%.3f cpu_per_wall=%.3f maxrss_mib=%.1f\n", wall, cpu, cpu / wall,
              ru.ru_maxrss / 1024.0);
  for (const Target& t : got.Found) {
    std::string ports;
    for (int p : t.Ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    std::printf("host ip=%s ports=%s name=\"%s\" vendor=\"%s\" info=\"%s\"\n", t.IP.c_str(),
                ports.empty() ? "-" : ports.c_str(), t.Hostname.c_str(), t.Vendor.c_str(), t.Info.c_str());
  }
  return got.State == "done" ? 0 : 1;
}
