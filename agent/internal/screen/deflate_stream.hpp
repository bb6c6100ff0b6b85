// DeflateStream is one zlib stream across the palette tiles of a session:
// each tile's bytes are compressed behind what went before (a line of text
// seen a moment ago costs a back-reference) and flushed to a byte boundary,
// so the viewer's one inflater can decode every tile as it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace quillowmar::screen {

class DeflateStream {
 public:
  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Restart begins a new stream under the next generation (1…255, then 1
  // again): the viewer starts a new inflater when the generation changes.
  base::Status Restart();
  // Generation of the stream; 0 before the first Restart.
  uint8_t Generation() const { return gen_; }
  // Append compresses raw into the stream and appends the output, flushed,
  // to out. After an error the stream is unusable until Restart.
  base::Status Append(std::string_view raw, std::string& out);
  // Bound is the most Append writes for n raw bytes.
  static size_t Bound(size_t n) { return n + n / 8 + 64; }

 private:
  struct state;
  std::unique_ptr<state> z_;
  uint8_t gen_ = 0;
  bool ok_ = false;
};

}  // namespace quillowmar::screen
