// Encoder output is scanned for its NAL unit types and cut into fragments:
// the scan agrees with a plain search for each start code, and the
// fragments join to the output again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/client/video/video.hpp"
#include "internal/protocol/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto s = client::scanNALs(in);
  bool idr = false, sps = false;
  for (size_t i = 0; i + 3 < size; i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      idr |= (data[i + 3] & 0x1f) == 5;
      sps |= (data[i + 3] & 0x1f) == 7;
    }
  }
  if (s.idr != idr || s.sps != sps) __builtin_trap();
  const bool key = size > 0 && (data[0] & 1);
  auto frags = client::videoFragments(7, client::videoFrame{in, key});
  std::string joined;
  for (size_t i = 0; i < frags.size(); i++) {
    const auto& f = frags[i];
    if (f.size() > protocol::kMaxFrameSize || f.size() < protocol::kVideoHeaderSize) __builtin_trap();
    const uint8_t want = (key ? protocol::kVideoFlagKey : 0) | (i + 1 == frags.size() ? protocol::kVideoFlagLast : 0);
    if (uint8_t(f[0]) != protocol::kFrameVideo || uint8_t(f[1]) != want) __builtin_trap();
    joined.append(f, protocol::kVideoHeaderSize);
  }
  if (joined != in) __builtin_trap();
  return 0;
}
