// HTTP client over Boost.Beast. One exchange runs as a chain of asynchronous
// operations on a private io_context that the calling thread runs; the
// context's end (or the time limit) is posted into it and closes the socket,
// which ends whatever operation is pending.
#include "agent/client/http/http.hpp"
#include "agent/client/http/url_target.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <exception>
#include <limits>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "internal/base/format.hpp"

namespace quillowmar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using beast::error_code;

// Fits a library text into the middle of a message. "Connection refused" loses its capital, while
// a text starting with an abbreviation such as "SSL" keeps it because the second letter is a
// capital too.
std::string SysMessage(const error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  // OpenSSL's texts end in the library's name: "wrong version number (SSL routines)".
  if (ec.category() == asio::error::get_ssl_category() && s.ends_with(")")) {
    // Cuts at the last " (", so brackets earlier in the text stay.
    if (size_t open = s.rfind(" ("); open != std::string::npos) s.resize(open);
  }
  return s;
}

// The same event shows up differently by layer: a closed TCP connection, TLS ended without its
// closing message, or an HTTP message that never began or broke off.
bool IsEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

using Target = UrlTarget;

// Turns each kind of parse error into its message. NoHost leaves the switch for the return below,
// which also ensures that the function ends with an error for any other value.
base::Result<Target> ParseTarget(const std::string& url) {
  auto t = ParseUrlTarget(url, "http", "https");
  if (t) return std::move(*t);
  using K = UrlTargetError::Kind;
  switch (t.error().kind) {
    case K::BadURL:
      return base::Fail(base::Errorf("invalid URL: %s", t.error().detail));
    case K::BadScheme:
      return base::Fail(base::Errorf("unsupported protocol scheme %q", t.error().detail));
    case K::BadHost:
      return base::Fail(base::Error("invalid host in URL"));
    case K::BadPort:
      return base::Fail(base::Errorf("invalid port %q", t.error().detail));
    case K::NoHost:
      break;
  }
  return base::Fail(base::Error("no host in request URL"));
}

// A name must be a non-empty HTTP token. A value may be empty but must not hold CR, LF or NUL:
// "a\r\nX: b" would otherwise go out as two header lines.
base::Status CheckHeaders(const std::vector<Header>& headers) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (const Header& h : headers) {
    bool ok = !h.name.empty();
    for (char c : h.name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != kExtra.npos);
    if (!ok) return base::Fail(base::Errorf("invalid header field name %q", h.name));
    for (char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0') return base::Fail(base::Errorf("invalid header field value for %q", h.name));
    }
  }
  return base::Ok();
}

// Hop is one request on one connection.
struct HopResult {
  int status = 0;
  std::string body;
  bool truncated = false;
  // As the server sent it, so it may be relative; Do resolves it against the current URL.
  std::string location;
};

// Runs resolve, connect, TLS handshake if any, write, header and body as a chain in which each
// handler starts the next step. The handlers capture this and the target and request are held by
// reference, so all must outlive Run. An object serves one exchange, since Run moves the result
// out.
template <class Stream>
class Hop {
 public:
  Hop(asio::io_context& ioc, Stream& stream, const Target& t, const Request& req, size_t limit)
      : ioc_(ioc), stream_(stream), resolver_(ioc), t_(t), req_(req), limit_(limit) {}

  // Run performs the exchange; it returns when the chain has ended.
  base::Result<HopResult> Run(const base::Ctx& ctx) {
    // The callback only posts, so cancelled_ and the socket are touched solely by handlers on the
    // thread inside run() and need no lock.
    auto reg = ctx->OnDone([this] {
      asio::post(ioc_, [this] {
        cancelled_ = true;
        resolver_.cancel();
        error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
      });
    });
    // Gives run() its first work. If the cancel handler gets in first, Start sees the flag and
    // begins nothing.
    asio::post(ioc_, [this] { Start(); });
    ioc_.run();
    reg.Release();
    ioc_.restart();
    // Tested before err_, because closing the socket makes the pending operation fail with an
    // error that would hide the real reason, cancellation or time limit.
    if (cancelled_) {
      base::Status st = ctx->Err();
      return base::Fail(st ? base::ErrCancelled() : st.error());
    }
    if (err_) return base::Fail(*err_);
    return std::move(result_);
  }

 private:
  // Keeps the first error; later ones are mostly consequences of closing the socket. The caller
  // must start no further operation, and run() then returns for lack of work.
  void Fail(base::Error e) {
    if (!err_) err_ = std::move(e);
    error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }
  // True means that the chain ends here. After a cancel no error is recorded, since Run takes it
  // from the context. An early end wraps ErrEOF, so callers can recognise it by more than its
  // text.
  bool Stopped(const error_code& ec, std::string_view op) {
    if (cancelled_) return true;
    if (!ec) return false;
    if (IsEOF(ec)) {
      Fail(base::Errorf("%s: unexpected %w", op, base::ErrEOF()));
    } else {
      Fail(base::Errorf("%s: %s", op, SysMessage(ec)));
    }
    return true;
  }

  void Start() {
    if (cancelled_) return;
    // numeric_service keeps the port from being looked up as a service name. The connect that
    // follows tries the resolved addresses in turn.
    resolver_.async_resolve(t_.host, t_.port, tcp::resolver::numeric_service,
                            [this](error_code ec, tcp::resolver::results_type r) {
                              if (Stopped(ec, "lookup " + t_.host)) return;
                              beast::get_lowest_layer(stream_).async_connect(
                                  r, [this](error_code ec2, const tcp::endpoint&) { OnConnect(ec2); });
                            });
  }

  void OnConnect(error_code ec) {
    if (Stopped(ec, "dial tcp " + t_.host_header)) return;
    // TCP_NODELAY only affects delay, so a failure to set it does not end the request.
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ignored);
    // Decided at compile time, because a plain tcp_stream has no native_handle or handshake and
    // this branch would not compile for it.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      SSL* s = stream_.native_handle();
      // The server name extension carries DNS names only, so it is left out for an IP address.
      if (!t_.ip_literal && SSL_set_tlsext_host_name(s, t_.host.c_str()) != 1) {
        return Fail(base::Error("tls: cannot set the server name"));
      }
      stream_.set_verify_mode(ssl::verify_peer);
      // verify_peer alone checks the chain, not whom the certificate is for. An IP address must
      // match an address entry in the certificate, a name a host name, hence the two calls.
      const int ok = t_.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t_.host.c_str())
                                   : SSL_set1_host(s, t_.host.c_str());
      if (ok != 1) return Fail(base::Error("tls: cannot set the expected host"));
      stream_.async_handshake(ssl::stream_base::client, [this](error_code ec2) {
        if (cancelled_) return;
        if (ec2) {
          // Asked first because the handshake error says only that verification failed, while this
          // gives the cause, such as an expired certificate. If the handshake broke for another
          // reason the result is X509_V_OK and Stopped reports the error.
          const long vr = SSL_get_verify_result(stream_.native_handle());
          if (vr != X509_V_OK) {
            return Fail(base::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(vr)));
          }
          if (Stopped(ec2, "tls handshake")) return;
        }
        Write();
      });
    } else {
      Write();
    }
  }

  void Write() {
    // The comparison is case-sensitive, so "get" is an invalid method.
    bhttp::verb verb = bhttp::string_to_verb(req_.method);
    if (verb == bhttp::verb::unknown) return Fail(base::Errorf("invalid method %q", req_.method));
    request_.emplace(verb, t_.target, 11);
    request_->set(bhttp::field::host, t_.host_header);
    request_->set(bhttp::field::user_agent, "quillowmar-agent");
    request_->set(bhttp::field::connection, "close");
    // Set after the defaults, so a caller's header of the same name replaces them.
    for (const Header& h : req_.headers) request_->set(h.name, h.value);
    request_->body() = req_.body;
    // Makes an empty POST state a length of 0, while a GET without a body goes out without a
    // length.
    if (!req_.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::patch || verb == bhttp::verb::put) {
      request_->prepare_payload();
    }
    bhttp::async_write(stream_, *request_, [this](error_code ec, size_t) {
      if (Stopped(ec, "write")) return;
      ReadHeader();
    });
  }

  void ReadHeader() {
    // The parser's own limit would turn a large body into an error; here limit_ cuts it and marks
    // it as truncated instead.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(stream_, buf_, parser_, [this](error_code ec, size_t) {
      if (Stopped(ec, "read response")) return;
      result_.status = static_cast<int>(parser_.get().result_int());
      if (auto it = parser_.get().find(bhttp::field::location); it != parser_.get().end()) {
        result_.location = std::string(it->value());
      }
      body_.resize(limit_ + 1);
      ReadBody();
    });
  }

  // ReadBody reads up to limit_ + 1 bytes, so that a longer body is known.
  void ReadBody() {
    if (parser_.is_done() || got_ > limit_) return Done();
    auto& b = parser_.get().body();
    b.data = body_.data() + got_;
    b.size = body_.size() - got_;
    b.more = true;
    bhttp::async_read(stream_, buf_, parser_, [this](error_code ec, size_t) {
      // Reports that the supplied buffer is full, which is expected here and not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (cancelled_) return;
      // The parser leaves the unused space in size. With a limit of 10 the buffer has 11 bytes,
      // and 4 left over mean that 7 have arrived.
      got_ = body_.size() - parser_.get().body().size;
      if (Stopped(ec, "read response body")) return;
      ReadBody();
    });
  }

  void Done() {
    // With a limit of 10, got_ = 11 proves that the body is longer, and it is cut to 10. A body of
    // exactly 10 is not marked.
    if (got_ > limit_) {
      got_ = limit_;
      result_.truncated = true;
    }
    body_.resize(got_);
    result_.body = std::move(body_);
    error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  asio::io_context& ioc_;
  Stream& stream_;
  tcp::resolver resolver_;
  const Target& t_;
  const Request& req_;
  size_t limit_;
  // A member because the asynchronous write uses it after Write has returned; filled only once the
  // method is known to be valid.
  std::optional<bhttp::request<bhttp::string_body>> request_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  // Reading the header may already pull in the start of the body, so the body reads must go on
  // with this same buffer.
  beast::flat_buffer buf_;
  std::string body_;
  size_t got_ = 0;
  bool cancelled_ = false;
  std::optional<base::Error> err_;
  HopResult result_;
};

base::Result<HopResult> RunHop(const base::Ctx& ctx, const Target& t, const Request& req, const Options& opts) {
  // Declared before the streams, which refer to it and must be destroyed first.
  asio::io_context ioc(1);
  if (!t.tls) {
    beast::tcp_stream stream(ioc);
    Hop<beast::tcp_stream> hop(ioc, stream, t, req, opts.body_limit);
    return hop.Run(ctx);
  }
  ssl::context tls(ssl::context::tls_client);
  error_code ec;
  tls.set_default_verify_paths(ec);
  // Certificates from this file are added to the system's default ones and do not replace them.
  if (!opts.ca_file.empty()) {
    tls.load_verify_file(opts.ca_file, ec);
    if (ec) return base::Fail(base::Errorf("load CA file %q: %s", opts.ca_file, SysMessage(ec)));
  }
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  Hop<beast::ssl_stream<beast::tcp_stream>> hop(ioc, stream, t, req, opts.body_limit);
  return hop.Run(ctx);
}

// Used for error texts only: "POST" becomes "Post". The request itself keeps the method as given.
std::string MethodName(std::string_view m) {
  std::string s;
  for (size_t i = 0; i < m.size(); ++i) {
    const auto c = static_cast<unsigned char>(m[i]);
    s.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return s;
}

}  // namespace

base::Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  auto b = urls::parse_uri(base);
  if (!b) return base::Fail(base::Errorf("invalid URL: %s", b.error().message()));
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return base::Fail(base::Errorf("invalid redirect location %q", std::string(location)));
  urls::url out;
  auto r = urls::resolve(*b, *ref, out);
  if (!r) return base::Fail(base::Errorf("invalid redirect location %q", std::string(location)));
  out.remove_fragment();
  return std::string(out.buffer());
}

base::Result<Response> Do(const base::Ctx& ctx, const Request& req, const Options& opts) {
  Request cur = req;
  const std::string method = MethodName(req.method);
  // Captures cur by reference, so the message names the URL of the hop that failed, while the
  // method stays the caller's original one.
  auto failed = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("%s %q: %w", method, cur.url, cause));
  };
  // Exceptions thrown inside a handler come out of run() and end up here too, so they are returned
  // as errors like the rest.
  try {
    base::Ctx rctx = ctx;
    base::CancelFunc cancel = [] {};
    // One time limit spans all hops together; zero or less leaves only the caller's context.
    if (opts.timeout > base::Duration::zero()) std::tie(rctx, cancel) = base::WithTimeout(ctx, opts.timeout);
    // Cancels the derived context on each way out of the function, including an exception.
    struct Cancel {
      base::CancelFunc& f;
      ~Cancel() { f(); }
    } cancelOnExit{cancel};

    for (int hops = 0;; ++hops) {
      if (base::Status st = rctx->Err(); !st) return failed(st.error());
      if (base::Status st = CheckHeaders(cur.headers); !st) return failed(st.error());
      auto t = ParseTarget(cur.url);
      if (!t) return failed(t.error());
      auto hop = RunHop(rctx, *t, cur, opts);
      if (!hop) return failed(hop.error());
      const int s = hop->status;
      const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      // A redirect without a Location cannot be followed and is returned as an ordinary response.
      if (!opts.follow_redirects || !redirect || hop->location.empty()) {
        return Response{s, std::move(hop->body), hop->truncated, cur.url};
      }
      // hops counts the redirects already followed, so exactly kMaxRedirects are followed and the
      // next one fails.
      if (hops + 1 > kMaxRedirects) return failed(base::Errorf("stopped after %d redirects", kMaxRedirects));
      auto next = ResolveReference(cur.url, hop->location);
      if (!next) return failed(next.error());
      // Parsed before cur.url changes, so that an error names the URL that sent the redirect.
      // Going from http to https is allowed, the reverse is refused.
      auto nt = ParseTarget(*next);
      if (!nt) return failed(nt.error());
      if (t->tls && !nt->tls) return failed(base::Errorf("refusing a redirect from https to %q", *next));
      // After 301, 302 or 303 a POST goes on as a GET, without its body and the header describing
      // it. 307 and 308 repeat the method and body unchanged.
      if (s != 307 && s != 308 && cur.method != "GET" && cur.method != "HEAD") {
        cur.method = "GET";
        cur.body.clear();
        // Header names are case-insensitive, so they are lowered before comparing.
        std::erase_if(cur.headers, [](const Header& h) {
          std::string n;
          for (char c : h.name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
          return n == "content-type";
        });
      }
      cur.url = *next;
    }
  } catch (const std::exception& e) {
    return failed(base::Error(e.what()));
  }
}

}  // namespace quillowmar::http
