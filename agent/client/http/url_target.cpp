#include "agent/client/http/url_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <strings.h>

namespace quillowmar::http {
namespace {

namespace urls = boost::urls;

bool sameScheme(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool validHostName(std::string_view h) {
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

UrlTargetResult ParseUrlTarget(std::string_view url, std::string_view plain, std::string_view secure) {
  using K = UrlTargetError::Kind;
  auto parsed = urls::parse_uri(url);
  if (!parsed) return UrlTargetError{K::BadURL, parsed.error().message()};
  const urls::url_view& u = *parsed;
  UrlTarget t;
  const std::string_view scheme = u.scheme();
  if (sameScheme(scheme, plain)) {
    t.tls = false;
  } else if (sameScheme(scheme, secure)) {
    t.tls = true;
  } else {
    return UrlTargetError{K::BadScheme, std::string(scheme)};
  }
  if (u.has_authority()) {
    switch (u.host_type()) {
      case urls::host_type::ipv4:
        t.host = u.host_ipv4_address().to_string();
        t.ip_literal = true;
        t.host_header = t.host;
        break;
      case urls::host_type::ipv6:
        t.host = u.host_ipv6_address().to_string();
        t.ip_literal = true;
        t.host_header = "[" + t.host + "]";
        break;
      case urls::host_type::name:
        t.host = u.host();
        if (!validHostName(t.host)) return UrlTargetError{K::BadHost, t.host};
        t.host_header = t.host;
        break;
      default:
        break;
    }
  }
  if (t.host.empty()) return UrlTargetError{K::NoHost, ""};
  t.port = t.tls ? "443" : "80";
  if (u.has_port() && !u.port().empty()) {
    std::string_view p = u.port();
    int value = 0;
    bool ok = p.size() <= 5;
    for (char c : p) {
      if (c < '0' || c > '9') ok = false;
      value = value * 10 + (c - '0');
    }
    if (!ok || value < 1 || value > 65535) return UrlTargetError{K::BadPort, std::string(p)};
    t.port = std::to_string(value);
    t.host_header += ":" + t.port;
  }
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace quillowmar::http
