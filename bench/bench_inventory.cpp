// bench_inventory measures the Linux inventory on this machine, as a host
// collects it:
//   BM_FirstCollection  a new component's first collection (what a request
//                       right after the host's start waits for: the package
//                       manager lists the upgradable packages)
//   BM_NextCollection   a later one, the package state unchanged (the
//                       listing is kept)
//   BM_UpgradableList   the package manager's listing alone
//   BM_Packages         the package database alone (dpkg-query)
#include <benchmark/benchmark.h>

#include "agent/internal/sysinfo/linux_inventory.hpp"
#include "internal/base/json.hpp"

namespace sysinfo = quillowmar::sysinfo;
namespace base = quillowmar::base;

namespace {

// collect runs one collection and records the report's figures; false
// (the benchmark skipped) when it failed.
bool collect(benchmark::State& st, sysinfo::LinuxInventory& inv) {
  auto got = inv.Collect(base::Background());
  if (!got) {
    st.SkipWithError(got.error().Message().c_str());
    return false;
  }
  st.counters["report_bytes"] = static_cast<double>(base::json::Encode(*got).size());
  st.counters["packages"] = static_cast<double>(got->Software ? got->Software->size() : 0);
  st.counters["pending"] = static_cast<double>(got->Updates.Pending ? got->Updates.Pending->size() : 0);
  return true;
}

void BM_FirstCollection(benchmark::State& st) {
  for (auto _ : st) {
    sysinfo::LinuxInventory inv;
    if (!collect(st, inv)) return;
  }
}

void BM_NextCollection(benchmark::State& st) {
  sysinfo::LinuxInventory inv;
  if (!collect(st, inv)) return;
  for (auto _ : st) {
    if (!collect(st, inv)) return;
  }
}

void BM_UpgradableList(benchmark::State& st) {
  for (auto _ : st) {
    sysinfo::LinuxInventory inv;  // nothing kept from the round before
    auto u = inv.updates(base::Background());
    if (!u.Supported) {
      st.SkipWithError(u.Error.c_str());
      return;
    }
    benchmark::DoNotOptimize(u);
  }
}

void BM_Packages(benchmark::State& st) {
  sysinfo::LinuxInventory inv;
  for (auto _ : st) {
    auto s = inv.software(base::Background());
    if (!s) {
      st.SkipWithError(s.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BM_FirstCollection)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NextCollection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpgradableList)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Packages)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
