// The WebRTC layer as the session sees it: one peer connection that answers
// a viewer's offer, trickles candidates and hands over data channels. The
// stack behind it stays inside rtc's own .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace quillowmar::rtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Candidate is one ICE candidate as the signalling carries it.
struct Candidate {
  std::string candidate;  // the candidate line
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
const char* PeerStateName(PeerState s);

// DataChannel is one channel announced by the remote peer. Callbacks run on
// the stack's own threads; they may be set at any time, and an open that
// happened before OnOpen was set is reported when it is set.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual bool IsOpen() const = 0;
  // Send queues one whole message (text or binary); text must not contain
  // a NUL byte. Fails when the channel is not open.
  virtual base::Status Send(bool text, std::string_view data) = 0;
  // BufferedAmount is the number of bytes queued and not yet sent.
  virtual uint64_t BufferedAmount() const = 0;
  virtual void Close() = 0;
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnMessage(std::function<void(bool text, std::string data)> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Callbacks; set them before SetRemoteOffer. A local candidate of nullopt
  // signals the end of gathering.
  virtual void OnLocalCandidate(std::function<void(std::optional<Candidate>)> fn) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;
  virtual void OnStateChange(std::function<void(PeerState)> fn) = 0;

  virtual base::Status SetRemoteOffer(const std::string& sdp) = 0;
  virtual base::Status AddCandidate(const Candidate& c) = 0;
  // CreateAnswer creates the answer, sets it as the local description and
  // returns its SDP; candidates are trickled afterwards. Gathering starts
  // with the local description, so the first local candidates may be
  // reported (on the stack's thread) before CreateAnswer has returned.
  virtual base::Result<std::string> CreateAnswer() = 0;
  // MarkFailed is the liveness rule's way out: the caller has decided that
  // the peer is gone (the stack reports a vanished peer late or not at all).
  // It reports kFailed to OnStateChange and closes every data channel
  // (IsOpen false, OnClose once). Later states other than kClosed are not
  // reported. The stack's own ICE or DTLS failure ends the same way.
  virtual void MarkFailed() {}
  // State is the last state reported.
  virtual PeerState State() const { return PeerState::kNew; }
  // Close ends the connection; no callback of it or of its channels starts
  // after Close returns. The stack is torn down in the background, so Close
  // never waits for a callback that is running on another thread.
  virtual void Close() = 0;
};

// IceURIs is the ICE server list in the stack's notation: the first STUN URL
// as "stun://host:port", each TURN URL as "turn(s)://user:password@host:port"
// with user and password percent-escaped. URLs of other schemes, further
// STUN URLs and TURN URLs without credentials are left out.
struct IceURIs {
  std::string stun;
  std::vector<std::string> turn;
};
IceURIs StackIceURIs(const std::vector<IceServer>& servers);

// RequirePlugins fails naming the first GStreamer plugin that is not installed.
base::Status RequirePlugins(const std::vector<std::string>& names);

// NewPeerConnection makes a peer connection using the given STUN/TURN servers.
// It fails when GStreamer or one of the plugins WebRTC needs is missing.
base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::vector<IceServer>& servers);

// WaitTeardown waits, at most `limit`, until the pipelines of closed
// connections have stopped. They stop on a thread of their own; a process
// that exits while one is stopping would tear the libraries' state down
// under it. True when nothing is left to stop.
bool WaitTeardown(std::chrono::milliseconds limit);

}  // namespace quillowmar::rtc
