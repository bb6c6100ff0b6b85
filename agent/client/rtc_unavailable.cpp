// Used when the build has no WebRTC stack: every offer is answered with an
// error, and sessions stay on the WebSocket.
#include "agent/client/rtc/rtc.hpp"

namespace quillowmar::rtc {

base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::vector<IceServer>&) {
  return base::Fail(base::ErrNotSupported());
}

bool WaitTeardown(std::chrono::milliseconds) { return true; }

}  // namespace quillowmar::rtc
