// Test rig for sessions: a fake WebRTC stack, and a session connected to a
// viewer socket over loopback with a fake desktop and interface.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "agent/client/session.hpp"
#include "internal/testsupport/fake_platform.hpp"
#include "internal/testsupport/ws_server.hpp"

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
  // Stores each payload with a prefix for its kind, so a test can check both in one comparison:
  // Send(true, "hi") is kept as "T:hi" and a binary "hi" as "B:hi". It succeeds even while the
  // channel is closed.
  base::Status Send(bool text, std::string_view data) override {
    std::lock_guard lk(mu_);
    sent_.push_back((text ? "T:" : "B:") + std::string(data));
    return base::Ok();
  }
  uint64_t BufferedAmount() const override { return buffered_; }
  // Both flags change before the callback runs, so a handler that asks IsOpen() already gets
  // false. The callback runs on the caller's thread, and is optional here, unlike in Open and
  // Receive.
  void Close() override {
    closed_ = true;
    open_ = false;
    if (onClose_) onClose_();
  }
  void OnOpen(std::function<void()> fn) override { onOpen_ = std::move(fn); }
  void OnMessage(std::function<void(bool, std::string)> fn) override { onMessage_ = std::move(fn); }
  void OnClose(std::function<void()> fn) override { onClose_ = std::move(fn); }

  // OnOpen must have been registered first, since calling an empty std::function throws.
  void Open() {
    open_ = true;
    onOpen_();
  }
  // Delivers on the calling thread, so the handler has finished when Receive returns.
  void Receive(bool text, std::string data) { onMessage_(text, std::move(data)); }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Set directly by a test to imitate a backlog; Send leaves it unchanged.
  std::atomic<uint64_t> buffered_{0};
  std::atomic<bool> closed_{false};

 private:
  std::string label_;
  std::atomic<bool> open_{false};
  // Guards sent_ only. The callbacks have no lock, so they must be registered before another
  // thread can trigger them.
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
  // The offer is recorded before it is judged, so a rejected "bad" still shows up in offers.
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
    // The handler runs inside this call, so a caller holding a non-recursive lock that the handler
    // also takes would deadlock.
    if (onCand) onCand(rtc::Candidate{"candidate:0 1 udp 9 10.0.0.9 9 typ host", "0", 0, std::nullopt});
    return std::string("v=0 answer");
  }
  void Close() override { closed = true; }

  std::mutex mu;
  std::vector<std::string> offers, added;
  std::atomic<bool> closed{false};
  // Public, so that a test can play the stack's events by calling them itself.
  std::function<void(std::optional<rtc::Candidate>)> onCand;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onDC;
  std::function<void(rtc::PeerState)> onState;
};

// Rig connects a session to a viewer socket over loopback.
struct Rig {
  // With shared given, the session joins an existing agent: mode and log are ignored, and that
  // agent keeps its own context and clock.
  explicit Rig(std::string mode = "quicksupport", std::shared_ptr<agent> shared = nullptr,
               std::shared_ptr<base::Clock> clock = std::make_shared<base::ManualClock>(), base::LoggerPtr log = nullptr)
      : clock(clock) {
    if (shared) {
      a = shared;
      // Replaces the fakes made by the member initializers, so the test scripts the objects the
      // shared agent really uses. The result is null if the agent holds another kind of desktop.
      desk = std::dynamic_pointer_cast<FakeDesktop>(a->opts.Desktop);
      ui = std::dynamic_pointer_cast<FakeUI>(a->opts.UI);
    } else {
      Options o;
      o.Mode = std::move(mode);
      o.Version = "1.0.36";
      o.Hostname = "mac-1";
      o.Desktop = desk;
      o.UI = ui;
      o.Logger = log;
      a = std::make_shared<agent>(o);
      a->agentCtx = base::Background(clock);
      protocol::Monitor m0;
      m0.Width = 1440;
      m0.Height = 900;
      m0.Primary = true;
      m0.Name = "Bildschirm 1";
      desk->SetMonitors({m0});
    }
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    // Dialing needs its own thread because the handshake completes only with both ends taking
    // part. The join below also makes agentSide visible to this thread.
    std::thread dialer([&] {
      auto c = ws::Dial(ctx, server.WsURL("/ws/agent/session?sid=s1"), {});
      ASSERT_TRUE(c.has_value());
      agentSide = ConnPtr(std::move(*c));
    });
    auto got = server.Accept(ctx);
    dialer.join();
    stop();
    EXPECT_TRUE(got.has_value());
    viewer = std::move(got->first);
    protocol::Control req;
    req.Type = "session";
    // The counter is shared by all rigs in the process, so two sessions on one agent get different
    // IDs, such as "s1" and "s2".
    req.SessionID = "s" + std::to_string(++counter);
    req.Technician = "Tina";
    agentSide->SetReadLimit(kReadLimit);  // as admission does
    s = std::make_shared<session>(a, agentSide, req);
    runner = std::thread([this] { s->run(a->agentCtx); });
    // Takes the session's first message off the socket, so a test's own Read starts with the one
    // after it.
    hello = Read();
  }
  // Closing the socket comes first because it ends the session's connection and lets run return;
  // joining first could wait forever.
  ~Rig() {
    if (viewer) viewer->CloseNow();
    if (runner.joinable()) runner.join();
  }

  // A failure comes back as text, so it appears in the test's comparison instead of stopping the
  // test.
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
  // Sync sends a message that the session ignores and waits for the answer
  // to an unsupported "cad" so that everything sent before has been handled.
  void Sync() {
    // The failure is set up before the request goes out. Sync reads exactly one message, so
    // earlier answers must have been read already or the comparison meets one of those.
    desk->Fail(DesktopOp::kSecureAttention, base::ErrNotSupported(), 1);
    Send(R"({"t":"cad"})");
    EXPECT_EQ(Read(), R"({"t":"info","text":"Strg+Alt+Entf ist nur im Host-Modus verfügbar."})");
  }

  static inline int counter = 0;
  // A manual clock (the default) keeps the screen loop asleep unless a test
  // moves it.
  std::shared_ptr<base::Clock> clock;
  testsupport::WsTestServer server;
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  std::shared_ptr<agent> a;
  ConnPtr agentSide;
  std::unique_ptr<ws::Conn> viewer;
  std::shared_ptr<session> s;
  std::thread runner;
  std::string hello;
};

}  // namespace quillowmar::client
