// Stalled and silent peers on the control and session sockets: each is given
// up within the liveness limits (shortened here), the control connection is
// dialled again and the session slots come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "agent/client/control_testing.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/scope.hpp"

namespace quillowmar::client {
namespace {

using ::testing::HasSubstr;

constexpr auto kIdle = 300ms;
constexpr auto kStall = 200ms;

bool slotsFree(agent& a) {
  for (int i = 0; i < 20000 && a.slots.Len() != 0; ++i) std::this_thread::sleep_for(1ms);
  return a.slots.Len() == 0;
}

size_t requestsTo(const testsupport::WsTestServer& srv, std::string_view prefix) {
  size_t n = 0;
  for (const auto& r : srv.Requests()) n += r.target.starts_with(prefix);
  return n;
}

bool waitRequests(const testsupport::WsTestServer& srv, std::string_view prefix, size_t n) {
  for (int i = 0; i < 10000 && requestsTo(srv, prefix) < n; ++i) std::this_thread::sleep_for(1ms);
  return requestsTo(srv, prefix) >= n;
}

// controlReader reads the server's end of the control socket all the time,
// as a live server does (the test server answers pings only while it
// reads), and hands on each message.
class controlReader {
 public:
  explicit controlReader(ws::Conn& c) : c_(c), thread_([this] { loop(); }) {}
  ~controlReader() {
    stop_();
    thread_.join();
  }
  std::optional<protocol::Control> Next() {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto m = got_.Recv(ctx);
    stop();
    if (!m) return std::nullopt;
    auto r = protocol::DecodeControl(*m);
    if (!r) return std::nullopt;
    return *r;
  }

 private:
  void loop() {
    for (;;) {
      auto m = c_.Read(ctx_);
      if (!m || !got_.Send(ctx_, std::move(m->data))) return;
    }
  }
  ws::Conn& c_;
  base::Chan<std::string> got_{64};
  base::Ctx ctx_;
  base::CancelFunc stop_;
  bool init_ = [this] {
    std::tie(ctx_, stop_) = base::WithCancel(base::Background());
    return true;
  }();
  std::thread thread_;
};

// A control server that stops in the middle of a frame, TCP alive, is given
// up after the idle limit; the client waits its retry delay and dials again.
TEST(Liveness, ControlServerStalledMidFrameIsGivenUpAndDialledAgain) {
  TempDir dir;
  Harness h;
  h.opts.IdleTimeout = kIdle;
  h.opts.Logger = FileLogger(dir.File("agent.log"));
  h.server.StallMidFrame("/ws/agent");
  h.Start();
  EXPECT_EQ(h.NextSleep(), 1s);
  EXPECT_THAT(testsupport::FileText(dir.File("agent.log")),
              HasSubstr("control connection: websocket read: nothing from the peer for 300 ms"));
  ASSERT_FALSE(h.ui->Statuses().empty());
  EXPECT_THAT(h.ui->Statuses().back(), HasSubstr("Grund: websocket read: nothing from the peer for 300 ms"));
  h.server.StallMidFrame("");
  h.clock->Advance(1s);
  std::string hello;
  auto c = h.Accept(&hello);
  ASSERT_TRUE(c);
  EXPECT_THAT(hello, HasSubstr(R"("type":"hello")"));
  EXPECT_EQ(requestsTo(h.server, "/ws/agent"), 2u);
}

// Sessions against a peer that is no peer any more: each kind holds all five
// slots at first, and every slot comes back once the limits have run out, so
// the next technicians are admitted instead of hearing "busy".
TEST(Liveness, StalledSessionsGiveTheirSlotsBack) {
  TempDir dir;
  const std::string big = dir.File("big");
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    bool stallMidFrame;  // the session socket stops in the middle of a frame
    // What the viewer does with its accepted socket until the session ends
    // (never reading); none: the socket is never accepted (mid-frame stall).
    std::function<void(ws::Conn&, const base::Ctx&)> viewer;
    const char* why;  // the log line of the session's end
  } cases[] = {
      {"mid-frame", true, nullptr, "nothing from the peer for 300 ms"},
      // Reads nothing and says nothing: its silence (no pong) ends it.
      {"silent", false, [](ws::Conn&, const base::Ctx& ctx) { ctx->Wait(); },
       "nothing from the peer for 300 ms"},
      // Keeps talking (so it is never silent) and asks for a download it
      // acknowledges at once, but reads nothing: the agent's write stalls.
      {"talking", false,
       [&big](ws::Conn& v, const base::Ctx& ctx) {
         if (!v.Write(ctx, ws::MessageType::kText, R"({"t":"fget","id":7,"path":")" + big + "\"}")) return;
         while (!ctx->Done()) {
           if (!v.Write(ctx, ws::MessageType::kText, R"({"t":"fack","id":7,"size":268435456})")) return;
           std::this_thread::sleep_for(10ms);
         }
       },
       "no progress for 200 ms, the peer does not read"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir logs;
    Harness h;
    h.opts.IdleTimeout = kIdle;
    h.opts.WriteStall = kStall;
    h.opts.Desktop = std::make_shared<testsupport::FakeDesktop>();
    h.opts.Logger = FileLogger(logs.File("agent.log"));
    if (tc.stallMidFrame) h.server.StallMidFrame("/ws/agent/session");
    auto a = std::make_shared<agent>(h.opts);
    a->agentCtx = h.ctx;
    auto [vctx, stopViewers] = base::WithCancel(base::Background());
    std::vector<std::thread> viewers;
    std::thread conn([&] { (void)a->connect(h.ctx); });
    auto joined = base::Defer([&] {
      stopViewers();
      for (auto& v : viewers) v.join();
      h.cancel();
      conn.join();
    });
    auto c = h.Accept();
    ASSERT_TRUE(c);
    controlReader replies(*c);
    for (int i = 0; i < 5; ++i) Harness::Send(*c, R"({"type":"session","sid":"s)" + std::to_string(i) + "\"}");
    for (int i = 0; i < 5; ++i) {
      auto r = replies.Next();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->Accept) << r->Message;
    }
    std::vector<std::shared_ptr<ws::Conn>> sockets;
    if (tc.viewer) {
      for (int i = 0; i < 5; ++i) {
        auto [actx, stop] = base::WithTimeout(base::Background(), 10s);
        auto s = h.server.Accept(actx);
        stop();
        ASSERT_TRUE(s.has_value());
        std::shared_ptr<ws::Conn> v = std::move(s->first);
        sockets.push_back(v);
        viewers.emplace_back([&tc, v, ctx = vctx] { tc.viewer(*v, ctx); });
      }
    } else {
      ASSERT_TRUE(waitRequests(h.server, "/ws/agent/session", 5));
    }
    ASSERT_TRUE(slotsFree(*a));
    EXPECT_THAT(testsupport::FileText(logs.File("agent.log")), HasSubstr(tc.why));
    for (int i = 0; i < 5; ++i) Harness::Send(*c, R"({"type":"session","sid":"n)" + std::to_string(i) + "\"}");
    for (int i = 0; i < 5; ++i) {
      auto r = replies.Next();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->Accept) << r->Message;
    }
  }
}

}  // namespace
}  // namespace quillowmar::client
