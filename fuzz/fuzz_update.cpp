// update-status.json is written by another program: decoding and the display
// lines must cope with anything in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/format.hpp"
#include "internal/update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto st = update::DecodeStatus(in)) {
    auto [first, second] = st->Lines(update::FixedZone(0));
    for (char c : first + second) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
    if (!base::ValidUTF8(first) || !base::ValidUTF8(second)) __builtin_trap();
  }
  (void)update::clean(in, 32);
  return 0;
}
