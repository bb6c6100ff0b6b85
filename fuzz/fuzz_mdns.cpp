// Multicast DNS answers come from any host of the scanned network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = quillowmar::netscan::parseMDNSAnswer(in);
  if (!name.empty() && (name.back() != '.' || name.size() > 256)) __builtin_trap();
  return 0;
}
