// The texts the Linux inventory reads come from the system and from the
// package manager: every reader must take anything. The first byte picks
// the reader, the rest is its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/sysinfo/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar::sysinfo;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)ParseOSRelease(in);
      break;
    case 1: {
      CPUInfo c = ParseCPUInfo(in);
      if (c.threads < 0 || c.cores < 0) __builtin_trap();
      break;
    }
    case 2:
      if (ParseMemTotal(in) < 0) __builtin_trap();
      break;
    case 3:
      for (const Mount& m : ParseMountInfo(in)) (void)PseudoFileSystem(m.fsType);
      break;
    case 4:
      (void)ParseDefaultGateways(in);
      break;
    case 5:
      (void)ParseAptUpgradable(in);
      break;
    case 6:
      (void)ParseDpkgQuery(in);
      break;
    default:
      if (std::string s = ParseDMIDate(in); !s.empty() && s.size() != 20) __builtin_trap();
      break;
  }
  return 0;
}
