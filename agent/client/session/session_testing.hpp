// Test rig for sessions: a fake WebRTC stack, and a session connected to a
// viewer socket over loopback with a fake desktop and interface.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/client/session/session.hpp"
#include "agent/internal/platform/fake_platform.hpp"
#include "agent/client/ws/test_server.hpp"
#include "internal/testsupport/eventually.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::client {

using namespace std::chrono_literals;
using protocol::Msg;
using testsupport::DesktopOp;
using testsupport::FakeDesktop;
using testsupport::FakeUI;

// fakeChannel and fakePeer play the WebRTC stack.
class fakeChannel : public rtc::DataChannel {
 public:
  explicit fakeChannel(std::string label) : label_(std::move(label)) {}
  std::string Label() const override { return label_; }
  bool IsOpen() const override { return open_; }
  base::Status Send(bool text, std::string_view data) override {
    // Like the real stack, a message beyond the negotiated maximum is refused.
    if (data.size() > kMaxChannelMessage) return base::Fail(base::Error("Requested to send a string that is too large"));
    std::lock_guard lk(mu_);
    sent_.push_back((text ? "T:" : "B:") + std::string(data));
    return base::Ok();
  }
  uint64_t BufferedAmount() const override { return buffered_; }
  void Close() override {
    closed_ = true;
    open_ = false;
    if (onClose_) onClose_();
  }
  void OnOpen(std::function<void()> fn) override { onOpen_ = std::move(fn); }
  void OnMessage(std::function<void(bool, std::string)> fn) override { onMessage_ = std::move(fn); }
  void OnClose(std::function<void()> fn) override { onClose_ = std::move(fn); }

  void Open() {
    open_ = true;
    onOpen_();
  }
  void Receive(bool text, std::string data) { onMessage_(text, std::move(data)); }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::atomic<uint64_t> buffered_{0};
  std::atomic<bool> closed_{false};

 private:
  std::string label_;
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::function<void()> onOpen_, onClose_;
  std::function<void(bool, std::string)> onMessage_;
};

class fakePeer : public rtc::PeerConnection {
 public:
  void OnLocalCandidate(std::function<void(std::optional<rtc::Candidate>)> fn) override { onCand = std::move(fn); }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) override { onDC = std::move(fn); }
  void OnStateChange(std::function<void(rtc::PeerState)> fn) override { onState = std::move(fn); }
  base::Status SetRemoteOffer(const std::string& sdp) override {
    std::lock_guard lk(mu);
    offers.push_back(sdp);
    if (sdp == "bad") return base::Fail(base::Error("malformed SDP"));
    return base::Ok();
  }
  base::Status AddCandidate(const rtc::Candidate& c) override {
    std::lock_guard lk(mu);
    added.push_back(c.candidate);
    return base::Ok();
  }
  // Like the real stack, a candidate may be found before the answer returns.
  base::Result<std::string> CreateAnswer() override {
    if (onCand) onCand(rtc::Candidate{"candidate:0 1 udp 9 10.0.0.9 9 typ host", "0", 0, std::nullopt});
    return std::string("v=0 answer");
  }
  void Close() override { closed = true; }

  std::mutex mu;
  std::vector<std::string> offers, added;
  std::atomic<bool> closed{false};
  std::function<void(std::optional<rtc::Candidate>)> onCand;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onDC;
  std::function<void(rtc::PeerState)> onState;
};

// sessionProbe reaches into a session for tests.
class sessionProbe {
 public:
  static std::atomic<bool>& reset(session& s) { return s.reset; }
  static base::Status info(session& s, const std::string& text) { return s.info(text); }
  static base::Status send(session& s, bool text, std::string_view data) { return s.send(text, data); }
  static std::optional<frameAck> ack(session& s) { return s.lastAck(); }
  static bool takeFrameAck(session& s, bool text, std::string_view data) { return s.takeFrameAck(text, data); }
  static uint32_t ignoreClip(session& s) { return s.ignoreClip.load(); }
  struct state {
    std::atomic<bool>& reset;
    std::atomic<int32_t>& quality;
    std::atomic<bool>& videoWanted;
    std::atomic<bool>& showCursor;
    std::atomic<bool>& showWall;
    int64_t& monitor;
  };
  static state of(session& s) { return {s.reset, s.quality, s.videoWanted, s.showCursor, s.showWall, s.monitor}; }
};

using testsupport::eventually;  // polls for up to 10 s

// Rig connects a session to a viewer socket over loopback.
struct Rig {
  // A rig made with another shares its agent: the desktop, the interface
  // and the state all sessions of one agent share.
  explicit Rig(std::string mode = "quicksupport", const Rig* sibling = nullptr,
               std::shared_ptr<base::Clock> clock = std::make_shared<base::ManualClock>(), base::LoggerPtr log = nullptr,
               std::function<void()> loopsEnded = nullptr, int64_t maxFile = 0,
               std::function<void(sessionEnv&)> adjust = nullptr)
      : clock(clock) {
    if (sibling) {
      env = sibling->env;
      desk = sibling->desk;
      ui = sibling->ui;
    } else {
      env.mode = std::move(mode);
      env.version = "1.0.36";
      env.hostname = "mac-1";
      env.desktop = desk;
      env.ui = ui;
      env.log = log;
      env.clock = clock;
      env.shared = std::make_shared<sessionShared>();
      env.tempDir = tmp.path();
      env.videoEncoders = videoEncoders;
      protocol::Monitor m0;
      m0.Width = 1440;
      m0.Height = 900;
      m0.Primary = true;
      m0.Name = "Bildschirm 1";
      desk->SetMonitors({m0});
    }
    if (adjust) adjust(env);
    parent = base::Background(clock);
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    std::thread dialer([&] {
      auto c = ws::Dial(ctx, server.WsURL("/ws/agent/session?sid=s1"), {});
      ASSERT_TRUE(c.has_value());
      agentSide = std::shared_ptr<ws::Conn>(std::move(*c));
    });
    auto got = server.Accept(ctx);
    dialer.join();
    stop();
    EXPECT_TRUE(got.has_value());
    viewer = std::move(got->first);
    protocol::Control req;
    req.Type = "session";
    req.SessionID = "s" + std::to_string(++counter);
    req.Technician = technician;
    req.MaxFile = maxFile;
    agentSide->SetReadLimit(4 << 20);  // as admission does
    s = std::make_shared<session>(env, agentSide, req);
    runner = std::thread([this, loopsEnded] {
      s->run(parent, loopsEnded);
      returned = true;
    });
    hello = Read();
  }
  ~Rig() {
    if (viewer) viewer->CloseNow();
    if (runner.joinable()) runner.join();
  }

  std::string Read() {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto m = viewer->Read(ctx);
    stop();
    if (!m) return "error: " + m.error().Message();
    return m->data;
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(viewer->Write(base::Background(), ws::MessageType::kText, text).has_value());
  }
  // Sync sends an unsupported "cad" and waits for its answer, so that
  // everything sent or queued before has been handled.
  void Sync() {
    desk->Fail(DesktopOp::kSecureAttention, base::ErrNotSupported(), 1);
    Send(R"({"t":"cad"})");
    EXPECT_EQ(Read(), R"({"t":"info","text":"Strg+Alt+Entf ist nur im Host-Modus verfügbar."})");
  }
  std::shared_ptr<base::ManualClock> manual() { return std::dynamic_pointer_cast<base::ManualClock>(clock); }

  static inline int counter = 0;
  // The technician's name in the next rig's session request.
  static inline std::string technician = "Tina";
  // The video encoders of the next rig's sessions (none: the platform's).
  static inline platform::VideoEncoderFactory videoEncoders;
  testsupport::TempDir tmp;  // the video crash guard's folder
  // A manual clock (the default) keeps the screen loop asleep unless a test
  // moves it.
  std::shared_ptr<base::Clock> clock;
  base::Ctx parent;
  testsupport::WsTestServer server;
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  sessionEnv env;
  std::shared_ptr<ws::Conn> agentSide;
  std::unique_ptr<ws::Conn> viewer;
  std::shared_ptr<session> s;
  std::thread runner;
  std::atomic<bool> returned{false};
  std::string hello;
};

}  // namespace quillowmar::client
