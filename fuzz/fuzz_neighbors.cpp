// The ARP listing holds what hosts of the network announced about themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar::netscan;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [ip, mac] : parseNeighbors(in)) {
    uint32_t a = 0;
    if (!ParseIPv4(ip, a)) __builtin_trap();
    if (NormalizeMAC(mac) != mac || mac.empty() || mac == "00:00:00:00:00:00") __builtin_trap();
  }
  (void)padMAC(in);
  (void)NormalizeMAC(in);
  return 0;
}
