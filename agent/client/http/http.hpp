// HTTP(S) client for the server's JSON API: one request and its answer,
// bounded by a context and a time limit. Boost.Beast lives only in http.cpp;
// each call runs its I/O on an io_context of its own, on the calling thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method;  // "GET", "POST", "PATCH"
  std::string url;     // http:// or https://
  std::vector<Header> headers{};
  std::string body{};  // sent with its Content-Length when not empty (or when the method is POST/PATCH)
};

struct Response {
  int status = 0;
  // The body, cut at the caller's limit.
  std::string body{};
  // Set when the body was longer than the limit.
  bool truncated = false;
  // The URL that answered (differs from the request's after redirects).
  std::string url{};
};

// kMaxRedirects is how many redirects a following client takes.
inline constexpr int kMaxRedirects = 10;

struct Options {
  // Limit for the whole exchange, redirects included, on ctx's clock;
  // <= 0: only ctx bounds it.
  base::Duration timeout = base::seconds(15);
  // Follow 301/302/303 (as GET without a body) and 307/308 (same method and
  // body), at most kMaxRedirects times. A redirect from https to http is
  // refused. Without it a 3xx is returned like any other answer.
  bool follow_redirects = false;
  // Body bytes kept; the rest of the answer is not read.
  size_t body_limit = 4096;
  // Extra trust anchor file (PEM) besides the system's roots; for tests.
  std::string ca_file{};
};

// Do sends the request and reads the answer's status and body. A transport
// failure is "<Method> \"<url>\": <cause>" (Go style); when ctx or the time
// limit ends the exchange, the cause is the context's error (kCancelled,
// kDeadline). Any HTTP status is a successful result.
base::Result<Response> Do(const base::Ctx& ctx, const Request& req, const Options& opts);

// ResolveReference resolves a Location header against the URL it came from.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view location);

}  // namespace quillowmar::http
