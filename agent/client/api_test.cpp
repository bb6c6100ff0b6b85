#include "agent/client/api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/client/http/test_server.hpp"

namespace quillowmar::client {
namespace {

using http::testing::Received;
using http::testing::Reply;
using http::testing::TestServer;

const std::string kChallenge(43, 'C');
const std::string kSecret = std::string(42, 's') + "_";

std::string challengeBody(const std::string& secret = kSecret, const std::string& challenge = kChallenge) {
  return "{\"Secret\":\"" + secret + "\",\"CHALLENGE\":\"" + challenge + "\"}";
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// waitForTick waits until the code under test sleeps for its next tick (the
// only timer of at most 3 s) and moves the clock there.
bool advanceToTick(base::ManualClock& clock) {
  bool found = WaitFor([&] {
    for (auto d : clock.PendingDurations()) {
      if (d <= kPollInterval) return true;
    }
    return false;
  });
  if (!found) return false;
  for (auto d : clock.PendingDurations()) {
    if (d <= kPollInterval) {
      clock.Advance(d);
      return true;
    }
  }
  return false;
}

// waitForSleep waits until a timer of exactly d is pending: the ticker's
// sleep, just started (the clock does not move meanwhile).
bool waitForSleep(base::ManualClock& clock, base::Duration d) {
  return WaitFor([&] {
    for (auto p : clock.PendingDurations()) {
      if (p == d) return true;
    }
    return false;
  });
}

OpenURL noBrowser = [](const std::string&) { return base::Ok(); };

TEST(HostPortalOrigin, Rules) {
  struct Case {
    std::string server;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://portal.example", "https://portal.example"},
           {"https://portal.example/", "https://portal.example"},
           {"https://portal.example:8443", "https://portal.example:8443"},
           {"https://portal.example/portal", std::nullopt},
           {"https://portal.example?", std::nullopt},
           {"https://portal.example/#x", std::nullopt},
           {"https://user@portal.example", std::nullopt},
           {"http://portal.example", std::nullopt},
           {"https://", std::nullopt},
           {"portal.example", std::nullopt},
       }) {
    EXPECT_EQ(hostPortalOrigin(c.server), c.want) << c.server;
  }
}

TEST(Challenge, OnlyUnpaddedUrlSafeBase64OfThirtyTwoBytes) {
  EXPECT_TRUE(ValidChallenge(std::string(43, 'A')));
  EXPECT_TRUE(ValidChallenge(std::string(21, '-') + std::string(22, '_')));
  EXPECT_FALSE(ValidChallenge(std::string(42, 'A')));
  EXPECT_FALSE(ValidChallenge(std::string(44, 'A')));
  EXPECT_FALSE(ValidChallenge(std::string(42, 'A') + "+"));
  EXPECT_FALSE(ValidChallenge(std::string(42, 'A') + "/"));
  EXPECT_FALSE(ValidChallenge(std::string(42, 'A') + "="));
}

TEST(Api, AServerWithAPathFailsEveryPortalCallBeforeAnyRequestButRegistrationWorks) {
  TestServer srv([](const Received&) { return Reply{200, "{\"device_id\":\"d1\",\"token\":\"t1\"}"}; }, true);
  const Transport tr{srv.CAFile()};
  const std::string server = srv.URL() + "/portal";
  auto ctx = base::Background();

  auto e = Enroll(ctx, server, "mac", noBrowser, tr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "die Host-Registrierung benötigt eine HTTPS-Serveradresse ohne Pfad");
  auto l = LinkTenant(ctx, server, "d1", "t1", noBrowser, nullptr, tr);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "die Mandantenverbindung benötigt eine HTTPS-Serveradresse ohne Pfad");
  auto g = GetHostAccess(ctx, server, "d1", "t1", tr);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "Host-Freigaben benötigen eine HTTPS-Serveradresse ohne Pfad");
  auto c = ChangeHostAccess(ctx, server, "d1", "t1", true, "", tr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "Host-Freigaben benötigen eine HTTPS-Serveradresse ohne Pfad");
  auto u = Unregister(ctx, server, "d1", "t1", tr);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "Geräteabmeldung benötigt eine HTTPS-Serveradresse ohne Pfad");
  EXPECT_EQ(srv.Count(), 0u);

  auto r = Register(ctx, server + "/", "key-1", "mac", tr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Server, server);
  EXPECT_EQ(r->DeviceID, "d1");
  EXPECT_EQ(r->Token, "t1");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/portal/api/agent/register");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers.count("authorization"), 0u);
  EXPECT_EQ(got[0].body, "{\"hostname\":\"mac\",\"key\":\"key-1\"}");
}

TEST(Api, RegistrationAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success
  };
  const std::string longBody = "  " + std::string(600, 'x');
  for (const Case& c : std::vector<Case>{
           {200, "{\"DEVICE_ID\":\"d\",\"Token\":\"t\",\"extra\":1}", ""},
           {200, "{\"device_id\":\"d\",\"token\":\"\"}", "registration: incomplete response"},
           {403, "  ungültiger Schlüssel\n", "registration failed: HTTP 403: ungültiger Schlüssel"},
           {500, longBody, "registration failed: HTTP 500: " + std::string(510, 'x')},
       }) {
    TestServer srv([&](const Received&) { return Reply{c.status, c.body}; });
    auto r = Register(base::Background(), srv.URL(), "k", "mac");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // A body longer than the limit is cut and then fails to decode.
  TestServer big([](const Received&) {
    return Reply{200, "{\"device_id\":\"d\",\"token\":\"t\",\"pad\":\"" + std::string(5000, 'p') + "\"}"};
  });
  EXPECT_FALSE(Register(base::Background(), big.URL(), "k", "mac"));
}

TEST(Api, RegistrationFollowsRedirects) {
  TestServer target([](const Received& r) {
    if (r.method != "POST") return Reply{405};
    return Reply{200, "{\"device_id\":\"d\",\"token\":\"t\"}"};
  });
  TestServer srv([&](const Received&) { return Reply{308, "", {{"Location", target.URL() + "/api/agent/register"}}}; });
  auto r = Register(base::Background(), srv.URL(), "k", "mac");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Server, srv.URL());
  ASSERT_EQ(target.Count(), 1u);
  EXPECT_EQ(target.Requests()[0].body, "{\"hostname\":\"mac\",\"key\":\"k\"}");
}

TEST(Api, EnrollmentPollsUntilConfirmed) {
  std::atomic<int> finishes{0};
  TestServer srv(
      [&](const Received& r) {
        if (r.target == "/api/agent/enrollment/start") return Reply{200, challengeBody()};
        if (r.target == "/api/agent/enrollment/finish") {
          if (++finishes < 3) return Reply{202};
          return Reply{200, "{\"device_id\":\"dev-7\",\"token\":\"tok-7\"}"};
        }
        return Reply{404};
      },
      true);
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::WithTimeout(base::Background(clock), base::minutes(10));
  std::string opened;
  base::Result<Credentials> res;
  std::thread t([&] {
    res = Enroll(
        ctx, srv.URL() + "/", "mac",
        [&](const std::string& url) {
          opened = url;
          return base::Ok();
        },
        Transport{srv.CAFile()});
  });
  // The first finish goes out at once, the others on the ticks.
  ASSERT_TRUE(WaitFor([&] { return finishes == 1; }));
  ASSERT_TRUE(advanceToTick(*clock));
  ASSERT_TRUE(WaitFor([&] { return finishes == 2; }));
  ASSERT_TRUE(advanceToTick(*clock));
  t.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Server, srv.URL());
  EXPECT_EQ(res->DeviceID, "dev-7");
  EXPECT_EQ(res->Token, "tok-7");
  EXPECT_EQ(opened, srv.URL() + "/host-enrollment#enroll=" + kChallenge);
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, "{\"hostname\":\"mac\"}");
  EXPECT_EQ(got[1].body, "{\"secret\":\"" + kSecret + "\"}");
  EXPECT_EQ(got[1].headers.count("authorization"), 0u);
  cancel();
}

TEST(Api, EnrollmentEndsWhenTheCallersContextEndsWhileWaiting) {
  TestServer srv(
      [&](const Received& r) {
        if (r.target == "/api/agent/enrollment/start") return Reply{200, challengeBody()};
        return Reply{202};
      },
      true);
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::WithCancel(base::Background(clock));
  base::Result<Credentials> res;
  std::thread t([&, ctx = ctx] { res = Enroll(ctx, srv.URL(), "mac", noBrowser, Transport{srv.CAFile()}); });
  ASSERT_TRUE(advanceToTick(*clock));  // 3 s
  ASSERT_TRUE(WaitFor([&] { return srv.Count() == 3; }));
  ASSERT_TRUE(waitForSleep(*clock, kPollInterval));
  cancel();
  t.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "Zeitlimit für die Bestätigung erreicht: context canceled");
}

TEST(Api, EnrollmentRefusals) {
  struct Case {
    std::string name;
    Reply start;
    Reply finish;
    std::string want;
  };
  const std::vector<Case> cases{
      {"pending start", Reply{202}, Reply{}, "ungültige Antwort auf die Registrierungsanfrage"},
      {"42 characters", Reply{200, challengeBody(kSecret, std::string(42, 'C'))}, Reply{},
       "ungültige Antwort auf die Registrierungsanfrage"},
      {"44 characters", Reply{200, challengeBody(kSecret, std::string(44, 'C'))}, Reply{},
       "ungültige Antwort auf die Registrierungsanfrage"},
      {"plus", Reply{200, challengeBody(kSecret, std::string(42, 'C') + "+")}, Reply{},
       "ungültige Antwort auf die Registrierungsanfrage"},
      {"slash in the secret", Reply{200, challengeBody(std::string(42, 's') + "/")}, Reply{},
       "ungültige Antwort auf die Registrierungsanfrage"},
      {"redirect", Reply{302, "", {{"Location", "https://127.0.0.1:1/"}}}, Reply{},
       "Host-Registrierung fehlgeschlagen (HTTP 302)"},
      {"error record", Reply{403, "{\"error\":\"Gerät gesperrt\"}"}, Reply{},
       "Host-Registrierung: Gerät gesperrt (HTTP 403)"},
      {"empty token", Reply{200, challengeBody()}, Reply{200, "{\"device_id\":\"d\",\"token\":\"\"}"},
       "unvollständige Geräteanmeldedaten"},
      {"finish refused", Reply{200, challengeBody()}, Reply{410, "kein JSON"},
       "Host-Registrierung fehlgeschlagen (HTTP 410)"},
  };
  for (const Case& c : cases) {
    TestServer srv([&](const Received& r) { return r.target.ends_with("/start") ? c.start : c.finish; }, true);
    auto res = Enroll(base::Background(), srv.URL(), "mac", noBrowser, Transport{srv.CAFile()});
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }
  TestServer srv([&](const Received&) { return Reply{200, challengeBody()}; }, true);
  auto res = Enroll(
      base::Background(), srv.URL(), "mac", [](const std::string&) { return base::Fail(base::Error("kein open")); },
      Transport{srv.CAFile()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "Browser konnte nicht geöffnet werden: kein open");
  EXPECT_EQ(srv.Count(), 1u);
}

TEST(Api, LinkWaitsBeforeEveryPollAndReportsProgress) {
  std::atomic<int> finishes{0};
  TestServer srv(
      [&](const Received& r) {
        if (r.target == "/api/agent/link/start") return Reply{200, challengeBody()};
        if (++finishes < 2) return Reply{202};
        return Reply{200, "{\"tenant\":\"Muster GmbH\"}"};
      },
      true);
  auto clock = std::make_shared<base::ManualClock>();
  auto ctx = base::Background(clock);
  std::vector<std::string> progress;
  base::Result<std::string> res;
  std::thread t([&] {
    res = LinkTenant(
        ctx, srv.URL(), "dev 1/2", "tok-9", noBrowser, [&](const std::string& s) { progress.push_back(s); },
        Transport{srv.CAFile()});
  });
  ASSERT_TRUE(advanceToTick(*clock));
  ASSERT_TRUE(WaitFor([&] { return finishes == 1; }));
  ASSERT_TRUE(advanceToTick(*clock));
  t.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, "Muster GmbH");
  EXPECT_EQ(progress, (std::vector<std::string>{"Anfrage wird erstellt …",
                                                "Bitte im Browser beim anderen Mandanten anmelden und bestätigen …"}));
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, "{\"device_id\":\"dev 1/2\"}");
  EXPECT_EQ(got[1].body, "{\"device_id\":\"dev 1/2\",\"secret\":\"" + kSecret + "\"}");
  for (const auto& r : got) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-9");
}

TEST(Api, LinkRefusals) {
  struct Case {
    std::string name;
    Reply start;
    Reply finish;
    std::string want;
    bool polls = false;
  };
  const std::vector<Case> cases{
      {"expired", Reply{200, challengeBody()}, Reply{410}, "Anfrage abgelaufen – bitte erneut starten", true},
      {"44 characters", Reply{200, challengeBody(std::string(44, 's'))}, Reply{},
       "ungültige Antwort auf die Verbindungsanfrage"},
      {"redirect", Reply{302}, Reply{}, "Mandantenverbindung fehlgeschlagen (HTTP 302)"},
      {"blank error", Reply{500, "{\"error\":\"  \"}"}, Reply{}, "Mandantenverbindung fehlgeschlagen (HTTP 500)"},
      {"error", Reply{409, "{\"Error\":\" schon verbunden \"}"}, Reply{}, "schon verbunden (HTTP 409)"},
      {"no tenant", Reply{200, challengeBody()}, Reply{200, "{}"}, "unvollständige Antwort des Servers", true},
  };
  for (const Case& c : cases) {
    TestServer srv([&](const Received& r) { return r.target.ends_with("/start") ? c.start : c.finish; }, true);
    auto clock = std::make_shared<base::ManualClock>();
    base::Result<std::string> res;
    std::thread t([&] { res = LinkTenant(base::Background(clock), srv.URL(), "d", "t", noBrowser, nullptr, Transport{srv.CAFile()}); });
    if (c.polls) {
      EXPECT_TRUE(advanceToTick(*clock)) << c.name;
    }
    t.join();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }
  // The time limit ends the wait without the context's text.
  TestServer srv([&](const Received&) { return Reply{200, challengeBody()}; }, true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto res = LinkTenant(ctx, srv.URL(), "d", "t", noBrowser, nullptr, Transport{srv.CAFile()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "Mandantenverbindung: Post \"" + srv.URL() + "/api/agent/link/start\": context canceled");
}

TEST(Api, LinkEndsWhenTheCallersContextEndsWhileWaiting) {
  TestServer srv([&](const Received&) { return Reply{200, challengeBody()}; }, true);
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::WithCancel(base::Background(clock));
  base::Result<std::string> res;
  std::thread t([&, ctx = ctx] {
    res = LinkTenant(ctx, srv.URL(), "d", "t", noBrowser, nullptr, Transport{srv.CAFile()});
  });
  ASSERT_TRUE(waitForSleep(*clock, kPollInterval));
  cancel();
  t.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "Zeitlimit für die Bestätigung erreicht");
  EXPECT_EQ(srv.Count(), 1u);
}

TEST(Api, HostAccessReadAndChange) {
  struct Case {
    Reply reply;
    std::string want;  // empty: success
  };
  const std::vector<Case> reads{
      {Reply{200, "{\"Tenants\":[\"A\",\"B\"],\"direct\":true}"}, ""},
      {Reply{200, "{\"tenants\":[],\"direct\":false}"}, ""},
      {Reply{200, "{\"tenants\":[\"A\"]}"}, "unvollständige Antwort zu den Host-Freigaben"},
      {Reply{200, "{\"tenants\":null,\"direct\":true}"}, "unvollständige Antwort zu den Host-Freigaben"},
      {Reply{200, "{\"tenants\":\"A\",\"direct\":true}"}, "ungültige Antwort zu den Host-Freigaben: "},
      {Reply{302}, "Anfrage zu Host-Freigaben fehlgeschlagen (HTTP 302)"},
      {Reply{404}, "Host-Freigaben sind auf diesem Server nicht verfügbar. Bitte den Server aktualisieren"},
      {Reply{405}, "Host-Freigaben sind auf diesem Server nicht verfügbar. Bitte den Server aktualisieren"},
      {Reply{403, "{\"error\":\"nicht erlaubt\"}"}, "nicht erlaubt (HTTP 403)"},
  };
  for (const Case& c : reads) {
    TestServer srv([&](const Received&) { return c.reply; }, true);
    auto res = GetHostAccess(base::Background(), srv.URL(), "dev/1", "tok", Transport{srv.CAFile()});
    if (c.want.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want);
    }
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/api/agent/access/dev%2F1");
    EXPECT_EQ(got[0].headers["authorization"], "Bearer tok");
    EXPECT_EQ(got[0].headers.count("content-type"), 0u);
  }
  TestServer srv([](const Received&) { return Reply{200, "{\"tenants\":[\"A\",\"B\"],\"direct\":true}"}; }, true);
  auto res = GetHostAccess(base::Background(), srv.URL(), "d", "t", Transport{srv.CAFile()});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Tenants, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(res->Direct);

  int status = 204;
  TestServer change([&](const Received&) { return Reply{status}; }, true);
  Transport tr{change.CAFile()};
  ASSERT_TRUE(ChangeHostAccess(base::Background(), change.URL(), "d", "t", false, "", tr));
  ASSERT_TRUE(ChangeHostAccess(base::Background(), change.URL(), "d", "t", std::nullopt, "Muster GmbH", tr));
  status = 200;
  auto bad = ChangeHostAccess(base::Background(), change.URL(), "d", "t", true, "", tr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Anfrage zu Host-Freigaben fehlgeschlagen (HTTP 200)");
  auto got = change.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "PATCH");
  EXPECT_EQ(got[0].body, "{\"direct\":false}");
  EXPECT_EQ(got[1].body, "{\"remove_tenant\":\"Muster GmbH\"}");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
}

TEST(Api, Unregister) {
  int status = 204;
  TestServer srv([&](const Received&) { return Reply{status}; }, true);
  Transport tr{srv.CAFile()};
  ASSERT_TRUE(Unregister(base::Background(), srv.URL() + "/", "dev-1", "tok-1", tr));
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/agent/unregister");
  EXPECT_EQ(got[0].body, "{\"device_id\":\"dev-1\"}");
  EXPECT_EQ(got[0].headers["authorization"], "Bearer tok-1");
  for (int s : {200, 302, 500}) {
    status = s;
    auto r = Unregister(base::Background(), srv.URL(), "dev-1", "tok-1", tr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Geräteabmeldung fehlgeschlagen (HTTP " + std::to_string(s) +
                                       "). Bitte Verbindung prüfen und Deinstallation erneut starten");
  }
  auto refused = Unregister(base::Background(), "https://127.0.0.1:1", "d", "t", tr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("Geräteabmeldung: Post \"https://127.0.0.1:1/api/agent/unregister\": ", 0), 0u)
      << refused.error().Message();
}

}  // namespace
}  // namespace quillowmar::client

namespace quillowmar::client {
namespace {

// Every call ends at its own time limit when the server never answers:
// 15 s for the host-portal calls, 30 s for registration and unregistration.
TEST(Api, TimeLimitsPerCall) {
  struct Case {
    std::string name;
    base::Duration limit;
    std::function<base::Status(const base::Ctx&, const std::string&, const Transport&)> call;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"register", kLongRequestLimit,
       [](const base::Ctx& c, const std::string& s, const Transport& t) {
         return base::StatusOf(Register(c, s, "k", "mac", t));
       },
       "Post \""},
      {"unregister", kLongRequestLimit,
       [](const base::Ctx& c, const std::string& s, const Transport& t) { return Unregister(c, s, "d", "t", t); },
       "Geräteabmeldung: Post \""},
      {"enroll", kPortalRequestLimit,
       [](const base::Ctx& c, const std::string& s, const Transport& t) {
         return base::StatusOf(Enroll(c, s, "mac", noBrowser, t));
       },
       "Post \""},
      {"link", kPortalRequestLimit,
       [](const base::Ctx& c, const std::string& s, const Transport& t) {
         return base::StatusOf(LinkTenant(c, s, "d", "t", noBrowser, nullptr, t));
       },
       "Mandantenverbindung: Post \""},
      {"access", kPortalRequestLimit,
       [](const base::Ctx& c, const std::string& s, const Transport& t) {
         return base::StatusOf(GetHostAccess(c, s, "d", "t", t));
       },
       "Host-Freigaben: Get \""},
      {"change", kPortalRequestLimit,
       [](const base::Ctx& c, const std::string& s, const Transport& t) {
         return ChangeHostAccess(c, s, "d", "t", true, "", t);
       },
       "Host-Freigaben: Patch \""},
  };
  for (const Case& c : cases) {
    TestServer srv([](const Received&) { return Reply{.hold = true}; }, true);
    auto clock = std::make_shared<base::ManualClock>();
    base::Status st;
    std::thread t([&] { st = c.call(base::Background(clock), srv.URL(), Transport{srv.CAFile()}); });
    ASSERT_TRUE(waitForSleep(*clock, c.limit)) << c.name;
    ASSERT_TRUE(WaitFor([&] { return srv.Count() == 1; })) << c.name;
    clock->Advance(c.limit - base::seconds(1));
    EXPECT_EQ(srv.Count(), 1u);
    clock->Advance(base::seconds(1));
    t.join();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kDeadline)) << c.name;
  }
}

}  // namespace
}  // namespace quillowmar::client
