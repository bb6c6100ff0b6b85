// UrlTarget is what a client needs of a request URL to dial it: whether it
// takes TLS, the host (a name or an address without brackets), the port, the
// Host header and the request target. Shared by the HTTP and the WebSocket
// client, which word their errors differently.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

// ParseUrlTarget accepts the scheme plain (no TLS) or secure (TLS), compared
// without regard to letter case. A host name may hold letters, digits, '.',
// '-' and '_' only; a port must be 1…65535 in at most five digits.
std::expected<UrlTarget, UrlTargetError> ParseUrlTarget(std::string_view url, std::string_view plain,
                                                        std::string_view secure);

}  // namespace quillowmar::http
