// Control messages come from the server: decoding must never crash, and a
// decoded record must survive encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar::protocol;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = DecodeControl(in);
  if (!c) return 0;
  const std::string out = EncodeControl(*c);
  auto again = DecodeControl(out);
  if (!again || !(*again == *c)) __builtin_trap();
  return 0;
}
