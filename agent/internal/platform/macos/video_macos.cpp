// The Mac's side of video.hpp: this platform has no video encoder, so
// sessions offer and stream tiles only.
#include "agent/internal/platform/video.hpp"

#include <string_view>

#include "internal/base/error.hpp"

namespace quillowmar::platform {

namespace {
constexpr std::string_view kRestartText = "video encoder must be restarted";
}  // namespace

base::Error ErrVideoRestart() { return base::Error(std::string(kRestartText)); }

bool IsVideoRestart(const base::Error& err) { return err.Kind() == base::ErrorKind::kNone && err.Message() == kRestartText; }

bool VideoEncoderAvailable() { return false; }

base::Result<std::unique_ptr<VideoEncoder>> NewVideoEncoder(int, int, int, int64_t) {
  return base::Fail(base::ErrNotSupported());
}

}  // namespace quillowmar::platform
