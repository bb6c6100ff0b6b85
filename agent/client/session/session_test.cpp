#include "agent/client/session/session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/client/session/session_testing.hpp"

namespace quillowmar::client {
namespace {

using namespace std::chrono_literals;
using protocol::Msg;
using testsupport::DesktopOp;
using testsupport::FakeDesktop;
using testsupport::FakeUI;

TEST(Session, HelloDescribesTheComputer) {
  Rig r;
  EXPECT_EQ(r.hello,
            R"({"t":"hello","monitors":[{"i":0,"x":0,"y":0,"w":1440,"h":900,"primary":true,"name":"Bildschirm 1"}],)"
            R"("hostname":"mac-1","user":"tester","mode":"quicksupport","version":"1.0.36",)"
            R"("caps":{"cad":false,"clipboard":true,"dragExport":false,"files":true,"h264":)" +
                std::string(platform::VideoEncoderAvailable() ? "true" : "false") + R"(,"record":true,"webrtc":true}})");
  ASSERT_EQ(r.ui->Sessions().size(), 1u);
}

TEST(Session, ViewerByeEndsWithoutReplyAndClosesNormally) {
  Rig r;
  auto sid = r.s->id();
  r.desk->SetMonitors({});
  r.Send(R"({"t":"k","code":"ControlLeft","d":true})");
  r.Send(R"({"t":"mb","b":0,"d":true})");
  r.Send(R"({"t":"bye"})");
  auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
  auto m = r.viewer->Read(ctx);
  stop();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(ws::CloseStatus(m.error()), 1000) << m.error().Message();
  EXPECT_NE(m.error().Message().find("session ended"), std::string::npos);
  r.runner.join();
  // Held keys and buttons are released at the end.
  auto log = r.desk->Log();
  std::vector<std::string> want = {"key 29 ext=0 down=1", "button 0 down=1", "key 29 ext=0 down=0", "button 0 down=0"};
  EXPECT_EQ(log, want);
  auto events = r.ui->SessionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].started);
  EXPECT_EQ(events[1].id, sid);
}

TEST(Session, NothingAfterTheByeIsActedOn) {
  Rig r;
  r.Send(R"({"t":"bye"})");
  // These may meet a socket that is already closing.
  (void)r.viewer->Write(base::Background(), ws::MessageType::kText, R"({"t":"mm","x":0.5,"y":0.5})");
  (void)r.viewer->Write(base::Background(), ws::MessageType::kText, R"({"t":"wh","dy":120})");
  (void)r.viewer->Write(base::Background(), ws::MessageType::kText, R"({"t":"cad"})");
  r.runner.join();
  EXPECT_EQ(r.desk->Log(), std::vector<std::string>{});
}

TEST(Session, OversizedMessageEndsTheSessionCleanly) {
  Rig r;
  std::string big = R"({"t":"clip","text":")" + std::string(4 << 20, 'x') + "\"}";
  (void)r.viewer->Write(base::Background(), ws::MessageType::kText, big);
  r.runner.join();
  auto events = r.ui->SessionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].started);
}

TEST(Session, ViewerThatNeverReadsCannotHoldTheSession) {
  Rig r("quicksupport", nullptr, base::Clock::Real());  // the bye's 1 s limit must pass
  std::atomic<bool> stuck{false};
  std::thread flood([&] {
    std::string chunk(1 << 20, 'z');
    while (sessionProbe::info(*r.s, chunk).has_value()) stuck = true;
  });
  while (!stuck) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // let the socket buffers fill
  ASSERT_TRUE(r.ui->Disconnect(r.s->id()));
  flood.join();  // the blocked send gives up when the session ends
  r.runner.join();
  EXPECT_EQ(r.ui->Sessions().size(), 0u);
}

TEST(Session, UserDisconnectSendsByeFirst) {
  Rig r;
  ASSERT_TRUE(r.ui->Disconnect(r.s->id()));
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
  ASSERT_TRUE(r.viewer->Write(base::Background(), ws::MessageType::kBinary, std::string("\x01\x02", 2)).has_value());
  r.Sync();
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
  Rig r2("quicksupport", &r1);
  for (int i = 0; i < 10; ++i) r1.Send(R"({"t":"k","code":"KeyA","d":true})");
  r1.Send(R"({"t":"k","code":"ShiftLeft","d":true})");
  r1.Send(R"({"t":"mb","b":0,"d":true})");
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
  std::vector<std::string> want(10, "key 30 ext=0 down=1");
  for (const char* l : {"key 42 ext=0 down=1", "button 0 down=1", "key 30 ext=0 down=0", "key 42 ext=0 down=0",
                        "button 0 down=0"}) {
    want.push_back(l);
  }
  auto log = r1.desk->Log();
  std::erase(log, "sas");
  EXPECT_EQ(log, want);
}

TEST(Session, WebRTCNegotiatesOnceAndSwitchesChannels) {
  // Peers are made on the session's offer tasks.
  struct Made {
    std::mutex mu;
    std::vector<std::shared_ptr<fakePeer>> list;
    size_t size() {
      std::lock_guard lk(mu);
      return list.size();
    }
    std::shared_ptr<fakePeer> at(size_t i) {
      std::lock_guard lk(mu);
      return list.at(i);
    }
  };
  auto peers = std::make_shared<Made>();
  SetPeerFactory([peers](const std::vector<rtc::IceServer>&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    auto p = std::make_shared<fakePeer>();
    std::lock_guard lk(peers->mu);
    peers->list.push_back(p);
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
  EXPECT_EQ(r.Read(), R"({"t":"rtc-answer","sdp":"v=0 answer"})");
  // The candidate found while answering follows the answer.
  EXPECT_EQ(r.Read(), R"({"t":"rtc-ice","candidate":{"candidate":"candidate:0 1 udp 9 10.0.0.9 9 typ host",)"
                      R"("sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null}})");
  ASSERT_EQ(peers->size(), 1u);
  auto peer = peers->at(0);
  {
    std::lock_guard lk(peer->mu);
    ASSERT_EQ(peer->added.size(), 100u);
    EXPECT_EQ(peer->added.front(), "c0");
    EXPECT_EQ(peer->added.back(), "c99");
  }
  // Later offers are refused before anything is built.
  for (int i = 0; i < 50; ++i) r.Send(R"({"t":"rtc-offer","sdp":"v=0 second"})");
  r.Sync();
  EXPECT_EQ(peers->size(), 1u);
  // Candidate keys match without regard to letter case.
  r.Send(R"({"t":"rtc-ice","candidate":{"Candidate":"late","SDPMid":"0","sdpmlineindex":0}})");
  r.Sync();
  {
    std::lock_guard lk(peer->mu);
    EXPECT_EQ(peer->added.back(), "late");
  }
  EXPECT_FALSE(peer->closed);

  rtc::Candidate local{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, std::nullopt};
  peer->onCand(local);
  peer->onCand(std::nullopt);
  EXPECT_EQ(r.Read(), R"({"t":"rtc-ice","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host",)"
                      R"("sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null}})");

  auto other = std::make_shared<fakeChannel>("x");
  peer->onDC(other);
  auto ql = std::make_shared<fakeChannel>("ql");
  peer->onDC(ql);
  r.Sync();  // the stack's callbacks only queue; the session's task handles them
  EXPECT_TRUE(other->closed_);
  sessionProbe::reset(*r.s) = false;
  ql->Open();
  EXPECT_EQ(r.Read(), R"({"t":"rtc-active"})");
  EXPECT_TRUE(sessionProbe::reset(*r.s).exchange(false));
  ASSERT_TRUE(sessionProbe::info(*r.s, "über den Kanal").has_value());
  EXPECT_EQ(ql->Sent(), std::vector<std::string>{R"(T:{"t":"info","text":"über den Kanal"})"});
  // Messages from the channel are handled like those of the socket.
  ql->Receive(true, R"({"t":"wh","dy":120})");
  EXPECT_TRUE(r.desk->WaitLog(1));
  // Back-pressure: a full buffer holds the sender until it drains. (The
  // screen loop is kept quiet by failing captures.)
  r.desk->Fail(DesktopOp::kCapture, base::Error("aus"));
  ql->buffered_ = kMaxBufferedAmount + 1;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    (void)sessionProbe::send(*r.s, false, "frame");
    sent = true;
  });
  auto manual = std::static_pointer_cast<base::ManualClock>(r.clock);
  ASSERT_TRUE(manual->WaitPending(3));  // the screen, clipboard loops and the waiting sender
  manual->Advance(10ms);
  ASSERT_TRUE(manual->WaitPending(3));  // both asleep again: the buffer is still full
  EXPECT_FALSE(sent);
  ql->buffered_ = 0;
  manual->Advance(10ms);
  sender.join();
  EXPECT_EQ(ql->Sent().back(), "B:frame");
  // A sender held by a full buffer when the channel closes sends over the
  // socket instead; after that every message goes over the socket again.
  ql->buffered_ = kMaxBufferedAmount + 1;
  std::thread held([&] { (void)sessionProbe::send(*r.s, true, R"({"t":"info","text":"wartend"})"); });
  ASSERT_TRUE(manual->WaitPending(3));
  ql->Close();
  EXPECT_TRUE(eventually([&] { return sessionProbe::reset(*r.s).exchange(false); }));
  manual->Advance(10ms);
  held.join();
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"wartend"})");
  ASSERT_TRUE(sessionProbe::info(*r.s, "wieder per Socket").has_value());
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"wieder per Socket"})");
  r.Send(R"({"t":"bye"})");
  r.Read();
  r.runner.join();
  EXPECT_TRUE(peer->closed);
  SetPeerFactory([](const std::vector<rtc::IceServer>& s) { return rtc::NewPeerConnection(s); });
}

// The session's slot may go back as soon as its loops have ended: the
// closing handshake (here never answered by the viewer, who does not read)
// does not hold it.
TEST(Session, LoopsEndBeforeTheClosingHandshake) {
  std::atomic<bool> ended{false};
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, [&] { ended = true; });
  r.Send(R"({"t":"bye"})");
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_FALSE(r.returned.load());
  EXPECT_EQ(r.ui->SessionEvents().size(), 2u);  // the interface has heard of the end
  r.Read();  // answers the close
  r.runner.join();
}

struct madePeers {
  std::mutex mu;
  std::vector<std::shared_ptr<fakePeer>> list;
  size_t size() {
    std::lock_guard lk(mu);
    return list.size();
  }
  std::shared_ptr<fakePeer> at(size_t i) {
    std::lock_guard lk(mu);
    return list.at(i);
  }
};

std::shared_ptr<madePeers> recordPeers() {
  auto peers = std::make_shared<madePeers>();
  SetPeerFactory([peers](const std::vector<rtc::IceServer>&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    auto p = std::make_shared<fakePeer>();
    std::lock_guard lk(peers->mu);
    peers->list.push_back(p);
    return std::shared_ptr<rtc::PeerConnection>(p);
  });
  return peers;
}

// A viewer that takes nothing off the data channel any more: a send held by
// the full buffer for 30 s without it shrinking fails and ends the session
// (its socket closes, so the slot comes back); a buffer that shrinks, however
// slowly, keeps the sender waiting.
TEST(Session, AChannelThatNeverDrainsEndsTheSession) {
  auto peers = recordPeers();
  Rig r;
  auto clock = r.manual();
  r.Send(R"({"t":"rtc-offer","sdp":"v=0 offer"})");
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-answer")", 0), 0u);
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-ice")", 0), 0u);
  auto peer = peers->at(0);
  auto ql = std::make_shared<fakeChannel>("ql");
  peer->onDC(ql);
  r.Sync();
  ql->Open();
  EXPECT_EQ(r.Read(), R"({"t":"rtc-active"})");
  r.desk->Fail(DesktopOp::kCapture, base::Error("aus"));
  ql->buffered_ = kMaxBufferedAmount + 1000;
  base::Status st = base::Ok();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    st = sessionProbe::send(*r.s, false, "frame");
    done = true;
  });
  // 40 s in which the buffer shrinks a little every 10 s: still waiting.
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(clock->WaitPending(3)) << i;
    if (i % 1000 == 999) ql->buffered_ -= 100;
    clock->Advance(10ms);
  }
  ASSERT_TRUE(clock->WaitPending(3));
  EXPECT_FALSE(r.returned);
  // Then it stays put: 30 s later, not before, the send fails and the
  // session ends.
  for (int i = 0; i < 2990; ++i) {
    ASSERT_TRUE(clock->WaitPending(3)) << i;
    clock->Advance(10ms);
  }
  ASSERT_TRUE(clock->WaitPending(3));
  EXPECT_FALSE(done);
  for (int i = 0; i < 1000 && !done; ++i) {
    if (clock->WaitPending(3, 10ms)) clock->Advance(10ms);
  }
  EXPECT_TRUE(done);
  if (!done) r.viewer->CloseNow();  // ends the session, and with it the wait
  sender.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "data channel: nothing sent for 30 s, the viewer does not read");
  EXPECT_TRUE(eventually([&] { return r.returned.load(); }));
  EXPECT_EQ(ql->Sent().size(), 0u);
}

// A data channel the viewer has gone silent on is closed for real (the
// viewer sees it close and falls back), time spent in our own back-pressure
// wait is not silence, and a new offer starts a fresh peer connection.
TEST(Session, SilentDataChannelEndsThePeerConnectionForReal) {
  auto peers = recordPeers();
  Rig r;
  auto clock = r.manual();
  r.Send(R"({"t":"rtc-offer","sdp":"v=0 offer"})");
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-answer")", 0), 0u);
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-ice")", 0), 0u);
  auto peer = peers->at(0);
  auto ql = std::make_shared<fakeChannel>("ql");
  peer->onDC(ql);
  r.Sync();
  ql->Open();
  EXPECT_EQ(r.Read(), R"({"t":"rtc-active"})");
  // One frame goes out over the channel and is never acknowledged.
  auto frameSent = [&] {
    for (const auto& m : ql->Sent()) {
      if (m.size() == 7 && m.rfind("B:\x02", 0) == 0) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !frameSent(); ++i) {
    ASSERT_TRUE(clock->WaitPending(2));
    clock->Advance(10ms);
  }
  ASSERT_TRUE(frameSent());
  r.desk->Fail(DesktopOp::kCapture, base::Error("aus"));
  // 11 s held by our own full send buffer: not silence.
  ql->buffered_ = kMaxBufferedAmount + 1;
  std::thread sender([&] { (void)sessionProbe::send(*r.s, true, R"({"t":"info","text":"gestaut"})"); });
  for (int i = 0; i < 1100; ++i) {
    ASSERT_TRUE(clock->WaitPending(3)) << i;  // the screen and clipboard loops and the held sender
    clock->Advance(10ms);
  }
  ASSERT_TRUE(clock->WaitPending(3));
  EXPECT_FALSE(peer->closed);
  ql->buffered_ = 0;
  clock->Advance(10ms);
  sender.join();
  // Then 10 s of real silence.
  for (int i = 0; i < 980; ++i) {
    ASSERT_TRUE(clock->WaitPending(2));
    clock->Advance(10ms);
  }
  EXPECT_FALSE(peer->closed);
  for (int i = 0; i < 40 && !peer->closed; ++i) {
    ASSERT_TRUE(clock->WaitPending(2));
    clock->Advance(10ms);
  }
  EXPECT_TRUE(peer->closed);
  ASSERT_TRUE(sessionProbe::info(*r.s, "per Socket").has_value());
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"per Socket"})");
  r.Send(R"({"t":"rtc-offer","sdp":"v=0 again"})");
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-answer")", 0), 0u);
  EXPECT_EQ(peers->size(), 2u);
  SetPeerFactory([](const std::vector<rtc::IceServer>& s) { return rtc::NewPeerConnection(s); });
}

// A message larger than the data channel carries goes over the socket; one
// larger than the viewer reads is refused, and the first failed send of the
// session is logged with its reason, once.
TEST(Session, LargeMessagesTakeTheSocketAndTooLargeOnesAreRefusedAndLogged) {
  auto peers = recordPeers();
  testsupport::TempDir dir;
  auto log = std::make_shared<base::Logger>(
      ::open(dir.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), true);
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), log);
  r.desk->Fail(DesktopOp::kCapture, base::Error("aus"));
  r.Send(R"({"t":"rtc-offer","sdp":"v=0 offer"})");
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-answer")", 0), 0u);
  EXPECT_EQ(r.Read().rfind(R"({"t":"rtc-ice")", 0), 0u);
  auto ql = std::make_shared<fakeChannel>("ql");
  peers->at(0)->onDC(ql);
  r.Sync();
  ql->Open();
  EXPECT_EQ(r.Read(), R"({"t":"rtc-active"})");

  const std::string fits(kMaxChannelMessage, 'a'), over(kMaxChannelMessage + 1, 'b');
  for (const bool text : {true, false}) {
    ASSERT_TRUE(sessionProbe::send(*r.s, text, fits).has_value());
    ASSERT_TRUE(sessionProbe::send(*r.s, text, over).has_value());
    EXPECT_EQ(r.Read(), over) << text;
  }
  EXPECT_EQ(ql->Sent(), (std::vector<std::string>{"T:" + fits, "B:" + fits}));

  const std::string huge(kMaxPeerMessage + 1, 'c');
  for (int i = 0; i < 2; ++i) {
    auto st = sessionProbe::send(*r.s, true, huge);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("larger than the viewer reads"), std::string::npos);
  }
  ASSERT_TRUE(sessionProbe::info(*r.s, "danach").has_value());
  EXPECT_EQ(ql->Sent().back(), R"(T:{"t":"info","text":"danach"})");
  auto logText = [&] {
    std::ifstream f(dir.File("log"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string line = "session " + r.s->id() + ": send failed: message of 4194305 bytes";
  EXPECT_TRUE(eventually([&] { return logText().find(line) != std::string::npos; })) << logText();
  EXPECT_EQ(logText().find(line), logText().rfind(line)) << "logged once";
}

// clipRig runs the clipboard loop one poll at a time (captures fail, so the
// screen loop stays quiet).
struct clipRig {
  explicit clipRig(base::LoggerPtr log = nullptr) : r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), log) {
    r.desk->Fail(DesktopOp::kCapture, base::Error("aus"));
    EXPECT_TRUE(r.manual()->WaitPending(2));  // the clipboard loop has read its first sequence number
  }
  // Poll lets the loop look once and waits until it sleeps again.
  void Poll() {
    auto clock = r.manual();
    ASSERT_TRUE(clock->WaitPending(2));  // the screen loop and the clipboard loop
    clock->Advance(700ms);
    ASSERT_TRUE(clock->WaitPending(2));
  }
  // Next is the next message the session sent after the poll, or "" when
  // it sent none.
  // (The screen loop's notice about failing captures is passed over.)
  std::string Next() {
    const std::string marker = R"({"t":"info","text":"Strg+Alt+Entf ist nur im Host-Modus verfügbar."})";
    r.desk->Fail(DesktopOp::kSecureAttention, base::ErrNotSupported(), 1);
    r.Send(R"({"t":"cad"})");
    std::string got;
    for (;;) {
      auto m = r.Read();
      if (m == marker || m.rfind("error: ", 0) == 0) return got;
      if (m.find("Bildschirmaufnahme") != std::string::npos) continue;
      EXPECT_EQ(got, "") << "a second message: " << m.substr(0, 80);
      got = m;
    }
  }
  Rig r;
};

TEST(Clipboard, TechniciansTextIsPutOnTheClipboardAndNotEchoed) {
  clipRig c;
  c.r.Send(R"({"t":"clip","text":"Grüße"})");
  EXPECT_TRUE(eventually([&] { return c.r.desk->Clipboard() == "Grüße"; }));
  c.Poll();
  EXPECT_EQ(c.Next(), "");
  c.r.desk->UserCopiesText("vom Kunden");
  c.Poll();
  EXPECT_EQ(c.Next(), R"({"t":"clip","text":"vom Kunden"})");
  c.Poll();
  EXPECT_EQ(c.Next(), "");  // reported once
  c.r.desk->UserCopiesText("");
  c.Poll();
  EXPECT_EQ(c.Next(), "");  // an empty text sends nothing
}

TEST(Clipboard, TextOfOneMebibytePassesAndOneByteMoreIsDroppedBothWays) {
  clipRig c;
  const std::string fits(kMaxClipboardText, 'a');
  c.r.desk->UserCopiesText(fits);
  c.Poll();
  EXPECT_EQ(c.Next(), R"({"t":"clip","text":")" + fits + "\"}");
  c.r.desk->UserCopiesText(fits + "b");
  c.Poll();
  EXPECT_EQ(c.Next(), "");
  c.r.Send(R"({"t":"clip","text":")" + fits + "\"}");
  EXPECT_TRUE(eventually([&] { return c.r.desk->Clipboard() == fits; }));
  // The text one byte too long is never written: the next write is the only one.
  const uint32_t seq = c.r.desk->ClipboardSequence();
  c.r.Send(R"({"t":"clip","text":")" + fits + "b\"}");
  c.r.Send(R"({"t":"clip","text":"danach"})");
  EXPECT_TRUE(eventually([&] { return c.r.desk->Clipboard() == "danach"; }));
  EXPECT_EQ(c.r.desk->ClipboardSequence(), seq + 1);
}

// A text within the limit whose message would be larger than the viewer
// reads once escaped (control characters take six bytes each) is not sent,
// and the log says why; the session goes on.
TEST(Clipboard, TextTooLargeOnceEscapedIsNotSent) {
  testsupport::TempDir dir;
  auto log = std::make_shared<base::Logger>(
      ::open(dir.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), true);
  clipRig c(log);
  c.r.desk->UserCopiesText(std::string(700000, '\x01'));
  c.Poll();
  EXPECT_EQ(c.Next(), "");
  std::ifstream f(dir.File("log"));
  const std::string text(std::istreambuf_iterator<char>(f), {});
  EXPECT_NE(text.find("clipboard: a text of 700000 bytes is 4200022 bytes as a message, more than the viewer reads; not sent"),
            std::string::npos) << text;
  c.r.desk->UserCopiesText("klein");
  c.Poll();
  EXPECT_EQ(c.Next(), R"({"t":"clip","text":"klein"})");
}

// An owner that does not answer for files in time is not asked for text
// too (it would cost the loop a second limit); one that has no files to
// give (here a desktop without files) is.
TEST(Clipboard, AnOwnerThatTimedOutIsAskedOnce) {
  const struct {
    base::Error files;
    std::string want;
  } cases[] = {
      {base::Error("Die Zwischenablage antwortet nicht", base::ErrorKind::kDeadline), ""},
      {base::ErrNotSupported(), R"({"t":"clip","text":"kopiert"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.Message());
    clipRig rig;
    int asked = 0;
    rig.r.desk->SetGate(DesktopOp::kClipboardText, [&] { ++asked; });
    rig.r.desk->Fail(DesktopOp::kClipboardFiles, c.files);
    rig.r.desk->UserCopiesText("kopiert");
    rig.Poll();
    EXPECT_EQ(rig.Next(), c.want);
    EXPECT_EQ(asked, c.want.empty() ? 0 : 1);
    rig.r.desk->SetGate(DesktopOp::kClipboardText, nullptr);
  }
}

// A clipboard that answers slowly (held here) holds up neither input nor
// the session's other messages, nor the viewer's "clip", which is written
// once the clipboard is free again.
TEST(Clipboard, ASlowClipboardHoldsUpNoMessages) {
  clipRig c;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int held = 0;
  auto gate = [&] {
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  c.r.desk->SetGate(DesktopOp::kClipboardText, gate);
  c.r.desk->SetGate(DesktopOp::kSetClipboardText, gate);
  c.r.desk->UserCopiesText("langsam");
  ASSERT_TRUE(c.r.manual()->WaitPending(2));
  c.r.manual()->Advance(700ms);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held == 1; }));  // the loop reads the clipboard
  }
  c.r.Send(R"({"t":"clip","text":"vom Techniker"})");
  c.r.Send(R"({"t":"k","code":"KeyA","d":true})");
  c.r.Sync();  // answered while the clipboard is held
  EXPECT_TRUE(c.r.desk->WaitLog(1));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  std::string m;
  for (int i = 0; i < 10 && m.rfind(R"({"t":"clip")", 0) != 0; ++i) m = c.r.Read();  // notices of the screen loop passed over
  EXPECT_EQ(m, R"({"t":"clip","text":"langsam"})");
  EXPECT_TRUE(eventually([&] { return c.r.desk->Clipboard() == "vom Techniker"; }));
  c.r.desk->SetGate(DesktopOp::kClipboardText, nullptr);
  c.r.desk->SetGate(DesktopOp::kSetClipboardText, nullptr);
}

TEST(Clipboard, CopiedFilesAreOfferedByPathFoldersSkipped) {
  clipRig c;
  char tmpl[] = "/tmp/qm-clip-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    std::ofstream(dir + "/a.txt") << "12345";
    std::ofstream(dir + "/b.bin") << "";
  }
  ::mkdir((dir + "/ordner").c_str(), 0700);
  c.r.desk->UserCopiesFiles({dir + "/ordner"});
  c.Poll();
  EXPECT_EQ(c.Next(), "");  // a folder alone: nothing
  c.r.desk->UserCopiesFiles({dir + "/a.txt", dir + "/ordner", dir + "/fehlt", dir + "/b.bin"});
  c.Poll();
  EXPECT_EQ(c.Next(), R"({"t":"clipfiles","files":[{"id":0,"name":"a.txt","size":5,"path":")" + dir +
                          R"(/a.txt"},{"id":0,"name":"b.bin","size":0,"path":")" + dir + R"(/b.bin"}]})");
  std::filesystem::remove_all(dir);
}

TEST(Session, FailedRemoteDescriptionKeepsTheSocket) {
  auto peer = std::make_shared<fakePeer>();
  SetPeerFactory([peer](const std::vector<rtc::IceServer>&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    return std::shared_ptr<rtc::PeerConnection>(peer);
  });
  Rig r;
  r.Send(R"({"t":"rtc-offer","sdp":"bad"})");
  // The offer is handled on a task of its own, so the reader's sync does not order it.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(peer->mu);
    return peer->offers.size() == 1u;
  }));
  ASSERT_TRUE(sessionProbe::info(*r.s, "noch da").has_value());
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"noch da"})");
  SetPeerFactory([](const std::vector<rtc::IceServer>& s) { return rtc::NewPeerConnection(s); });
}

}  // namespace
}  // namespace quillowmar::client
