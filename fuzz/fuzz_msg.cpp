// Session text messages come from the viewer: decoding must never crash, and
// a decoded record must survive encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar::protocol;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = DecodeMsg(in);
  if (!m) return 0;
  const std::string out = EncodeMsg(*m);
  auto again = DecodeMsg(out);
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
