#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/client/agent.hpp"
#include "agent/client/client.hpp"
#include "agent/client/control_testing.hpp"
#include "agent/internal/platform/fake_platform.hpp"
#include "agent/client/ws/test_server.hpp"
#include "internal/base/scope.hpp"

namespace quillowmar::client {
namespace {

using base::ManualClock;
using testsupport::FakeUI;
using testsupport::WsTestServer;
using namespace std::chrono_literals;

TEST(Control, QuickSupportHelloCarriesNoHostMembers) {
  Harness h;
  h.opts.DeviceID = "";
  h.Start();
  std::string hello;
  auto c = h.Accept(&hello);
  EXPECT_EQ(hello, R"({"type":"hello","mode":"quicksupport","version":"1.0.36","hostname":"mac-1","os":"windows","multi_session":true})"
                   "\n");
}

TEST(Control, HostHelloAnnouncesCapabilities) {
  Harness h("host");
  h.opts.DeviceID = "dev-1";
  h.opts.Token = "tok";
  h.opts.HostPasswordPath = "/nonexistent/host-password.hash";
  h.opts.Restart = [] { return base::Ok(); };
  h.opts.LogPath = "/nonexistent/helper.log";
  auto desk = std::make_shared<testsupport::FakeDesktop>();
  desk->SetUserName("anna");
  h.opts.Desktop = desk;
  h.Start();
  std::string hello;
  auto c = h.Accept(&hello);
  EXPECT_EQ(hello,
            R"({"type":"hello","mode":"host","version":"1.0.36","hostname":"mac-1","os":"windows","user":"anna",)"
            R"("device_id":"dev-1","token":"tok","host_auth":true,"multi_session":true,"can_restart":true,)"
            R"("can_set_password":true,"can_log":true})"
            "\n");
  EXPECT_TRUE(h.ui->WaitStatus("Mit dem Server verbunden."));
}

TEST(Control, BackoffDoublesToThirtyTwoSeconds) {
  Harness h;
  h.server.RejectWith(500);
  h.Start();
  std::vector<base::Duration> waits;
  for (int i = 0; i < 7; ++i) {
    auto d = h.NextSleep();
    waits.push_back(d);
    h.clock->Advance(d);
  }
  std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 32s};
  EXPECT_EQ(waits, want);
  EXPECT_TRUE(h.ui->WaitStatus(retryStatus("websocket handshake: unexpected HTTP status 500", 32s)))
      << ::testing::PrintToString(h.ui->Statuses());
}

TEST(Control, AnAddressThatCanNeverWorkSaysWhyAndWhenItTriesAgain) {
  for (const char* server : {"not-a-url", "ftp://127.0.0.1/", "http://", "http://127.0.0.1:99999"}) {
    SCOPED_TRACE(server);
    Harness h;
    h.opts.Server = server;
    h.Start();
    EXPECT_EQ(h.NextSleep(), 1s);
    auto st = h.ui->Statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back().rfind("Keine Verbindung zum Server – neuer Versuch …\nGrund: ", 0), 0u) << st.back();
    EXPECT_NE(st.back().find(" – nächster Versuch in 1 s."), std::string::npos) << st.back();
  }
}

TEST(Control, RejectionWaitsFiveMinutesUntilALongConnection) {
  Harness h;
  h.server.RejectWith(401);
  h.Start();
  EXPECT_EQ(h.NextSleep(), 300s);
  EXPECT_TRUE(h.ui->WaitStatus("Gerät wurde vom Server abgelehnt (entfernt oder gesperrt)."));
  h.server.RejectWith(500);
  h.clock->Advance(300s);
  EXPECT_EQ(h.NextSleep(), 300s);  // an ordinary short failure keeps the long delay
  h.server.RejectWith(0);
  h.clock->Advance(300s);
  auto c = h.Accept();
  h.clock->Advance(61s);
  c->CloseNow();
  EXPECT_EQ(h.NextSleep(), 1s);  // the connection lasted over 60 s
}

TEST(Control, ServerCloseAndErrorMessagesThatRejectTheDevice) {
  struct Case {
    const char* name;
    std::function<void(ws::Conn&)> act;
    base::Duration want;
  } cases[] = {
      {"close 1008", [](ws::Conn& c) { (void)c.Close(1008, "policy"); }, 300s},
      {"error unauthorized",
       [](ws::Conn& c) { Harness::Send(c, R"({"type":"error","message":"device unauthorized"})"); }, 300s},
      {"close 1000", [](ws::Conn& c) { (void)c.Close(1000, "bye"); }, 1s},
      {"message over 4 MiB",
       [](ws::Conn& c) {
         std::string big = R"({"type":"error","message":")" + std::string(kReadLimit, 'x') + "\"}";
         (void)c.Write(base::Background(), ws::MessageType::kText, big);
       },
       1s},
      {"error other", [](ws::Conn& c) {
         Harness::Send(c, R"({"type":"error","message":"Wartung"})");
         (void)c.Close(1001, "going away");
       }, 1s},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.Start();
    auto c = h.Accept();
    tc.act(*c);
    EXPECT_EQ(h.NextSleep(), tc.want);
  }
}

TEST(Control, UndecodableMessageClosesWith1007) {
  const char* bad[] = {
      "not json",
      R"({"type":"code","expires":"soon"})",
      R"({"type":"session","consent":"yes"})",
      R"(["type"])",
  };
  for (auto* text : bad) {
    SCOPED_TRACE(text);
    Harness h;
    h.Start();
    auto c = h.Accept();
    Harness::Send(*c, text);
    auto [rctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto r = c->Read(rctx);
    stop();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ws::CloseStatus(r.error()), 1007) << r.error().Message();
    EXPECT_EQ(h.NextSleep(), 1s);
  }
}

TEST(Control, RequestsAnsweredWhenTheFeatureIsAbsent) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"type":"host_log","request_id":"r1"})",
       R"({"type":"log_reply","request_id":"r1","message":"Dieser Agent kann sein Protokoll nicht senden"})"},
      {R"({"type":"host_update","request_id":"r2","technician":"T"})",
       R"({"type":"update_reply","request_id":"r2","message":"Dieser Agent unterstützt kein Fernupdate"})"},
      {R"({"type":"host_restart","request_id":"r3"})",
       R"({"type":"restart_reply","request_id":"r3","message":"Dieser Agent unterstützt keinen Host-Neustart"})"},
      {R"({"type":"host_password","request_id":"r4","password":"geheim"})",
       R"({"type":"password_reply","request_id":"r4","message":"Dieser Agent unterstützt kein Host-Kennwort aus der Ferne"})"},
      {R"({"type":"host_netscan","data":{"cidr":"10.0.0.0/24"}})",
       R"({"type":"netscan_reply","message":"Ungültige Anforderung"})"},
      {R"({"type":"host_netscan","request_id":"r5","data":{"cidr":"10.0.0.0/24"}})",
       R"({"type":"netscan_reply","request_id":"r5","message":"Dieser Agent unterstützt keinen Netzwerk-Scan"})"},
      {R"({"type":"host_netdeploy","request_id":"r6","data":{"targets":["10.0.0.1"]}})",
       R"({"type":"netdeploy_reply","request_id":"r6","message":"Dieser Agent unterstützt keine Verteilung"})"},
      {R"({"type":"host_inventory","request_id":"r7"})",
       R"({"type":"inventory_reply","request_id":"r7","message":"Dieser Agent unterstützt kein Geräte-Inventar"})"},
      {R"({"type":"host_winupdate","request_id":"r8","action":"search"})",
       R"({"type":"winupdate_reply","request_id":"r8","message":"Dieser Agent unterstützt keine Windows-Updates"})"},
  };
  Harness h;
  h.Start();
  auto c = h.Accept();
  for (auto& tc : cases) {
    Harness::Send(*c, tc.request);
    EXPECT_EQ(Harness::Read(*c), std::string(tc.reply) + "\n");
  }
}

TEST(Control, TypeLengthRuleAndUnknownTypesGetNoReply) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  for (const char* skipped : {R"({"type":"abc","request_id":"x"})", R"({"type":"host_inventoryx","request_id":"x"})",
                              R"({"type":"something_new","request_id":"x"})", R"({"request_id":"x"})"}) {
    Harness::Send(*c, skipped);
  }
  // Replies keep their order, so the first reply seen answers this request.
  Harness::Send(*c, R"({"TYPE":"host_inventory","Request_ID":"r9"})");
  EXPECT_EQ(Harness::Read(*c),
            R"({"type":"inventory_reply","request_id":"r9","message":"Dieser Agent unterstützt kein Geräte-Inventar"})"
            "\n");
}

TEST(Control, CodeIsShownAndHiddenAgain) {
  Harness h("quicksupport");
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"code","code":"123456789","expires":1767229200})");
  EXPECT_TRUE(h.ui->WaitStatus("Bereit. Nennen Sie die Nummer Ihrem Supporter."));
  Harness::Send(*c, R"({"type":"code","code":""})");
  ASSERT_TRUE(h.ui->WaitCodes(2));
  auto codes = h.ui->Codes();
  EXPECT_EQ(codes[0].code, "123456789");
  EXPECT_EQ(codes[0].expires, base::WallTime{} + 1767229200s);
  EXPECT_EQ(codes[1].code, "");
  EXPECT_EQ(codes[1].expires, base::WallTime{});
  // Values beyond the clock's range are kept at its ends instead of wrapping.
  Harness::Send(*c, R"({"type":"code","code":"1","expires":10000000000000})");
  Harness::Send(*c, R"({"type":"code","code":"2","expires":-10000000000000})");
  ASSERT_TRUE(h.ui->WaitCodes(4));
  codes = h.ui->Codes();
  EXPECT_GT(codes[2].expires, base::WallTime{} + 9'000'000'000s);
  EXPECT_LT(codes[3].expires, base::WallTime{} - 9'000'000'000s);
}

TEST(Control, CodeRequestsFromTheInterface) {
  Harness h("host");
  h.opts.CodeRequests = std::make_shared<base::Chan<bool>>(1);
  h.Start();
  auto c = h.Accept();
  ASSERT_TRUE(h.opts.CodeRequests->TrySend(true));
  EXPECT_EQ(Harness::Read(*c), "{\"type\":\"code_request\"}\n");
  ASSERT_TRUE(h.opts.CodeRequests->TrySend(false));
  EXPECT_EQ(Harness::Read(*c), "{\"type\":\"code_revoke\"}\n");
}

TEST(Control, HostModeRefusesPlainTransportToNonLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"wss://portal.example.com/ws/agent", true},
      {"wss://10.1.2.3:8443/ws/agent", true},
      {"ws://127.0.0.1/ws/agent", true},
      {"ws://127.9.8.7:9000/ws/agent", true},
      {"ws://[::1]:8080/ws/agent", true},
      {"ws://localhost:8080/ws/agent", false},
      {"ws://192.168.1.10/ws/agent", false},
      {"ws://[fe80::1]/ws/agent", false},
      {"http://127.0.0.1/ws/agent", false},
      {"::not a url", false},
  };
  for (auto& tc : cases) EXPECT_EQ(hostTransportAllowed(tc.url), tc.ok) << tc.url;

  Options o;
  o.Mode = "host";
  o.Server = "http://portal.example.com";
  auto a = std::make_shared<agent>(o);
  auto st = a->connect(base::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "der Host benötigt eine HTTPS-Verbindung zum Quillowmar-Server");

  o.Server = "ftp://portal.example.com";
  st = std::make_shared<agent>(o)->connect(base::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unsupported server scheme \"ftp\"");
}

TEST(Control, SendControlWithoutConnection) {
  auto a = std::make_shared<agent>(Options{});
  protocol::Control m;
  m.Type = "inventory";
  auto st = a->sendControl(base::Background(), m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "keine Verbindung zum Server");
}

TEST(Control, ConcurrentWritersNeverInterleave) {
  Harness h;
  auto a = std::make_shared<agent>(h.opts);
  a->agentCtx = h.ctx;
  std::thread conn([&] { (void)a->connect(h.ctx); });
  auto c = h.Accept();
  ASSERT_TRUE(h.ui->WaitStatus("Verbunden – warte auf Sitzungsnummer …"));  // published for sendControl
  constexpr int kThreads = 8, kEach = 40, kRequests = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        protocol::Control m;
        m.Type = "inventory";
        m.RequestID = std::to_string(t) + "/" + std::to_string(i);
        m.Message = std::string(static_cast<size_t>(100 + 997 * t + 31 * i), static_cast<char>('a' + t));
        EXPECT_TRUE(a->sendControl(h.ctx, m).has_value());
      }
    });
  }
  std::thread requests([&] {
    for (int i = 0; i < kRequests; ++i) {
      Harness::Send(*c, R"({"type":"host_inventory","request_id":"q)" + std::to_string(i) + "\"}");
    }
  });
  std::set<std::string> seen;
  for (int i = 0; i < kThreads * kEach + kRequests; ++i) {
    auto m = protocol::DecodeControl(Harness::Read(*c));
    ASSERT_TRUE(m.has_value());
    if (m->Type == "inventory") {
      auto t = m->RequestID[0] - '0';
      EXPECT_EQ(m->Message, std::string(m->Message.size(), static_cast<char>('a' + t)));
    }
    seen.insert(m->RequestID);
  }
  for (auto& s : senders) s.join();
  requests.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach + kRequests));
  h.cancel();
  conn.join();
}

TEST(Control, DuplicateSessionIgnoredAndCancelOfUnknownSidChangesNothing) {
  Harness h;
  auto ui = h.ui;
  ui->SetAnswerer([](const FakeUI::Ask&) {
    std::this_thread::sleep_for(100ms);
    return false;
  });
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"cancel","sid":"zzz"})");
  Harness::Send(*c, R"({"type":"session","sid":"s1","consent":true,"technician":"Tina"})");
  Harness::Send(*c, R"({"type":"session","sid":"s1","consent":true,"technician":"Tina"})");
  EXPECT_EQ(Harness::Read(*c), "{\"type\":\"session_reply\",\"sid\":\"s1\"}\n");
  Harness::Send(*c, R"({"type":"host_inventory","request_id":"after"})");
  auto next = protocol::DecodeControl(Harness::Read(*c));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Type, "inventory_reply");  // no second session_reply
  EXPECT_EQ(ui->Asks().size(), 1u);
}

TEST(Control, SessionDialCarriesBearerKeyAndEscapedSid) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"session","sid":"a+b c","key":"k3y"})");
  EXPECT_EQ(Harness::Read(*c), "{\"type\":\"session_reply\",\"sid\":\"a+b c\",\"accept\":true}\n");
  auto [actx, stop] = base::WithTimeout(base::Background(), 10s);
  auto s = h.server.Accept(actx);
  stop();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->second.target, "/ws/agent/session?sid=a%2Bb+c");
  EXPECT_EQ(s->second.Header("Authorization"), "Bearer k3y");
}

}  // namespace
}  // namespace quillowmar::client

namespace quillowmar::client {
namespace {

std::string replyFor(const std::string& sid, bool accept, const std::string& message = "") {
  protocol::Control r;
  r.Type = "session_reply";
  r.SessionID = sid;
  r.Accept = accept;
  r.Message = message;
  return protocol::EncodeControl(r);
}

TEST(Admission, FiveSlotsThenBusy) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  for (int i = 0; i < 6; ++i) Harness::Send(*c, R"({"type":"session","sid":"s)" + std::to_string(i) + "\"}");
  int accepted = 0, busy = 0;
  for (int i = 0; i < 6; ++i) {
    auto r = protocol::DecodeControl(Harness::Read(*c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Type, "session_reply");
    if (r->Accept) ++accepted;
    if (r->Message == "busy") ++busy;
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(busy, 1);
  // The five accepted sessions dial their sockets and run.
  std::vector<std::unique_ptr<ws::Conn>> sessions;
  for (int i = 0; i < 5; ++i) {
    auto [actx, stop] = base::WithTimeout(base::Background(), 10s);
    auto s = h.server.Accept(actx);
    stop();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->second.target.rfind("/ws/agent/session?sid=s", 0), 0u);
    EXPECT_NE(Harness::Read(*s->first).find(R"("t":"hello")"), std::string::npos);
    sessions.push_back(std::move(s->first));
  }
  // When one ends, its slot is free again.
  sessions[0]->CloseNow();
  for (int i = 0; i < 1000; ++i) {
    Harness::Send(*c, R"({"type":"session","sid":"again)" + std::to_string(i) + "\"}");
    auto r = protocol::DecodeControl(Harness::Read(*c));
    ASSERT_TRUE(r.has_value());
    if (r->Accept) break;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(Admission, ConsentQuestionsTakeTurnsWithinOneTimeLimit) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"session","sid":"a","consent":true,"technician":"Anna"})");
  ASSERT_TRUE(h.ui->WaitAsks(1));
  Harness::Send(*c, R"({"type":"session","sid":"b","consent":true,"technician":"Bert"})");
  ASSERT_TRUE(h.clock->WaitPending(2));  // both time limits run
  h.clock->Advance(50s);
  EXPECT_EQ(h.ui->Asks().size(), 1u);  // one question at a time
  h.ui->PushAnswer(true);
  EXPECT_EQ(Harness::Read(*c), replyFor("a", true));
  ASSERT_TRUE(h.ui->WaitAsks(2));
  auto asks = h.ui->Asks();
  EXPECT_EQ(asks[0].technician, "Anna");
  EXPECT_EQ(asks[0].limit, 60s);
  EXPECT_EQ(asks[1].technician, "Bert");
  EXPECT_EQ(asks[1].limit, 10s);  // what is left of its 60 s
  h.ui->PushAnswer(false);
  EXPECT_EQ(Harness::Read(*c), replyFor("b", false));
}

TEST(Admission, WaitingPastTheLimitRefusesWithoutAQuestion) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"session","sid":"a","consent":true})");
  ASSERT_TRUE(h.ui->WaitAsks(1));
  Harness::Send(*c, R"({"type":"session","sid":"b","consent":true})");
  ASSERT_TRUE(h.clock->WaitPending(2));
  h.clock->Advance(60s);
  // Neither was answered in time: no refusal, but no answer.
  EXPECT_EQ(Harness::Read(*c), replyFor("b", false, "timeout"));
  EXPECT_EQ(h.ui->Asks().size(), 1u);
  h.ui->PushAnswer(false);
  EXPECT_EQ(Harness::Read(*c), replyFor("a", false, "timeout"));
}

// A "no" in time is a refusal without a message; one in the last moment
// before the limit, when the question closes by itself, is no answer.
TEST(Admission, ARefusalIsNotATimeOut) {
  struct Case {
    base::Duration waited;
    std::string message;
  };
  for (const Case& tc : {Case{0s, ""}, Case{59s, ""}, Case{59800ms, "timeout"}}) {
    Harness h;
    h.Start();
    auto c = h.Accept();
    Harness::Send(*c, R"({"type":"session","sid":"r","consent":true})");
    ASSERT_TRUE(h.ui->WaitAsks(1));
    ASSERT_TRUE(h.clock->WaitPending(1));
    h.clock->Advance(tc.waited);
    h.ui->PushAnswer(false);
    EXPECT_EQ(Harness::Read(*c), replyFor("r", false, tc.message)) << tc.waited.count();
    h.Stop();
  }
}

TEST(Admission, CancelDuringTheQuestionDropsTheAnswer) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"session","sid":"x","consent":true})");
  ASSERT_TRUE(h.ui->WaitAsks(1));
  Harness::Send(*c, R"({"type":"cancel","sid":"x"})");
  Harness::Send(*c, R"({"type":"host_inventory","request_id":"mark"})");
  auto mark = protocol::DecodeControl(Harness::Read(*c));
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->RequestID, "mark");
  h.ui->PushAnswer(true);
  Harness::Send(*c, R"({"type":"host_inventory","request_id":"after"})");
  auto next = protocol::DecodeControl(Harness::Read(*c));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->RequestID, "after");  // no session_reply for x
  EXPECT_TRUE(h.server.Requests().size() == 1u);  // and no session dial
}

long threadCount() {
  long n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server that sends requests and never reads the replies holds the read
// loop in its reply, not thousands of tasks: the agent's threads stay
// bounded by its slots.
TEST(Admission, ARequestFloodCostsNoTasks) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  for (int i = 0; i < 5; ++i) {
    Harness::Send(*c, R"({"type":"session","sid":"hold)" + std::to_string(i) + R"(","consent":true})");
  }
  ASSERT_TRUE(h.ui->WaitAsks(1));
  long before = threadCount();
  // Long session identifiers make the replies fill the socket's buffers.
  std::string pad(4000, 'x');
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    for (int i = 0; i < 3000 && sending; ++i) {
      auto st = c->Write(base::Background(), ws::MessageType::kText,
                         R"({"type":"session","sid":")" + pad + std::to_string(i) + "\"}");
      if (!st) break;
    }
  });
  long most = before;
  for (int i = 0; i < 400; ++i) {
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(most - before, 20) << "threads grew from " << before << " to " << most;
  sending = false;
  c->CloseNow();
  flood.join();
  for (int i = 0; i < 5; ++i) h.ui->PushAnswer(false);
}

// Run returns only once the sessions it started have ended.
TEST(Admission, RunWaitsForItsSessions) {
  Harness h;
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"session","sid":"w1"})");
  EXPECT_EQ(Harness::Read(*c), replyFor("w1", true));
  auto [actx, stop] = base::WithTimeout(base::Background(), 10s);
  auto s = h.server.Accept(actx);
  stop();
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(Harness::Read(*s->first).find(R"("t":"hello")"), std::string::npos);
  h.Stop();
  auto events = h.ui->SessionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].started);
}

// A session's recording question goes through the same turn and time limit
// as the consent questions: it waits for the open one and gets what is left.
TEST(Admission, SessionQuestionsTakeTheConsentTurn) {
  Harness h;
  auto a = std::make_shared<agent>(h.opts);
  auto e = a->env();
  ASSERT_TRUE(e.ask);
  std::atomic<bool> consent{false}, recording{true};
  std::thread first([&] { consent = a->askConsent(h.ctx, "Anna"); });
  ASSERT_TRUE(h.ui->WaitAsks(1));
  std::thread second([&] {
    recording = e.ask(h.ctx, [&](base::Duration left) { return h.ui->AskRecording("Bert", left, nullptr); });
  });
  ASSERT_TRUE(h.clock->WaitPending(2));  // both time limits run
  h.clock->Advance(20s);
  EXPECT_EQ(h.ui->Asks().size(), 1u);
  h.ui->PushAnswer(true);
  first.join();
  ASSERT_TRUE(h.ui->WaitAsks(2));
  auto asks = h.ui->Asks();
  EXPECT_EQ(asks[1].kind, testsupport::FakeUI::AskKind::kRecording);
  EXPECT_EQ(asks[1].limit, 40s);
  h.ui->PushAnswer(false);
  second.join();
  EXPECT_TRUE(consent);
  EXPECT_FALSE(recording);
  h.opts.UI = nullptr;
  auto without = std::make_shared<agent>(h.opts);
  auto none = without->env();
  bool asked = false;
  EXPECT_FALSE(none.ask(h.ctx, [&](base::Duration) { return asked = true; }));
  EXPECT_FALSE(asked);
}

TEST(Admission, WithoutInterfaceConsentIsRefused) {
  Harness h;
  h.opts.UI = nullptr;
  h.Start();
  auto c = h.Accept();
  Harness::Send(*c, R"({"type":"session","sid":"q","consent":true})");
  EXPECT_EQ(Harness::Read(*c), replyFor("q", false));
}

}  // namespace
}  // namespace quillowmar::client

namespace quillowmar::client {
namespace {

bool waitSlotsFree(agent& a) {
  // Generous: a loaded machine may take a while to fail the session's dial.
  for (int i = 0; i < 20000 && a.slots.Len() != 0; ++i) std::this_thread::sleep_for(1ms);
  return a.slots.Len() == 0;
}

TEST(Admission, SlotsComeBackExactlyOnce) {
  struct Case {
    const char* name;
    bool consent;
    std::function<void(Harness&, ws::Conn&, const std::string& sid)> act;
  } cases[] = {
      {"dial failure", false, [](Harness& h, ws::Conn& c, const std::string&) {
         h.server.RejectWith(500);
         (void)Harness::Read(c);
       }},
      {"refusal", true, [](Harness& h, ws::Conn& c, const std::string&) {
         h.ui->PushAnswer(false);
         (void)Harness::Read(c);
       }},
      {"cancel", true, [](Harness& h, ws::Conn& c, const std::string& sid) {
         ASSERT_TRUE(h.ui->WaitAsks(static_cast<size_t>(sid.back() - '0') + 1));
         Harness::Send(c, R"({"type":"cancel","sid":")" + sid + "\"}");
         // The read loop handles messages in order: once this is answered,
         // the cancel has been seen.
         Harness::Send(c, R"({"type":"host_inventory","request_id":"mark"})");
         EXPECT_NE(Harness::Read(c).find("inventory_reply"), std::string::npos);
         h.ui->PushAnswer(true);
       }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto a = std::make_shared<agent>(h.opts);
    a->agentCtx = h.ctx;
    std::thread conn([&] { (void)a->connect(h.ctx); });
    // A failed assertion below returns early: the connection ends first.
    auto joined = base::Defer([&] {
      h.cancel();
      if (conn.joinable()) conn.join();
    });
    auto c = h.Accept();
    for (int i = 0; i < 5; ++i) {
      std::string sid = std::string(tc.name) + std::to_string(i);
      Harness::Send(*c, R"({"type":"session","sid":")" + sid + R"(","consent":)" + (tc.consent ? "true" : "false") + "}");
      tc.act(h, *c, sid);
      ASSERT_TRUE(waitSlotsFree(*a));
    }
    h.server.RejectWith(0);
    for (int i = 0; i < 6; ++i) Harness::Send(*c, R"({"type":"session","sid":"n)" + std::to_string(i) + "\"}");
    int accepted = 0, busy = 0;
    for (int i = 0; i < 6; ++i) {
      auto r = protocol::DecodeControl(Harness::Read(*c));
      ASSERT_TRUE(r.has_value());
      accepted += r->Accept;
      busy += r->Message == "busy";
    }
    EXPECT_EQ(accepted, 5);
    EXPECT_EQ(busy, 1);
  }
}

}  // namespace
}  // namespace quillowmar::client
