// bench_password measures the host password check against the work it cannot
// avoid and prints at the end:
//   verify_ratio  Verify of a right password ÷ one crypto_pwhash_argon2id
//                 derivation with the same parameters (so parsing the hash
//                 string, decoding and the comparison are what it shows)
// The two run in alternating rounds; each side's fastest round counts.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "internal/password/password.hpp"

namespace password = quillowmar::password;

namespace {

const std::string kPassword = "ein Host-Kennwort für den Vergleich";

const std::string& hash() {
  static const std::string h = password::Hash(kPassword).value();
  return h;
}

void BM_Verify(benchmark::State& st) {
  const std::string& h = hash();
  for (auto _ : st) {
    auto ok = password::Verify(kPassword, h);
    if (!ok || !*ok) st.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_RawDerivation(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init failed");
  unsigned char salt[password::kSaltLen];
  randombytes_buf(salt, sizeof salt);
  unsigned char key[password::kKeyLen];
  for (auto _ : st) {
    int rc = crypto_pwhash_argon2id(key, sizeof key, kPassword.data(), kPassword.size(), salt, password::kPasses,
                                    size_t{password::kMemoryKiB} * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13);
    if (rc != 0) st.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key);
  }
}

// recorder keeps the fastest real time per iteration of each benchmark, in
// microseconds, by name without the round.
class recorder : public benchmark::ConsoleReporter {
 public:
  recorder() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> us;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string full = r.benchmark_name();
      const std::string name = full.substr(0, full.find("/round"));
      double t = r.GetAdjustedRealTime();
      auto it = us.find(name);
      if (it == us.end() || t < it->second) us[name] = t;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  using benchmark::kMicrosecond;
  for (int round = 1; round <= 4; ++round) {
    const std::string suffix = "/round" + std::to_string(round);
    benchmark::RegisterBenchmark(("password/verify" + suffix).c_str(), BM_Verify)
        ->Unit(kMicrosecond)->UseRealTime()->MinTime(0.5);
    benchmark::RegisterBenchmark(("password/raw_argon2id" + suffix).c_str(), BM_RawDerivation)
        ->Unit(kMicrosecond)->UseRealTime()->MinTime(0.5);
  }
  hash();
  benchmark::Initialize(&argc, argv);
  recorder rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  const auto v = rep.us.find("password/verify"), raw = rep.us.find("password/raw_argon2id");
  double ratio = v != rep.us.end() && raw != rep.us.end() && raw->second > 0 ? v->second / raw->second : 0.0;
  std::printf("verify_ratio: %.3f\n", ratio);
  return 0;
}
