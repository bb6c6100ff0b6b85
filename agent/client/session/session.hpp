// One technician's remote-control session: its start and end, the WebRTC
// negotiation, and the dispatch of incoming messages. Its parts: the channel
// choice (channel.hpp), the input tracker (input_tracker.hpp), and the
// screen loop with its frame pacer (stream.cpp, frame_pacer.hpp).
//
// Threads: run's own task dispatches every incoming message, from the
// WebSocket (read on the session's reader task) and from the data channel
// (queued by the WebRTC stack's callback), so handlers run one at a time.
// The screen, clipboard and lock-screen loops and the per-request tasks
// ("rtc-offer", "ls", "fget", the close) belong to the session's task group;
// run returns only when all of them have ended.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/rtc/rtc.hpp"
#include "agent/client/session/channel.hpp"
#include "agent/client/session/env.hpp"
#include "agent/client/session/frame_pacer.hpp"
#include "agent/client/session/inbox.hpp"
#include "agent/client/session/task_queue.hpp"
#include "agent/client/session/input_tracker.hpp"
#include "agent/client/video/video_guard.hpp"
#include "agent/client/ws/websocket.hpp"
#include "agent/internal/files/receiver.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/task.hpp"
#include "internal/base/waker.hpp"
#include "internal/protocol/protocol.hpp"

namespace quillowmar::platform {
struct Image;
}

namespace quillowmar::client {

inline constexpr size_t kMaxPendingICE = 100;
// Clipboard text travels up to this many bytes, each way.
inline constexpr size_t kMaxClipboardText = 1048576;
// A "type" message types at most this many characters.
inline constexpr size_t kMaxTypedText = 4096;
// Messages from the data channel wait here for the session's own task.
inline constexpr size_t kInboxMessages = 4096;
inline constexpr size_t kInboxBytes = 16 << 20;

// File transfer (files.cpp).
// An upload is acknowledged each time this many more bytes are written.
inline constexpr int64_t kUploadAckStep = 262144;
// A download sends at most this far beyond the highest acknowledgement, and
// waits this long for the next one.
inline constexpr int64_t kDownloadWindow = 1048576;
inline constexpr base::Duration kDownloadAckWait = base::seconds(60);
inline constexpr size_t kDownloadAckQueue = 16;
// A listing holds at most this many entries.
inline constexpr size_t kMaxListEntries = 5000;
// Downloads and listings of one session: this many run at once, this many
// more wait for their turn, and any beyond are refused.
inline constexpr int kRunningDownloads = 4;
inline constexpr size_t kWaitingDownloads = 32;
inline constexpr int kRunningListings = 2;
inline constexpr size_t kWaitingListings = 8;
inline constexpr const char* kTooManyDownloads = "zu viele gleichzeitige Übertragungen";
inline constexpr const char* kTooManyListings = "zu viele gleichzeitige Anfragen";

// Recording consent: the refusal's text, and the time a question has when
// the agent gave the session no way to ask.
inline constexpr const char* kRecordingRefused = "Der Kunde hat der Aufzeichnung nicht zugestimmt.";
inline constexpr base::Duration kRecordingAskLimit = base::seconds(60);

// The peer-connection factory sessions use; tests replace it.
using PeerFactory =
    std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const std::vector<rtc::IceServer>&)>;
void SetPeerFactory(PeerFactory f);

class session : public std::enable_shared_from_this<session> {
 public:
  session(sessionEnv env, std::shared_ptr<ws::Conn> ws, protocol::Control req);
  ~session();

  // run runs the whole session and returns when it has ended and every task
  // it started has returned. loopsEnded, when given, is called as soon as
  // the session's loops have stopped, before the socket's closing handshake.
  void run(const base::Ctx& parent, std::function<void()> loopsEnded = nullptr);

  const std::string& id() const { return req.SessionID; }

 private:
  friend class sessionProbe;  // tests

  // Sending (the channel's choice, bounded by the session's context).
  base::Status send(bool text, std::string_view data);
  base::Status sendWS(bool text, std::string_view data);
  base::Status sendJSON(const protocol::Msg& m);
  base::Status sendJSONWS(const protocol::Msg& m);
  base::Status info(const std::string& text);
  // reply sends a message whose failure needs no action of the sender.
  void reply(const protocol::Msg& m);
  // notice is reply for an "info" with text.
  void notice(const std::string& text);
  // noteSend logs the first failed send of the session (not those after its
  // end) and returns st.
  base::Status noteSend(base::Status st);

  // run's first steps: the greeting, then the session's tasks.
  void greet();
  void startTasks();

  // Incoming messages and the WebRTC stack's events, on run's task.
  void readSocket();
  void queue(inbound v);
  void dispatchInbound(inbound& v);
  void handle(bool text, std::string_view data);

  // WebRTC.
  void onOffer(const protocol::Msg& m);
  void handleOffer(const std::string& sdp);
  void watchPeer(rtc::PeerConnection& conn, uint64_t gen);
  void sendAnswer(rtc::PeerConnection& conn);
  void addCandidate(const std::map<std::string, protocol::RawJson>& candidate);
  void onDataChannel(uint64_t peer, const std::shared_ptr<rtc::DataChannel>& ch);
  void onLocalCandidate(uint64_t peer, const rtc::Candidate& c);
  bool currentPeer(uint64_t peer);
  // dropPeer ends the peer connection of generation `peer` (0: whichever
  // there is) for real, so that the viewer sees its channel close and a new
  // offer starts afresh.
  void dropPeer(uint64_t peer);

  // The disconnect action of the user on the computer.
  void disconnect();

  // Handlers (the message table is in session_handle.cpp).
  void onKey(const protocol::Msg& m);
  void onMouseButton(const protocol::Msg& m);
  void onMouseMove(const protocol::Msg& m);
  void onWheel(const protocol::Msg& m);
  void onSecureAttention(const protocol::Msg& m);
  void onType(const protocol::Msg& m);
  void onPing(const protocol::Msg& m);
  void onCandidate(const protocol::Msg& m);
  void onBye(const protocol::Msg& m);
  void handleFrameAck(const protocol::Msg& m);
  // takeFrameAck handles an "fa" on the thread that read it (it only moves
  // the screen loop's pacing); false: data is no acknowledgement.
  bool takeFrameAck(bool text, std::string_view data);
  void handleQuality(const protocol::Msg& m);
  void handleCodec(const protocol::Msg& m);
  void handleDisplay(const protocol::Msg& m);
  void handleDecode(const protocol::Msg& m);
  void handleMonitor(const protocol::Msg& m);
  void handleClip(const protocol::Msg& m);
  void handleChunk(std::string_view data);
  void handleFileMessage(const protocol::Msg& m);
  void handleFileTask(const protocol::Msg& m);
  void handleRecording(const protocol::Msg& m);
  // askRecording asks the user, on a task of its own, whether the viewer may
  // record; one question per session is open at a time.
  void askRecording();

  // File transfer (files.cpp): uploads driven by the handlers, listings and
  // downloads on tasks of their own.
  void startUpload(const protocol::Msg& m);
  void endUpload(uint32_t id);
  void handleDownloadAck(const protocol::Msg& m);
  void cancelTransfer(uint32_t id);
  void handleDragRequest(const protocol::Msg& m);
  base::Result<std::vector<std::string>> exportFileDrag();
  void list(const std::string& path);
  void download(uint32_t id, const std::string& path);
  void fileError(uint32_t id, const std::string& text);

  // The screen loop and its helpers (stream.cpp).
  void captureLoop();
  void clipboardLoop();
  // pollClipboard offers a change of the computer's clipboard since last.
  void pollClipboard(uint32_t& last);
  void lockScreenLoop();
  // videoOK: an encoder can be made and the crash guard allows it.
  bool videoOK() const;
  base::Result<std::shared_ptr<const platform::Image>> capture(int index);
  // checkChannel applies the channel's liveness rule while frames wait.
  void checkChannel(base::MonoTime oldestSent);

  const sessionEnv env;
  const protocol::Control req;
  const videoGuard guard;
  mutable std::atomic<bool> guardScanned{false};  // the guard's folder was read for markers (videoOK)
  channel chan;
  inputTracker input;
  base::Ctx ctx;
  base::CancelFunc cancel;
  base::TaskGroup loops;  // screen, clipboard, lock screen
  base::TaskGroup tasks;  // the socket's reader, per-request tasks
  taskQueue downloadTasks{tasks, "fget", kRunningDownloads, kWaitingDownloads};
  taskQueue listTasks{tasks, "ls", kRunningListings, kWaitingListings};
  inboxQueue inbox{kInboxMessages, kInboxBytes};

  std::mutex pcMu;
  std::shared_ptr<rtc::PeerConnection> pc;  // under pcMu
  uint64_t pcGen = 0;                       // under pcMu: generation of pc (or of the offer being answered)
  bool negotiating = false;                 // under pcMu: an offer is being answered or pc is set
  std::vector<rtc::Candidate> pendingICE;   // under pcMu
  bool remoteSet = false;                   // under pcMu

  // Local candidates found before the answer went out wait for it: a viewer
  // cannot apply a candidate before it has the answer.
  std::mutex localMu;
  bool answerSent = false;
  std::vector<protocol::Msg> heldICE;

  std::mutex monMu;
  std::vector<protocol::Monitor> monitors;  // under monMu
  int64_t monitor = 0;                      // under monMu

  std::atomic<int32_t> quality{90};
  std::atomic<uint32_t> sentSeq{0};
  // The newest acknowledgement, under ackMu (a plain mutex: libstdc++'s
  // atomic shared_ptr is a lock bit that ThreadSanitizer cannot follow).
  mutable std::mutex ackMu;
  std::optional<struct frameAck> frameAck;
  std::optional<struct frameAck> lastAck() const {
    std::lock_guard lk(ackMu);
    return frameAck;
  }
  std::atomic<bool> reset{false};
  std::atomic<bool> recordAsking{false};
  std::atomic<bool> videoWanted{false};
  std::atomic<bool> showCursor{false};
  std::atomic<bool> showWall{false};
  std::atomic<uint32_t> decodes{0};  // kDecode… flags the viewer announced
  std::atomic<uint32_t> ignoreClip{0};
  base::Chan<std::string> clipWrites{1};  // the viewer's newest text, for the clipboard loop
  base::Waker streamWake;  // wakes an idle screen loop: a message was handled, the session ends

  files::Receiver recv;  // its own mutex
  std::mutex uploads;
  std::map<uint32_t, int64_t> acked;   // under uploads: bytes of each upload last acknowledged
  std::vector<std::string> clipBatch;  // under uploads: files of the current clipboard paste
  uint32_t clipID = 0;                 // under uploads: its number
  std::mutex dlMu;
  // Under dlMu: the acknowledgement queue of each running download.
  std::map<uint32_t, std::shared_ptr<base::Chan<int64_t>>> downloads;
  std::atomic<bool> inboxFullLogged{false};
  std::atomic<bool> sendFailLogged{false};
};

}  // namespace quillowmar::client
