// An installer file comes from a download: any trailer must be refused with
// one of the two messages or read into a payload that obeys the rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/provision/provision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = provision::Parse(in);
  if (p) {
    if (p->Key.empty() || !p->Server.starts_with("https://") || p->Server.ends_with("/")) __builtin_trap();
  } else if (p.error().Message() != "keine Mandantenzuordnung im Installer" &&
             p.error().Message() != "ungültige Mandantenzuordnung im Installer") {
    __builtin_trap();
  }
  return 0;
}
