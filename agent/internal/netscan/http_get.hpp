// One HTTP/1.1 GET over a probe connection: no proxy, no keep-alive, no
// redirects followed (a redirect is itself the answer), TLS that accepts any
// certificate, and at most the first bodyLimit bytes of the body.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/netscan/probe_io.hpp"

namespace quillowmar::netscan {

constexpr size_t kBodyLimit = 32768;

struct httpResponse {
  bool ok = false;        // a status line and complete headers arrived
  bool complete = false;  // nothing more is needed (body whole, or bodyLimit bytes)
  int status = 0;
  std::string server;           // the first Server header
  std::string wwwAuthenticate;  // the first WWW-Authenticate header
  std::string body;             // at most bodyLimit bytes, de-chunked
};

// parseHTTPResponse reads what has arrived of a response so far.
httpResponse parseHTTPResponse(std::string_view raw, size_t bodyLimit = kBodyLimit);

// httpGet drives the exchange on its conn; the owning probe polls it.
class httpGet {
 public:
  // start opens the connection to ip:port; hostHeader and target go into
  // the request line and Host header.
  bool start(conn& c, const std::string& ip, int port, bool tls, std::string hostHeader, std::string target);
  // step returns kDone when the response is complete or the stream ended,
  // kFail when the exchange failed before a response.
  io step(conn& c);
  // response evaluates what has arrived (also after a stop).
  httpResponse response() const { return parseHTTPResponse(raw_); }

 private:
  enum class phase { kConnect, kHandshake, kSend, kRead };
  phase phase_ = phase::kConnect;
  bool tls_ = false;
  std::string request_;
  std::string raw_;
};

}  // namespace quillowmar::netscan
