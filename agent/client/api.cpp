#include "agent/client/api.hpp"

#include <tuple>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "agent/client/http/http.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/base/text.hpp"
#include "internal/base/ticker.hpp"

namespace quillowmar::client {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// ---- records of the requests and answers

struct HostnameBody {
  std::string Hostname;
  static constexpr auto JsonFields() { return std::tuple{base::json::Always("hostname", &HostnameBody::Hostname)}; }
};
struct RegisterBody {
  std::string Hostname;
  std::string Key;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Always("hostname", &RegisterBody::Hostname),
                      base::json::Always("key", &RegisterBody::Key)};
  }
};
struct SecretBody {
  std::string Secret;
  static constexpr auto JsonFields() { return std::tuple{base::json::Always("secret", &SecretBody::Secret)}; }
};
struct DeviceBody {
  std::string DeviceID;
  static constexpr auto JsonFields() { return std::tuple{base::json::Always("device_id", &DeviceBody::DeviceID)}; }
};
struct DeviceSecretBody {
  std::string DeviceID;
  std::string Secret;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Always("device_id", &DeviceSecretBody::DeviceID),
                      base::json::Always("secret", &DeviceSecretBody::Secret)};
  }
};

struct DeviceCredentials {
  std::string DeviceID;
  std::string Token;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Always("device_id", &DeviceCredentials::DeviceID),
                      base::json::Always("token", &DeviceCredentials::Token)};
  }
};
struct Challenge {
  std::string Secret;
  std::string Challenge_;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Always("secret", &Challenge::Secret),
                      base::json::Always("challenge", &Challenge::Challenge_)};
  }
};
struct TenantAnswer {
  std::string Tenant;
  static constexpr auto JsonFields() { return std::tuple{base::json::Always("tenant", &TenantAnswer::Tenant)}; }
};
struct HostAccessAnswer {
  std::optional<std::vector<std::string>> Tenants;
  std::optional<bool> Direct;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Always("tenants", &HostAccessAnswer::Tenants),
                      base::json::Always("direct", &HostAccessAnswer::Direct)};
  }
};
struct ErrorAnswer {
  std::string Error_;
  static constexpr auto JsonFields() { return std::tuple{base::json::Always("error", &ErrorAnswer::Error_)}; }
};

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// escapePathSegment escapes text for one path segment.
std::string escapePathSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~$&+,;=:@";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || kKeep.find(c) != kKeep.npos) {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

http::Request jsonPost(const std::string& url, std::string body, std::string_view token = {}) {
  http::Request r{.method = "POST", .url = url};
  r.headers.push_back({"Content-Type", "application/json"});
  if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  r.body = std::move(body);
  return r;
}

http::Options portalOptions(const Transport& tr, size_t limit = kBodyLimit) {
  return http::Options{.timeout = kPortalRequestLimit, .follow_redirects = false, .body_limit = limit,
                       .ca_file = tr.ca_file};
}

template <class T>
struct Answer {
  bool pending = false;
  T value{};
};

// The enrollment and link exchanges differ only in their failure texts.
enum class Flow { kEnroll, kLink };

template <class T>
Result<Answer<T>> exchange(const base::Ctx& ctx, Flow flow, const http::Request& req, const Transport& tr) {
  auto res = http::Do(ctx, req, portalOptions(tr));
  if (!res) {
    if (flow == Flow::kLink) return Fail(Errorf("Mandantenverbindung: %w", res.error()));
    return Fail(res.error());
  }
  Answer<T> a;
  if (res->status == 200) {
    auto v = base::json::Decode<T>(res->body);
    if (!v) return Fail(v.error());
    a.value = std::move(*v);
    return a;
  }
  if (res->status == 202) {
    a.pending = true;
    return a;
  }
  if (flow == Flow::kLink && res->status == 410) return Fail(Error("Anfrage abgelaufen – bitte erneut starten"));
  auto e = base::json::Decode<ErrorAnswer>(res->body);
  if (flow == Flow::kLink) {
    std::string_view text = e ? base::TrimSpace(e->Error_) : std::string_view{};
    if (text.empty()) return Fail(Errorf("Mandantenverbindung fehlgeschlagen (HTTP %d)", res->status));
    return Fail(Errorf("%s (HTTP %d)", text, res->status));
  }
  if (!e || e->Error_.empty()) return Fail(Errorf("Host-Registrierung fehlgeschlagen (HTTP %d)", res->status));
  return Fail(Errorf("Host-Registrierung: %s (HTTP %d)", e->Error_, res->status));
}

Error ctxError(const base::Ctx& ctx) {
  Status st = ctx->Err();
  return st ? base::ErrCancelled() : st.error();
}

std::string confirmationPage(const std::string& origin, const std::string& challenge) {
  return origin + "/host-enrollment#enroll=" + challenge;
}

}  // namespace

std::optional<std::string> hostPortalOrigin(std::string_view server) {
  auto u = boost::urls::parse_uri(server);
  if (!u) return std::nullopt;
  if (u->scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (u->encoded_host().empty() || u->has_userinfo() || u->has_query() || u->has_fragment()) return std::nullopt;
  const std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;
  return "https://" + std::string(u->encoded_host_and_port());
}

bool ValidChallenge(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<Credentials> Register(const base::Ctx& ctx, std::string_view server, std::string_view key,
                             std::string_view hostname, const Transport& tr) {
  const std::string base = TrimSlashes(server);
  auto req = jsonPost(base + "/api/agent/register",
                      base::json::Encode(RegisterBody{std::string(hostname), std::string(key)}));
  auto res = http::Do(ctx, req,
                      http::Options{.timeout = kLongRequestLimit, .follow_redirects = true, .body_limit = kBodyLimit,
                                    .ca_file = tr.ca_file});
  if (!res) return Fail(res.error());
  if (res->status != 200) {
    std::string_view text = res->body;
    if (text.size() > kRegisterErrorLimit) text = text.substr(0, kRegisterErrorLimit);
    return Fail(Errorf("registration failed: HTTP %d: %s", res->status, base::TrimSpace(text)));
  }
  auto creds = base::json::Decode<DeviceCredentials>(res->body);
  if (!creds) return Fail(creds.error());
  if (creds->DeviceID.empty() || creds->Token.empty()) return Fail(Error("registration: incomplete response"));
  return Credentials{base, creds->DeviceID, creds->Token};
}

Result<Credentials> Enroll(const base::Ctx& ctx, std::string_view server, std::string_view hostname,
                           const OpenURL& open, const Transport& tr) {
  auto origin = hostPortalOrigin(server);
  if (!origin) return Fail(Error("die Host-Registrierung benötigt eine HTTPS-Serveradresse ohne Pfad"));
  auto start = exchange<Challenge>(
      ctx, Flow::kEnroll,
      jsonPost(*origin + "/api/agent/enrollment/start", base::json::Encode(HostnameBody{std::string(hostname)})), tr);
  if (!start) return Fail(start.error());
  if (!ValidChallenge(start->value.Secret) || !ValidChallenge(start->value.Challenge_)) {
    return Fail(Error("ungültige Antwort auf die Registrierungsanfrage"));
  }
  if (Status st = open(confirmationPage(*origin, start->value.Challenge_)); !st) {
    return Fail(Errorf("Browser konnte nicht geöffnet werden: %w", st.error()));
  }
  const std::string body = base::json::Encode(SecretBody{start->value.Secret});
  base::Ticker tick(ctx->clock(), kPollInterval);
  for (;;) {
    auto a = exchange<DeviceCredentials>(ctx, Flow::kEnroll, jsonPost(*origin + "/api/agent/enrollment/finish", body),
                                         tr);
    if (!a) return Fail(a.error());
    if (!a->pending) {
      if (a->value.DeviceID.empty() || a->value.Token.empty()) {
        return Fail(Error("unvollständige Geräteanmeldedaten"));
      }
      return Credentials{*origin, a->value.DeviceID, a->value.Token};
    }
    if (Status st = tick.Wait(ctx); !st) {
      return Fail(Errorf("Zeitlimit für die Bestätigung erreicht: %w", ctxError(ctx)));
    }
  }
}

Result<std::string> LinkTenant(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                               std::string_view token, const OpenURL& open, const Progress& progress,
                               const Transport& tr) {
  auto report = [&](const std::string& s) {
    if (progress) progress(s);
  };
  auto origin = hostPortalOrigin(server);
  if (!origin) return Fail(Error("die Mandantenverbindung benötigt eine HTTPS-Serveradresse ohne Pfad"));
  report("Anfrage wird erstellt …");
  auto start = exchange<Challenge>(
      ctx, Flow::kLink,
      jsonPost(*origin + "/api/agent/link/start", base::json::Encode(DeviceBody{std::string(deviceID)}), token), tr);
  if (!start) return Fail(start.error());
  if (!ValidChallenge(start->value.Secret) || !ValidChallenge(start->value.Challenge_)) {
    return Fail(Error("ungültige Antwort auf die Verbindungsanfrage"));
  }
  if (Status st = open(confirmationPage(*origin, start->value.Challenge_)); !st) {
    return Fail(Errorf("Browser konnte nicht geöffnet werden: %w", st.error()));
  }
  report("Bitte im Browser beim anderen Mandanten anmelden und bestätigen …");
  const std::string body = base::json::Encode(DeviceSecretBody{std::string(deviceID), start->value.Secret});
  base::Ticker tick(ctx->clock(), kPollInterval);
  for (;;) {
    if (Status st = tick.Wait(ctx); !st) return Fail(Error("Zeitlimit für die Bestätigung erreicht"));
    auto a = exchange<TenantAnswer>(ctx, Flow::kLink, jsonPost(*origin + "/api/agent/link/finish", body, token), tr);
    if (!a) return Fail(a.error());
    if (a->pending) continue;
    if (a->value.Tenant.empty()) return Fail(Error("unvollständige Antwort des Servers"));
    return a->value.Tenant;
  }
}

namespace {

// accessExchange sends one host-access request; a 200 answer's body is returned.
Result<std::string> accessExchange(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                                   std::string_view token, const std::string& method, std::string body,
                                   int expected, const Transport& tr) {
  auto origin = hostPortalOrigin(server);
  if (!origin) return Fail(Error("Host-Freigaben benötigen eine HTTPS-Serveradresse ohne Pfad"));
  http::Request req{.method = method, .url = *origin + "/api/agent/access/" + escapePathSegment(deviceID)};
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto res = http::Do(ctx, req, portalOptions(tr, kAccessBodyLimit));
  if (!res) return Fail(Errorf("Host-Freigaben: %w", res.error()));
  if (res->status == expected) return std::move(res->body);
  if (res->status == 404 || res->status == 405) {
    return Fail(Error("Host-Freigaben sind auf diesem Server nicht verfügbar. Bitte den Server aktualisieren"));
  }
  std::string_view text = res->body;
  if (text.size() > kBodyLimit) text = text.substr(0, kBodyLimit);
  auto e = base::json::Decode<ErrorAnswer>(text);
  if (e && !e->Error_.empty()) return Fail(Errorf("%s (HTTP %d)", e->Error_, res->status));
  return Fail(Errorf("Anfrage zu Host-Freigaben fehlgeschlagen (HTTP %d)", res->status));
}

Result<HostAccess> decodeHostAccess(std::string_view body) {
  auto a = base::json::Decode<HostAccessAnswer>(body);
  if (!a) return Fail(Errorf("ungültige Antwort zu den Host-Freigaben: %w", a.error()));
  if (!a->Tenants || !a->Direct) return Fail(Error("unvollständige Antwort zu den Host-Freigaben"));
  return HostAccess{std::move(*a->Tenants), *a->Direct};
}

}  // namespace

Result<HostAccess> GetHostAccess(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                                 std::string_view token, const Transport& tr) {
  auto body = accessExchange(ctx, server, deviceID, token, "GET", "", 200, tr);
  if (!body) return Fail(body.error());
  return decodeHostAccess(*body);
}

Status ChangeHostAccess(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                        std::string_view token, std::optional<bool> direct, std::string_view removeTenant,
                        const Transport& tr) {
  protocol::HostAccessChange change{.Direct = direct, .RemoveTenant = std::string(removeTenant)};
  return base::StatusOf(accessExchange(ctx, server, deviceID, token, "PATCH", base::json::Encode(change), 204, tr));
}

Status Unregister(const base::Ctx& ctx, std::string_view server, std::string_view deviceID, std::string_view token,
                  const Transport& tr) {
  if (!hostPortalOrigin(server)) return Fail(Error("Geräteabmeldung benötigt eine HTTPS-Serveradresse ohne Pfad"));
  auto req = jsonPost(TrimSlashes(server) + "/api/agent/unregister",
                      base::json::Encode(DeviceBody{std::string(deviceID)}), token);
  auto res = http::Do(ctx, req,
                      http::Options{.timeout = kLongRequestLimit, .follow_redirects = false, .body_limit = kBodyLimit,
                                    .ca_file = tr.ca_file});
  if (!res) return Fail(Errorf("Geräteabmeldung: %w", res.error()));
  if (res->status != 204) {
    return Fail(Errorf("Geräteabmeldung fehlgeschlagen (HTTP %d). Bitte Verbindung prüfen und Deinstallation erneut "
                       "starten",
                       res->status));
  }
  return Ok();
}

Status DecodeAnswerForFuzzing(std::string_view body) {
  (void)base::json::Decode<DeviceCredentials>(body);
  (void)base::json::Decode<Challenge>(body);
  (void)base::json::Decode<TenantAnswer>(body);
  (void)base::json::Decode<ErrorAnswer>(body);
  return base::StatusOf(decodeHostAccess(body));
}

}  // namespace quillowmar::client
