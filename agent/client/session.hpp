// One technician's remote-control session: its start and end, the WebRTC
// negotiation, the choice of channel for each message, and the dispatch of
// incoming messages with the technician's keyboard and mouse.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/agent.hpp"
#include "agent/client/rtc/rtc.hpp"
#include "agent/internal/input/input.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {
struct Image;
}

namespace quillowmar::client {

inline constexpr uint64_t kMaxBufferedAmount = 262144;
inline constexpr base::Duration kBufferPoll = base::milliseconds(10);
inline constexpr size_t kMaxPendingICE = 100;
inline constexpr size_t kMaxMsgType = 12;

// frameAck is the newest acknowledgement of the viewer.
struct frameAck {
  uint32_t seq = 0;
  base::MonoTime at{};
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(std::shared_ptr<agent> a, ConnPtr ws, protocol::Control req);

  // run runs the whole session and returns when it has ended.
  void run(const base::Ctx& parent);

  base::Status send(bool text, std::string_view data);
  base::Status sendWS(bool text, std::string_view data);
  base::Status sendJSON(const protocol::Msg& m);
  base::Status sendJSONWS(const protocol::Msg& m);
  base::Status info(const std::string& text);

  void handleOffer(const std::string& sdp);
  void addCandidate(const std::map<std::string, protocol::RawJson>& candidate);
  void handle(bool text, std::string_view data);

  // Input with the agent-wide counts (inputMu).
  void key(input::Scan scan, bool down);
  void setKey(input::Scan scan, bool down);
  void mouseButton(int button, bool down);
  void setMouseButton(int button, bool down);
  void releaseInput();

  // The disconnect action of the user on the computer.
  void disconnect();

  std::shared_ptr<agent> a;
  ConnPtr ws;
  const protocol::Control req;
  base::Ctx ctx;
  base::CancelFunc cancel;
  std::atomic<std::shared_ptr<rtc::DataChannel>> dc;

  std::mutex pcMu;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<rtc::Candidate> pendingICE;
  bool remoteSet = false;

  // Local candidates found before the answer went out wait for it: a viewer
  // cannot apply a candidate before it has the answer.
  std::mutex localMu;
  bool answerSent = false;
  std::vector<protocol::Msg> heldICE;
  // Last message that arrived on the data channel (liveness of the channel).
  std::atomic<base::MonoTime> channelHeard{};

  std::mutex monMu;
  std::vector<protocol::Monitor> monitors;
  int64_t monitor = 0;

  std::atomic<int32_t> quality{90};
  std::atomic<uint32_t> sentSeq{0};
  std::atomic<std::shared_ptr<const struct frameAck>> frameAck;
  std::atomic<bool> reset{false};
  std::atomic<bool> recordAsking{false};
  std::atomic<bool> videoWanted{false};
  std::atomic<bool> showCursor{false};
  std::atomic<bool> showWall{false};
  std::atomic<uint32_t> ignoreClip{0};

  // Under the agent's inputMu.
  std::set<input::Scan> keys;
  std::array<bool, 3> buttons{};

 private:
  void dispatch(const protocol::Msg& m);
  void onDataChannel(const std::shared_ptr<rtc::DataChannel>& ch);
  void clearChannel(const rtc::DataChannel* ch);

  // Parts of the session that later work fills in.
  void captureLoop();
  void clipboardLoop();
  void lockScreenLoop();
  void handleFrameAck(const protocol::Msg& m);
  void handleQuality(const protocol::Msg& m);
  void handleCodec(const protocol::Msg& m);
  void handleDisplay(const protocol::Msg& m);
  void handleMonitor(const protocol::Msg& m);
  void handleClip(const protocol::Msg& m);
  void handleChunk(std::string_view data);
  void handleFileMessage(const protocol::Msg& m);
  void handleFileTask(const protocol::Msg& m);
  void handleRecording(const protocol::Msg& m);
  bool videoOK() const { return false; }
  base::Result<std::shared_ptr<const platform::Image>> capture(int index);
  void checkChannel(base::MonoTime now, base::MonoTime oldestSent);
  base::Status encodeVideo(const platform::Image& pic, int64_t bitsPerSecond, std::string* frame);
};

// The peer-connection factory sessions use; tests replace it.
using PeerFactory = std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const std::vector<rtc::IceServer>&)>;
void SetPeerFactory(PeerFactory f);

}  // namespace quillowmar::client
