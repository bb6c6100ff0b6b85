// SMB replies come from any host on the scanned network: the NTLM CHALLENGE
// parser and the UTF-16 decoder take any bytes without reading outside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/smb.hpp"
#include "internal/base/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = netscan::parseNTLMChallenge(in);
  if (r.found != !r.id.Computer.empty()) __builtin_trap();
  if (!base::ValidUTF8(r.id.Computer) || !base::ValidUTF8(r.id.Domain)) __builtin_trap();
  if (!base::ValidUTF8(netscan::utf16le(in))) __builtin_trap();
  auto n = netscan::smbFrameLength(in);
  if (n && (*n < 64 || *n > 65536)) __builtin_trap();
  return 0;
}
