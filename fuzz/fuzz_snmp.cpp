// SNMP replies come from any host on the scanned network: BER elements stay
// inside their input, the texts are clean and short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/snmp.hpp"
#include "internal/base/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto e = netscan::berRead(in)) {
    const char* end = in.data() + in.size();
    if (e->content.data() < in.data() || e->content.data() + e->content.size() > end) __builtin_trap();
    if (e->rest.data() + e->rest.size() != end || e->content.data() + e->content.size() != e->rest.data())
      __builtin_trap();
  }
  auto [descr, name] = netscan::parseSNMPResponse(in);
  if (!base::ValidUTF8(descr) || !base::ValidUTF8(name)) __builtin_trap();
  if (base::RuneCount(descr) > 120 || base::RuneCount(name) > 64) __builtin_trap();
  return 0;
}
