/*
 * Runs sessions against a viewer socket on loopback, with a fake desktop, user interface and
 * WebRTC stack, and checks what the viewer receives and what the desktop logs. A Rig starts the
 * session on its own thread and takes the hello, so a test's first read is the message after it.
 * Tests then send JSON as the viewer would and call Sync before looking at the results, because
 * the session handles messages on another thread. Several rigs can share one agent, and with it
 * the desktop and the counts of held keys. The peer factory is global: tests that replace it do so
 * before the offer and put the real one back at the end.
 */
#include "agent/client/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testsupport/fake_platform.hpp"
#include "internal/testsupport/ws_server.hpp"

namespace quillowmar::client {
namespace {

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
    // The session may send from another thread while the test reads the list, so both sides lock.
    // The prefix keeps text and binary apart: "T:" or "B:" before the data.
    std::lock_guard lk(mu_);
    sent_.push_back((text ? "T:" : "B:") + std::string(data));
    return base::Ok();
  }
  uint64_t BufferedAmount() const override { return buffered_; }
  void Close() override {
    closed_ = true;
    // open_ is cleared before the handler runs, so a handler that asks IsOpen already sees a
    // closed channel. The handler runs on the caller's thread, before Close returns.
    open_ = false;
    if (onClose_) onClose_();
  }
  void OnOpen(std::function<void()> fn) override { onOpen_ = std::move(fn); }
  void OnMessage(std::function<void(bool, std::string)> fn) override { onMessage_ = std::move(fn); }
  void OnClose(std::function<void()> fn) override { onClose_ = std::move(fn); }

  // The open handler must be set by now, since an empty std::function throws when called. A test
  // therefore hands the channel to the peer's onDC first.
  void Open() {
    open_ = true;
    onOpen_();
  }
  void Receive(bool text, std::string data) { onMessage_(text, std::move(data)); }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Atomic and public because a test changes it while a sender on another thread is checking it.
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

// The handlers the session registers are public, so a test can play the network's part by calling
// them directly.
class fakePeer : public rtc::PeerConnection {
 public:
  void OnLocalCandidate(std::function<void(std::optional<rtc::Candidate>)> fn) override { onCand = std::move(fn); }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) override { onDC = std::move(fn); }
  void OnStateChange(std::function<void(rtc::PeerState)> fn) override { onState = std::move(fn); }
  base::Status SetRemoteOffer(const std::string& sdp) override {
    std::lock_guard lk(mu);
    offers.push_back(sdp);
    // The offer is recorded before it is refused, so a test can see that it arrived. The text
    // "bad" is the one that fails.
    if (sdp == "bad") return base::Fail(base::Error("malformed SDP"));
    return base::Ok();
  }
  base::Status AddCandidate(const rtc::Candidate& c) override {
    std::lock_guard lk(mu);
    added.push_back(c.candidate);
    return base::Ok();
  }
  base::Result<std::string> CreateAnswer() override { return std::string("v=0 answer"); }
  void Close() override { closed = true; }

  std::mutex mu;
  std::vector<std::string> offers, added;
  std::atomic<bool> closed{false};
  std::function<void(std::optional<rtc::Candidate>)> onCand;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onDC;
  std::function<void(rtc::PeerState)> onState;
};

// Rig connects a session to a viewer socket over loopback.
struct Rig {
  explicit Rig(std::string mode = "quicksupport", std::shared_ptr<agent> shared = nullptr) {
    if (shared) {
      // The shared agent's desktop and interface replace the rig's own fakes, so the input of both
      // sessions ends up in one log. mode has no effect in this case.
      a = shared;
      desk = std::dynamic_pointer_cast<FakeDesktop>(a->opts.Desktop);
      ui = std::dynamic_pointer_cast<FakeUI>(a->opts.UI);
    } else {
      Options o;
      o.Mode = std::move(mode);
      o.Version = "1.0.36";
      o.Hostname = "mac-1";
      o.Desktop = desk;
      o.UI = ui;
      a = std::make_shared<agent>(o);
      a->agentCtx = base::Background();
      protocol::Monitor m0;
      m0.Width = 1440;
      m0.Height = 900;
      m0.Primary = true;
      m0.Name = "Bildschirm 1";
      desk->SetMonitors({m0});
    }
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    // Dial waits for the server's side of the handshake, so it runs on its own thread while this
    // one accepts. One ten-second limit covers both.
    std::thread dialer([&] {
      auto c = ws::Dial(ctx, server.WsURL("/ws/agent/session?sid=s1"), {});
      ASSERT_TRUE(c.has_value());
      agentSide = ConnPtr(std::move(*c));
    });
    auto got = server.Accept(ctx);
    // The join also makes agentSide, written by the dialer, visible to this thread before it is
    // used below.
    dialer.join();
    stop();
    EXPECT_TRUE(got.has_value());
    viewer = std::move(got->first);
    protocol::Control req;
    req.Type = "session";
    // Each rig takes the next number, so two sessions on one agent have different ids.
    req.SessionID = "s" + std::to_string(++counter);
    req.Technician = "Tina";
    agentSide->SetReadLimit(kReadLimit);  // as admission does
    s = std::make_shared<session>(a, agentSide, req);
    runner = std::thread([this] { s->run(a->agentCtx); });
    // The constructor returns only after the session's first message has come or the read has
    // failed.
    hello = Read();
  }
  ~Rig() {
    // Closing the viewer's socket ends the session's read, so that run returns and the join can
    // finish. A thread still joinable when destroyed would terminate the program; tests that have
    // already joined it are skipped by joinable.
    if (viewer) viewer->CloseNow();
    if (runner.joinable()) runner.join();
  }

  std::string Read() {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto m = viewer->Read(ctx);
    stop();
    // A failure comes back as text, so a comparison in a test fails and prints the reason, and a
    // test can look for the close status in it.
    if (!m) return "error: " + m.error().Message();
    return m->data;
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(viewer->Write(base::Background(), ws::MessageType::kText, text).has_value());
  }
  // Sync sends a message that the session ignores and waits for the answer
  // to an unsupported "cad" so that everything sent before has been handled.
  void Sync() {
    // The failure is set for one call, so later "cad" messages are not affected.
    desk->Fail(DesktopOp::kSecureAttention, base::ErrNotSupported(), 1);
    Send(R"({"t":"cad"})");
    // Sync reads exactly one message. If something sent earlier had an unexpected reply, that
    // reply would be read here and the comparison would fail, so Sync also proves that nothing
    // else came.
    EXPECT_EQ(Read(), R"({"t":"info","text":"Strg+Alt+Entf ist nur im Host-Modus verfügbar."})");
  }

  static inline int counter = 0;
  // Declared before the sockets and therefore destroyed after them.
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

TEST(Session, HelloDescribesTheComputer) {
  Rig r;
  EXPECT_EQ(r.hello,
            R"({"t":"hello","monitors":[{"i":0,"x":0,"y":0,"w":1440,"h":900,"primary":true,"name":"Bildschirm 1"}],)"
            R"("hostname":"mac-1","user":"tester","mode":"quicksupport","version":"1.0.36",)"
            R"("caps":{"cad":false,"clipboard":true,"dragExport":false,"files":true,"h264":false,"record":true,"webrtc":true}})");
  ASSERT_EQ(r.ui->Sessions().size(), 1u);
}

TEST(Session, ViewerByeEndsWithoutReplyAndClosesNormally) {
  Rig r;
  auto sid = r.s->req.SessionID;
  r.desk->SetMonitors({});
  r.Send(R"({"t":"k","code":"ControlLeft","d":true})");
  r.Send(R"({"t":"mb","b":0,"d":true})");
  r.Send(R"({"t":"bye"})");
  auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
  auto m = r.viewer->Read(ctx);
  stop();
  // The read must fail here: a reply to "bye" would arrive as a message before the close.
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(ws::CloseStatus(m.error()), 1000) << m.error().Message();
  EXPECT_NE(m.error().Message().find("session ended"), std::string::npos);
  // The viewer can see the close before the session's thread has finished, so the log and the
  // events are read only after the join.
  r.runner.join();
  // Held keys and buttons are released at the end.
  auto log = r.desk->Log();
  // Keys are released before buttons, the order in releaseInput.
  std::vector<std::string> want = {"key 29 ext=0 down=1", "button 0 down=1", "key 29 ext=0 down=0", "button 0 down=0"};
  EXPECT_EQ(log, want);
  auto events = r.ui->SessionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].started);
  EXPECT_EQ(events[1].id, sid);
}

TEST(Session, OversizedMessageEndsTheSessionCleanly) {
  Rig r;
  // The text alone is kReadLimit bytes; with the JSON around it the message exceeds the limit set
  // on the agent's socket.
  std::string big = R"({"t":"clip","text":")" + std::string(kReadLimit, 'x') + "\"}";
  (void)r.viewer->Write(base::Background(), ws::MessageType::kText, big);
  // This returns only if the session ends by itself, as the viewer has not closed its side.
  r.runner.join();
  auto events = r.ui->SessionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].started);
}

TEST(Session, ViewerThatNeverReadsCannotHoldTheSession) {
  Rig r;
  std::atomic<bool> stuck{false};
  std::thread flood([&] {
    // Megabyte messages fill the socket buffers quickly. stuck turns true after the first
    // successful send, so it shows that the flood has started, and the pause below gives it time
    // to block.
    std::string chunk(1 << 20, 'z');
    while (r.s->info(chunk).has_value()) stuck = true;
  });
  while (!stuck) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // let the socket buffers fill
  // Disconnecting must work although another thread is held in a send.
  ASSERT_TRUE(r.ui->Disconnect(r.s->req.SessionID));
  flood.join();  // the blocked send gives up when the session ends
  r.runner.join();
  EXPECT_EQ(r.ui->Sessions().size(), 0u);
}

TEST(Session, UserDisconnectSendsByeFirst) {
  Rig r;
  ASSERT_TRUE(r.ui->Disconnect(r.s->req.SessionID));
  EXPECT_EQ(r.Read(), R"({"t":"bye","text":"Vom Kunden getrennt"})");
  auto after = r.Read();
  EXPECT_NE(after.find("close status 1000"), std::string::npos) << after;
}

TEST(Session, InputMessagesReachTheDesktop) {
  Rig r;
  const char* msgs[] = {
      R"({"t":"mm","x":1.0,"y":0.5})",       R"({"t":"mm","x":-3,"y":2})",
      R"({"t":"wh","dx":-10,"dy":5000})",   R"({"t":"mb","b":3,"d":true})",
      R"({"t":"mb","b":-1,"d":true})",      R"({"t":"mb","b":2,"d":true})",
      R"({"t":"mb","b":2,"d":true})",       R"({"t":"mb","b":2})",
      R"({"t":"k","code":"NoSuchKey","d":true})", R"({"t":"k","d":true})",
      R"({"t":"k","code":"ArrowLeft","d":true})", R"({"t":"k","code":"ArrowLeft"})",
      R"({"t":"thisisthirteen","x":0.5})",  R"({"t":"","x":0.5})",
      R"(not json)",                         R"({"t":"mm","x":"left"})",
  };
  for (auto* m : msgs) r.Send(m);
  // A binary message whose first byte is not 3 is ignored and must leave no trace in the log.
  ASSERT_TRUE(r.viewer->Write(base::Background(), ws::MessageType::kBinary, std::string("\x01\x02", 2)).has_value());
  r.Sync();
  // On 1440×900, x 1.0 becomes 1439, the last column, and y 0.5 becomes 450; x -3 and y 2 are
  // limited to 0 and 899. The wheel's 5000 is cut to 1200. Buttons 3 and -1 are refused, the
  // second press of button 2 is dropped as a repeat, and a message without "d" is a release.
  std::vector<std::string> want = {"move 0 1439 450", "move 0 0 899",         "wheel -10 1200",
                                   "button 2 down=1", "button 2 down=0",      "key 75 ext=1 down=1",
                                   "key 75 ext=1 down=0", "sas"};
  auto log = r.desk->Log();
  // The failed "cad" of Sync is logged as an attempt or not at all.
  if (!log.empty() && log.back() != "sas") want.pop_back();
  EXPECT_EQ(log, want);
}

TEST(Session, KeysAndButtonsAreCountedAcrossSessions) {
  Rig r1;
  Rig r2("quicksupport", r1.a);
  for (int i = 0; i < 10; ++i) r1.Send(R"({"t":"k","code":"KeyA","d":true})");
  r1.Send(R"({"t":"k","code":"ShiftLeft","d":true})");
  r1.Send(R"({"t":"mb","b":0,"d":true})");
  // The two sessions read separate sockets with no order between them. Sync after each part makes
  // sure r1's presses are counted before r2's arrive.
  r1.Sync();
  r2.Send(R"({"t":"k","code":"ShiftLeft","d":true})");
  r2.Send(R"({"t":"mb","b":0,"d":true})");
  r2.Sync();
  r1.Send(R"({"t":"k","code":"ShiftLeft"})");
  r1.Send(R"({"t":"k","code":"KeyA"})");
  r1.Sync();
  r1.Send(R"({"t":"bye"})");
  r1.Read();  // answers the close
  r1.runner.join();  // r1 ends holding button 0, which r2 still holds
  r2.Send(R"({"t":"k","code":"ShiftLeft"})");
  r2.Sync();
  r2.Send(R"({"t":"bye"})");
  r2.Read();
  r2.runner.join();
  // Ten downs of KeyA give ten lines but one release. Shift goes down once, with r1, and up once,
  // when r2 lets go as the last holder. Button 0 is released when r2 ends, because r1's end only
  // lowers its count from 2 to 1.
  std::vector<std::string> want(10, "key 30 ext=0 down=1");
  for (const char* l : {"key 42 ext=0 down=1", "button 0 down=1", "key 30 ext=0 down=0", "key 42 ext=0 down=0",
                        "button 0 down=0"}) {
    want.push_back(l);
  }
  auto log = r1.desk->Log();
  // The attempts that Sync makes may be logged between the keys, so they are taken out before
  // comparing.
  std::erase(log, "sas");
  EXPECT_EQ(log, want);
}

TEST(Session, WebRTCNegotiatesOnceAndSwitchesChannels) {
  // Shared with the factory, which adds each peer the session makes, so the test can reach them
  // and count them.
  auto peers = std::make_shared<std::vector<std::shared_ptr<fakePeer>>>();
  SetPeerFactory([peers](const std::vector<rtc::IceServer>&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    auto p = std::make_shared<fakePeer>();
    peers->push_back(p);
    return std::shared_ptr<rtc::PeerConnection>(p);
  });
  Rig r;
  // 101 early candidates: the last one is dropped.
  for (int i = 0; i < 101; ++i) {
    r.Send(R"({"t":"rtc-ice","candidate":{"candidate":"c)" + std::to_string(i) +
           R"(","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
  }
  r.Send(R"({"t":"rtc-ice","candidate":{"candidate":5}})");  // not a candidate line: ignored
  r.Sync();
  r.Send(R"({"t":"rtc-offer","sdp":"v=0 offer"})");
  // The offer is handled on a task of its own, so a Sync would not wait for it; the answer shows
  // that the peer exists and the offer was accepted.
  EXPECT_EQ(r.Read(), R"({"t":"rtc-answer","sdp":"v=0 answer"})");
  ASSERT_EQ(peers->size(), 1u);
  auto peer = (*peers)[0];
  {
    std::lock_guard lk(peer->mu);
    // The candidates that came before the offer were kept and passed on in order. c0 is still the
    // first and c99 the last, so c100 was refused and did not push out an older one.
    ASSERT_EQ(peer->added.size(), 100u);
    EXPECT_EQ(peer->added.front(), "c0");
    EXPECT_EQ(peer->added.back(), "c99");
  }
  r.Send(R"({"t":"rtc-offer","sdp":"v=0 second"})");
  r.Sync();
  EXPECT_EQ(peers->size(), 2u);  // made, then closed unused
  EXPECT_TRUE((*peers)[1]->closed);
  EXPECT_FALSE(peer->closed);

  rtc::Candidate local{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, std::nullopt};
  peer->onCand(local);
  // An empty candidate marks the end of gathering. Nothing is sent for it: the next message after
  // the candidate below is "rtc-active".
  peer->onCand(std::nullopt);
  EXPECT_EQ(r.Read(), R"({"t":"rtc-ice","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host",)"
                      R"("sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null}})");

  auto other = std::make_shared<fakeChannel>("x");
  peer->onDC(other);
  // Only the channel labelled "ql" is taken; one with another label is closed at once.
  EXPECT_TRUE(other->closed_);
  auto ql = std::make_shared<fakeChannel>("ql");
  peer->onDC(ql);
  // Cleared first, so that the check below sees a reset caused by the opening and not one left
  // from the start.
  r.s->reset = false;
  ql->Open();
  // The switch is announced over the socket. The info sent next is the only entry in the channel's
  // list, so the announcement did not go there.
  EXPECT_EQ(r.Read(), R"({"t":"rtc-active"})");
  EXPECT_TRUE(r.s->reset.exchange(false));
  ASSERT_TRUE(r.s->info("über den Kanal").has_value());
  EXPECT_EQ(ql->Sent(), std::vector<std::string>{R"(T:{"t":"info","text":"über den Kanal"})"});
  // Messages from the channel are handled like those of the socket.
  ql->Receive(true, R"({"t":"wh","dy":120})");
  EXPECT_TRUE(r.desk->WaitLog(1));
  // Back-pressure: a full buffer holds the sender until it drains.
  ql->buffered_ = kMaxBufferedAmount + 1;
  std::atomic<bool> sent{false};
  // send is expected to block, so it gets its own thread. The fake has no event for a drained
  // buffer; lowering buffered_ to 0 alone must let the sender go on.
  std::thread sender([&] {
    (void)r.s->send(false, "frame");
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  ql->buffered_ = 0;
  sender.join();
  EXPECT_EQ(ql->Sent().back(), "B:frame");
  // After the channel closes, messages go over the socket again.
  ql->Close();
  // Going back to the socket raises reset again, as opening the channel did.
  EXPECT_TRUE(r.s->reset.exchange(false));
  ASSERT_TRUE(r.s->info("wieder per Socket").has_value());
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"wieder per Socket"})");
  r.Send(R"({"t":"bye"})");
  // Reading takes in the close and answers it, so the session can finish before the join.
  r.Read();
  r.runner.join();
  EXPECT_TRUE(peer->closed);
  // The factory outlives this test; left in place, it would give fake peers to the tests that
  // follow.
  SetPeerFactory([](const std::vector<rtc::IceServer>& s) { return rtc::NewPeerConnection(s); });
}

TEST(Session, FailedRemoteDescriptionKeepsTheSocket) {
  auto peer = std::make_shared<fakePeer>();
  SetPeerFactory([peer](const std::vector<rtc::IceServer>&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    return std::shared_ptr<rtc::PeerConnection>(peer);
  });
  Rig r;
  r.Send(R"({"t":"rtc-offer","sdp":"bad"})");
  // An answer to the refused offer would be read here in place of the expected text and fail the
  // check.
  r.Sync();
  {
    std::lock_guard lk(peer->mu);
    EXPECT_EQ(peer->offers.size(), 1u);
  }
  ASSERT_TRUE(r.s->info("noch da").has_value());
  // The message arrives over the socket, so the failed offer has neither ended the session nor
  // moved it to a channel.
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"noch da"})");
  SetPeerFactory([](const std::vector<rtc::IceServer>& s) { return rtc::NewPeerConnection(s); });
}

}  // namespace
}  // namespace quillowmar::client
