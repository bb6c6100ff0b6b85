// NetBIOS node status replies come from any host of the scanned network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = quillowmar::netscan::parseNBStat(in);
  if (name.size() > 15) __builtin_trap();
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) __builtin_trap();
  return 0;
}
