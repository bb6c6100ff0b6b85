// File lists on the clipboard come from any program on the display: the
// parsers must take any bytes without crashing, and every path they give is
// absolute, free of NUL bytes and survives a round trip through FileURI.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/platform/linux/file_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar::platform;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto parsed : {ParseURIList(in), ParseGnomeCopiedFiles(in)}) {
    if (!parsed) {
      if (parsed.error().Message().empty()) __builtin_trap();
      continue;
    }
    for (const std::string& p : *parsed) {
      if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) __builtin_trap();
      auto back = PathOfFileURI(FileURI(p));
      if (!back || *back != p) __builtin_trap();
    }
    auto again = ParseURIList(FormatURIList(*parsed));
    if (!again || *again != *parsed) __builtin_trap();
  }
  return 0;
}
