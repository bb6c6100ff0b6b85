// The server's answers to the registration, enrollment, link and host
// access calls: every record decodes or fails with an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/client/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quillowmar::client::DecodeAnswerForFuzzing(in);
  (void)quillowmar::client::hostPortalOrigin(in);
  return 0;
}
