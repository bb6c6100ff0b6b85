// File names in the temporary folder are read as crash markers: a name is
// a marker exactly when it is the prefix, the version, "-", anything, and
// digits before ".run", and then its process id is those digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/client/video/video_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string name(reinterpret_cast<const char*>(data), size);
  auto pid = client::markerPID(name, "1.0.36");
  if (!pid) return 0;
  const std::string prefix = "quillowmar-h264-1.0.36-";
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 5 || name.substr(name.size() - 4) != ".run") {
    __builtin_trap();
  }
  const std::string stem = name.substr(0, name.size() - 4);
  if (std::to_string(*pid).size() > stem.size() - stem.rfind('-') - 1 || *pid < 0) __builtin_trap();
  return 0;
}
