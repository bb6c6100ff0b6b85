// File names come from the technician's viewer: SafeName must turn any
// bytes into one plain, valid file name and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/files/receiver.hpp"

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = files::SafeName(in);
  // Never empty, never a path, never longer than the limit plus the "_" of a
  // reserved name, always valid UTF-8 without control characters, never "."
  // or "..".
  if (name.empty() || name.size() > files::kMaxNameBytes + 1) __builtin_trap();
  if (name.find_first_of(std::string_view("/\\\0<>:\"|?*", 10)) != std::string::npos) __builtin_trap();
  if (name == "." || name == "..") __builtin_trap();
  if (!validUTF8(name)) __builtin_trap();
  for (size_t i = 0; i < name.size(); i++) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) __builtin_trap();
  }
  if (name.find("\xef\xbf\xbd") != std::string::npos) __builtin_trap();  // U+FFFD
  return 0;
}
