// The platform's video encoder: NV12 frames in, H.264 Annex-B out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::platform {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Close releases the encoder; nothing else may be called after it.
  virtual base::Status Close() = 0;
  // Encode encodes one NV12 frame of the encoder's size (a luma plane, then
  // Cb and Cr interleaved). The result is an Annex-B byte stream, possibly
  // empty. at is the time since the encoder was made.
  virtual base::Result<std::string> Encode(std::span<const uint8_t> nv12, bool forceKey, base::Duration at) = 0;
  // Header is the parameter sets (SPS and PPS) in Annex-B form, possibly
  // empty.
  virtual std::string Header() = 0;
  virtual base::Status SetBitrate(int64_t bitsPerSecond) = 0;
};

// VideoEncoderAvailable reports whether this machine can make an encoder.
bool VideoEncoderAvailable();
// NewVideoEncoder makes an encoder for frames of width × height (even).
base::Result<std::unique_ptr<VideoEncoder>> NewVideoEncoder(int width, int height, int fps, int64_t bitsPerSecond);

// VideoEncoderFactory makes encoders as NewVideoEncoder does; tests put
// their own in its place.
using VideoEncoderFactory = std::function<base::Result<std::unique_ptr<VideoEncoder>>(int width, int height, int fps,
                                                                                      int64_t bitsPerSecond)>;

// ErrVideoRestart is what Encode returns when the encoder has to be made
// afresh: "video encoder must be restarted".
base::Error ErrVideoRestart();
bool IsVideoRestart(const base::Error& err);

}  // namespace quillowmar::platform
