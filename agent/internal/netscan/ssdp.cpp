#include "agent/internal/netscan/ssdp.hpp"

#include <re2/re2.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/host_port.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::netscan {

namespace {

constexpr size_t kReplyLimit = 2048;

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return base::LowerASCII(s);
}

const RE2& elementRE(int which) {
  static const RE2* res[3] = {
      new RE2("(?is)<friendlyName[^>]*>\\s*([^<]{1,200}?)\\s*</friendlyName>"),
      new RE2("(?is)<manufacturer[^>]*>\\s*([^<]{1,200}?)\\s*</manufacturer>"),
      new RE2("(?is)<modelName[^>]*>\\s*([^<]{1,200}?)\\s*</modelName>"),
  };
  return *res[which];
}

}  // namespace

std::string ssdpSearch() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: ssdp:all\r\n"
         "\r\n";
}

ssdpReply parseSSDPReply(std::string_view d) {
  ssdpReply r;
  while (!d.empty()) {
    // Lines end with CRLF or a bare LF.
    size_t eol = d.find('\n');
    std::string_view line = d.substr(0, eol);
    d = eol == std::string_view::npos ? std::string_view{} : d.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    std::string name = lowerTrim(line.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (name == "server") r.server = clean(value, 80);
    if (name == "location" && colon != std::string_view::npos) r.location = std::string(base::TrimSpace(value));
  }
  return r;
}

std::optional<httpTarget> descriptionTarget(std::string_view location, std::string_view ip) {
  auto u = boost::urls::parse_uri(location);
  if (!u) return std::nullopt;
  if (u->scheme() != "http") return std::nullopt;
  // After an authority the path is empty or starts with "/"; the URL parser
  // lets "http://10.0.0.5.example/" through as host 10.0.0.5 with a path
  // ".example/", which is no URL of that host.
  if (!u->encoded_path().empty() && u->encoded_path().front() != '/') return std::nullopt;
  std::string host(u->encoded_host_address());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != ip) return std::nullopt;
  httpTarget t;
  if (u->has_port()) {
    std::string_view p = u->port();
    if (p.empty() || p.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : p) n = n * 10 + (c - '0');
    if (n < 1 || n > 65535) return std::nullopt;
    t.port = n;
  }
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

void parseDescription(std::string_view body, upnpInfo& info) {
  std::string text = markInvalid(body.substr(0, std::min(body.size(), kBodyLimit)));
  std::string* out[3] = {&info.Name, &info.Manufacturer, &info.Model};
  for (int i = 0; i < 3; ++i) {
    re2::StringPiece m;
    if (RE2::PartialMatch(text, elementRE(i), &m)) *out[i] = clean(dropMarks(std::string_view(m.data(), m.size())), 64);
  }
}

ssdpProbe::ssdpProbe(const base::Ctx& ctx, const std::string& address, base::Duration limit, base::Duration fetch)
    : ctx_(ctx), fetch_(fetch), search_(ssdpSearch()) {
  int port = 0;
  ssdpDeadline_ = deadlineAfter(ctx, limit);
  deadline_ = ssdpDeadline_;
  opened_ = splitHostPort(address, ip_, port) && c.openDatagram(ip_, port);
}

bool ssdpProbe::step() {
  if (!opened_) return true;
  io st = io::kDone;
  switch (phase_) {
    case phase::kSend:
      if ((st = c.write(search_)) != io::kDone) break;
      phase_ = phase::kRead;
      [[fallthrough]];
    case phase::kRead: {
      if ((st = c.readSome(reply_, kReplyLimit)) != io::kDone) break;
      ssdpReply r = parseSSDPReply(reply_);
      result.Server = r.server;
      c.close();
      auto target = descriptionTarget(r.location, ip_);
      if (!target) {
        opened_ = false;
        return true;
      }
      auto fetchDeadline = ssdpDeadline_ + std::chrono::duration_cast<probeClock::duration>(fetch_);
      deadline_ = std::min(fetchDeadline, deadlineAfter(ctx_, base::hours(24)));
      if (!get_.start(c, ip_, target->port, false, target->hostHeader, target->target)) {
        opened_ = false;
        return true;
      }
      phase_ = phase::kFetch;
    }
      [[fallthrough]];
    case phase::kFetch:
      st = get_.step(c);
      if (st == io::kWait) return false;
      finishFetch();
      return true;
  }
  if (st == io::kWait) return false;
  c.close();
  opened_ = false;
  return true;
}

void ssdpProbe::finishFetch() {
  httpResponse r = get_.response();
  if (r.ok) parseDescription(r.body, result);
  c.close();
  opened_ = false;
}

void ssdpProbe::stop() {
  if (opened_ && phase_ == phase::kFetch) finishFetch();
  c.close();
  opened_ = false;
}

upnpInfo ssdpIdentify(const base::Ctx& ctx, const std::string& address, base::Duration limit, base::Duration fetch) {
  ssdpProbe p(ctx, address, limit, fetch);
  runProbe(ctx, p);
  return p.result;
}

}  // namespace quillowmar::netscan
