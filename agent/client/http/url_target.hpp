// UrlTarget is what a client needs of a request URL to dial it: whether it
// takes TLS, the host (a name or an address without brackets), the port, the
// Host header and the request target. Shared by the HTTP and the WebSocket
// client, which word their errors differently.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillowmar::http {

struct UrlTarget {
  bool tls = false;
  std::string host;
  bool ip_literal = false;
  std::string port;
  std::string host_header;
  std::string target;  // path and query; "/" at least
};

struct UrlTargetError {
  enum class Kind { BadURL, BadScheme, NoHost, BadHost, BadPort };
  Kind kind;
  std::string detail;  // the parser's message, the scheme or the port
};

// UrlTargetResult holds the target or the reason it could not be parsed,
// with base::Result's way of asking (bool, *, ->, error()); the reason keeps
// its kind, which each client words in its own errors, where a base::Error
// would carry only a text.
class UrlTargetResult {
 public:
  UrlTargetResult(UrlTarget t) : v_(std::in_place_index<0>, std::move(t)) {}        // NOLINT
  UrlTargetResult(UrlTargetError e) : v_(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  explicit operator bool() const { return v_.index() == 0; }
  UrlTarget& operator*() { return std::get<0>(v_); }
  const UrlTarget& operator*() const { return std::get<0>(v_); }
  const UrlTarget* operator->() const { return &std::get<0>(v_); }
  const UrlTargetError& error() const { return std::get<1>(v_); }

 private:
  std::variant<UrlTarget, UrlTargetError> v_;
};

// ParseUrlTarget accepts the scheme plain (no TLS) or secure (TLS), compared
// without regard to letter case. A host name may hold letters, digits, '.',
// '-' and '_' only; a port must be 1…65535 in at most five digits.
UrlTargetResult ParseUrlTarget(std::string_view url, std::string_view plain, std::string_view secure);

}  // namespace quillowmar::http
