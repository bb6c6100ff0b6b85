// Binary session messages come from the viewer: a file chunk decodes to the
// bytes it was encoded from, anything else is refused without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar::protocol;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = DecodeChunk(in);
  if (!c) {
    if (size >= kChunkHeaderSize && data[0] == kFrameChunk) __builtin_trap();
    return 0;
  }
  if (c->Data.data() != in.data() + kChunkHeaderSize || EncodeChunk(c->ID, c->Data) != in) __builtin_trap();
  return 0;
}
