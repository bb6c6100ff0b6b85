#include "agent/client/http/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent/client/http/test_server.hpp"

namespace quillowmar::http {
namespace {

using testing::Received;
using testing::Reply;
using testing::TestServer;

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestServer srv([](const Received& r) { return Reply{201, "{\"echo\":\"" + r.method + " " + r.target + "\"}"}; });
  Request req{.method = "PATCH", .url = srv.URL() + "/api/x?y=1"};
  req.headers.push_back({"Authorization", "Bearer tok"});
  req.body = "{\"a\":1}";
  auto res = Do(base::Background(), req, Options{});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"echo\":\"PATCH /api/x?y=1\"}");
  EXPECT_FALSE(res->truncated);
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(got[0].headers["host"], "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(got[0].body, "{\"a\":1}");
}

TEST(Http, BodyIsCutAtTheLimit) {
  struct Case {
    size_t size, limit, want;
    bool truncated;
  };
  for (const Case& c : {Case{4096, 4096, 4096, false}, Case{4097, 4096, 4096, true}, Case{100000, 512, 512, true},
                        Case{0, 4096, 0, false}}) {
    TestServer srv([&](const Received&) { return Reply{200, std::string(c.size, 'x')}; });
    auto res = Do(base::Background(), Request{.method = "GET", .url = srv.URL() + "/"}, Options{.body_limit = c.limit});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body.size(), c.want) << c.size;
    EXPECT_EQ(res->truncated, c.truncated) << c.size;
  }
}

TEST(Http, TlsTrustsOnlyTheGivenCertificateBesidesTheSystemRoots) {
  TestServer srv([](const Received&) { return Reply{204}; }, /*tls=*/true);
  ASSERT_FALSE(srv.URL().empty());
  Request req{.method = "GET", .url = srv.URL() + "/"};
  auto ok = Do(base::Background(), req, Options{.ca_file = srv.CAFile()});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 204);

  auto refused = Do(base::Background(), req, Options{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("certificate"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().rfind("Get \"" + srv.URL() + "/\": ", 0), 0u) << refused.error().Message();
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer target([](const Received& r) { return Reply{200, r.method + ":" + r.body}; });
  int code = 302;
  TestServer srv([&](const Received&) {
    return Reply{code, "", {{"Location", target.URL() + "/there"}}};
  });
  Request post{.method = "POST", .url = srv.URL() + "/here", .body = "key"};
  auto plain = Do(base::Background(), post, Options{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(target.Count(), 0u);

  for (auto [c, want] : {std::pair{302, "GET:"}, {303, "GET:"}, {307, "POST:key"}, {308, "POST:key"}}) {
    code = c;
    auto res = Do(base::Background(), post, Options{.follow_redirects = true});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want) << c;
    EXPECT_EQ(res->url, target.URL() + "/there");
  }
}

TEST(Http, RedirectLoopsAndDowngradesStop) {
  TestServer loop([](const Received& r) { return Reply{302, "", {{"Location", r.target + "x"}}}; });
  auto res = Do(base::Background(), Request{.method = "GET", .url = loop.URL() + "/"},
                Options{.follow_redirects = true});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(loop.Count(), 11u);

  TestServer plain([](const Received&) { return Reply{200}; });
  TestServer tls([&](const Received&) { return Reply{307, "", {{"Location", plain.URL() + "/"}}}; }, true);
  auto down = Do(base::Background(), Request{.method = "POST", .url = tls.URL() + "/", .body = "secret"},
                 Options{.follow_redirects = true, .ca_file = tls.CAFile()});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("refusing a redirect from https"), std::string::npos);
  EXPECT_EQ(plain.Count(), 0u);
}

TEST(Http, TimeLimitAndCancellationEndAHangingExchange) {
  TestServer srv([](const Received&) { return Reply{.hold = true}; });
  auto clock = std::make_shared<base::ManualClock>();
  auto root = base::Background(clock);
  base::Result<Response> res;
  std::thread t([&] {
    res = Do(root, Request{.method = "GET", .url = srv.URL() + "/"}, Options{.timeout = base::seconds(15)});
  });
  ASSERT_TRUE(WaitFor([&] { return srv.Count() == 1; }));
  clock->Advance(base::seconds(15));
  t.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrorKind::kDeadline)) << res.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t2([&] { res = Do(ctx, Request{.method = "GET", .url = srv.URL() + "/"}, Options{}); });
  ASSERT_TRUE(WaitFor([&] { return srv.Count() == 2; }));
  cancel();
  t2.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrorKind::kCancelled)) << res.error().Message();
}

TEST(Http, RefusedConnectionIsATransportError) {
  int port;
  {
    TestServer gone([](const Received&) { return Reply{}; });
    port = gone.Port();
  }
  auto res = Do(base::Background(), Request{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/"},
                Options{});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("Post \"http://127.0.0.1:", 0), 0u) << res.error().Message();
  EXPECT_NE(res.error().Message().find("refused"), std::string::npos) << res.error().Message();
}

}  // namespace
}  // namespace quillowmar::http
