// WebSocket client over Boost.Beast, plain and TLS, with the blocking Conn
// interface on top of callback-style asynchronous operations.
//
// Every connection owns one strand of the shared io_context; all stream state
// is touched only on that strand. A blocked caller waits on a Slot, which the
// I/O handlers fill; when the caller's context ends first, the context's
// callback empties the slot (the caller returns the context's error) and
// posts the matching clean-up to the strand.
#include "agent/client/ws/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/client/http/url_target.hpp"
#include "agent/client/ws/stream_conn.hpp"
#include "internal/base/format.hpp"
#include "internal/base/scope.hpp"

namespace quillowmar::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

using detail::kCloseWait;
using detail::kWriteBufferBytes;
constexpr std::string_view kHandshakeStatusPrefix = "websocket handshake: unexpected HTTP status ";

// TCP keepalive: a peer that went away without a word (a NAT that forgot
// the flow, a switched network) ends the connection after about two
// minutes, whether the connection is idle or data waits unacknowledged.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;
constexpr unsigned kUserTimeoutMs = (kKeepIdleSeconds + kKeepIntervalSeconds * kKeepProbes) * 1000;

void SetKeepalive(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(__APPLE__)
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
#else
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
#endif
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
#if defined(__linux__)
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
#elif defined(__APPLE__)
  // The Mac's form: retransmissions stop and the connection drops after
  // this many seconds.
  const int dropSeconds = static_cast<int>(kUserTimeoutMs / 1000);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &dropSeconds, sizeof dropSeconds);
#endif
}

}  // namespace

namespace detail {

// TlsLayer is TLS over TcpLayer, with a teardown bounded like TcpLayer's: the
// TLS shutdown may wait kCloseWait for the peer's close_notify, then the
// socket is closed.
//
// Its reads wipe the space they decrypt into first, as TcpLayer's do.
class TlsLayer : public beast::ssl_stream<TcpLayer> {
 public:
  using beast::ssl_stream<TcpLayer>::ssl_stream;

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    WipeBuffers(buffers);
    return beast::ssl_stream<TcpLayer>::async_read_some(buffers, std::forward<Handler>(handler));
  }
};

template <class Handler>
class TlsTeardownOp {
 public:
  TlsTeardownOp(TlsLayer& s, Handler h) : s_(&s), h_(std::move(h)) {}
  void Start() {
    TlsLayer& s = *s_;
    beast::get_lowest_layer(s).expires_after(kCloseWait);
    s.async_shutdown(std::move(*this));
  }
  void operator()(error_code) {
    error_code ignored;
    beast::get_lowest_layer(*s_).socket().close(ignored);
    std::move(h_)(error_code{});
  }

 private:
  TlsLayer* s_;
  Handler h_;
};

template <class Handler>
void async_teardown(beast::role_type, TlsLayer& s, Handler&& handler) {
  TlsTeardownOp<std::decay_t<Handler>>(s, std::forward<Handler>(handler)).Start();
}

}  // namespace detail

namespace {

using PlainWs = detail::PlainStream;
using TlsWs = websocket::stream<detail::TlsLayer>;

// ---------------------------------------------------------------------------
// Errors

// SysMessage is the error code's text, Go style (lower-case first letter).
std::string SysMessage(const error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

bool IsEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

base::Error IoError(std::string_view op, const error_code& ec) {
  if (IsEOF(ec)) return base::Errorf("%s: unexpected %w", op, base::ErrEOF());
  return base::Errorf("%s: %s", op, SysMessage(ec));
}

base::Error ClosedConnError() { return base::Error("websocket: use of closed connection"); }
base::Error AbandonedReadError() { return base::Error("websocket: connection closed after an abandoned read"); }

base::Error CloseFrameError(const websocket::close_reason& cr) {
  const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
  std::string msg = base::Format("websocket: close status %d", code);
  if (!cr.reason.empty()) msg += ": " + std::string(cr.reason.data(), cr.reason.size());
  return base::Error(std::move(msg), base::ErrorKind::kClosed).WithCode(code);
}

base::Error CtxError(const base::Ctx& ctx) {
  base::Status st = ctx->Err();
  return st ? base::ErrCancelled() : st.error();
}

base::Error ExceptionError(std::string_view op, const std::exception& e) {
  return base::Errorf("%s: %s", op, e.what());
}

// DurationText is a limit in words for error messages: "30 s", "200 ms".
std::string DurationText(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return base::Format("%d s", ms / 1000);
  return base::Format("%d ms", ms);
}

// Cuts a close reason to the 123 bytes a close frame can carry, without
// splitting a UTF-8 sequence.
std::string CloseReason(std::string_view reason) {
  constexpr size_t kMax = 123;
  if (reason.size() <= kMax) return std::string(reason);
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

// ---------------------------------------------------------------------------
// Slot: the meeting point of a blocked caller and the I/O handlers. The first
// of Set and Cancel wins; Wait returns nothing after Cancel.

template <class R>
class Slot {
 public:
  void Set(R r) {
    std::lock_guard lock(mu_);
    if (done_) return;
    r_.emplace(std::move(r));
    done_ = true;
    cv_.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    cv_.notify_all();
  }
  std::optional<R> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return std::move(r_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<R> r_;
};

using StatusSlot = Slot<base::Status>;
using MessageSlot = Slot<base::Result<Message>>;

// ---------------------------------------------------------------------------
// StreamCore: one connection's stream and state, shared by the Conn handle
// and the pending handlers. Everything below "strand state" is touched only
// on the stream's strand.

struct WriteOp {
  MessageType type;
  std::string data;
  std::shared_ptr<StatusSlot> slot = std::make_shared<StatusSlot>();
};

template <class Ws>
class StreamCore : public std::enable_shared_from_this<StreamCore<Ws>> {
 public:
  template <class... A>
  explicit StreamCore(std::shared_ptr<void> keep, A&&... args)
      : keep_(std::move(keep)), ws(std::forward<A>(args)...), close_timer_(ws.get_executor()),
        write_timer_(ws.get_executor()) {}

  template <class F>
  void Post(F&& f) {
    asio::post(ws.get_executor(), std::forward<F>(f));
  }

 private:
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context); outlives ws

 public:
  Ws ws;
  std::string remote;  // set before the Conn exists, then read-only
  std::atomic<size_t> read_limit{kDefaultReadLimit};

  // --- operations, run on the strand

  // SetLiveness arms the idle limit with pings and the write stall limit
  // (<= 0: none) for the open connection; before its first read.
  void SetLiveness(base::Duration idle, base::Duration stall) {
    idle_ = idle;
    write_stall_ = stall;
    auto t = websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false};
    if (idle > base::Duration::zero()) {
      t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle);
      t.keep_alive_pings = true;
    }
    ws.set_option(t);
  }

  void StartRead(const std::shared_ptr<MessageSlot>& slot) {
    // A read still on the wire was abandoned by its caller; its teardown is
    // on the way.
    if (reading_) Teardown(AbandonedReadError());
    if (dead_) {
      slot->Set(base::Fail(*dead_));
      return;
    }
    reading_ = true;
    limit_ = read_limit.load();
    ws.read_message_max(limit_);
    rbuf_.clear();
    ws.async_read(rbuf_, [self = this->shared_from_this(), slot](error_code ec, size_t) { self->OnRead(ec, slot); });
  }

  void StartWrite(std::shared_ptr<WriteOp> op) {
    if (dead_ || closing_) {
      op->slot->Set(base::Fail(dead_ ? *dead_ : ClosedConnError()));
      return;
    }
    queue_.push_back(std::move(op));
    if (!current_) WriteNext();
  }

  // AbandonWrite handles a writer whose context ended: a queued message is
  // dropped, a message on the wire leaves the stream unusable.
  void AbandonWrite(const std::shared_ptr<WriteOp>& op) {
    if (op == current_) {
      Teardown(base::Error("websocket: connection closed after an abandoned write"));
      return;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == op) {
        queue_.erase(it);
        return;
      }
    }
  }

  void StartClose(int code, std::string reason, std::shared_ptr<StatusSlot> slot) {
    if (dead_ || closing_) {
      slot->Set(base::Ok());
      return;
    }
    closing_ = true;
    FailQueued(ClosedConnError());
    close_slot_ = std::move(slot);
    close_timer_.expires_after(kCloseWait);
    close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->Drop();
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws.async_close(cr, [self = this->shared_from_this()](error_code ec) { self->OnClose(ec); });
  }

  // Teardown makes the connection unusable for the reason and drops it.
  void Teardown(base::Error why) {
    if (!dead_) dead_ = std::move(why);
    Drop();
    FailQueued(*dead_);
  }

 private:
  void OnRead(error_code ec, const std::shared_ptr<MessageSlot>& slot) {
    reading_ = false;
    if (!ec) {
      try {
        Message m{ws.got_text() ? MessageType::kText : MessageType::kBinary, beast::buffers_to_string(rbuf_.data())};
        // What was read (a host password, say) does not stay behind in the
        // buffer once the caller has its copy.
        auto held = rbuf_.data();
        explicit_bzero(held.data(), held.size());
        rbuf_.clear();
        slot->Set(std::move(m));
      } catch (const std::exception& e) {
        base::Error err = ExceptionError("websocket read", e);
        Teardown(err);
        slot->Set(base::Fail(std::move(err)));
      }
      return;
    }
    base::Error err;
    if (ec == websocket::error::closed) {
      err = CloseFrameError(ws.reason());
    } else if (ec == websocket::error::message_too_big) {
      err = base::Errorf("websocket read: message larger than the read limit of %d bytes", limit_);
    } else if (ec == asio::error::operation_aborted && dead_) {
      err = *dead_;
    } else if (ec == beast::error::timeout) {
      err = base::Errorf("websocket read: nothing from the peer for %s", DurationText(idle_));
    } else {
      err = IoError("websocket read", ec);
    }
    if (!dead_) dead_ = err;
    // While our own close handshake runs, the close operation finishes the job.
    if (!closing_) Teardown(*dead_);
    slot->Set(base::Fail(std::move(err)));
  }

  void WriteNext() {
    if (queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    WatchWrite();
    ws.text(current_->type == MessageType::kText);
    ws.async_write(asio::buffer(current_->data), [self = this->shared_from_this(), op = current_](error_code ec, size_t) {
      self->OnWrite(ec, op);
    });
  }

  void OnWrite(error_code ec, const std::shared_ptr<WriteOp>& op) {
    current_.reset();
    if (ec) {
      base::Error err = dead_ ? *dead_ : IoError("websocket write", ec);
      if (ec == websocket::error::closed && !dead_) err = ClosedConnError();
      if (!closing_) Teardown(err);
      op->slot->Set(base::Fail(std::move(err)));
      return;
    }
    op->slot->Set(base::Ok());
    WriteNext();
  }

  // WatchWrite checks, every write_stall_ while a message is on the wire,
  // that some of it got out since the last look; a write without progress
  // drops the connection.
  void WatchWrite() {
    if (write_stall_ <= base::Duration::zero() || watching_) return;
    watching_ = true;
    watched_ = beast::get_lowest_layer(ws).Written();
    write_timer_.expires_after(write_stall_);
    write_timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->OnWriteWatch(ec); });
  }

  void OnWriteWatch(error_code ec) {
    watching_ = false;
    if (ec || dead_ || !current_) return;
    if (beast::get_lowest_layer(ws).Written() != watched_) return WatchWrite();
    Teardown(base::Errorf("websocket write: no progress for %s, the peer does not read", DurationText(write_stall_)));
  }

  void OnClose(error_code ec) {
    close_timer_.cancel();
    if (!dead_) dead_ = ClosedConnError();
    Drop();
    FailQueued(*dead_);
    base::Status st = base::Ok();
    // A peer that does not answer in time or hangs up first still leaves the
    // connection closed; only a failure to send the frame is reported.
    if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed && ec != beast::error::timeout &&
        !IsEOF(ec)) {
      st = base::Fail(IoError("websocket close", ec));
    }
    if (close_slot_) close_slot_->Set(std::move(st));
    close_slot_.reset();
  }

  void FailQueued(const base::Error& err) {
    auto queue = std::move(queue_);
    queue_.clear();
    for (auto& op : queue) op->slot->Set(base::Fail(err));
  }

  // Drop closes the socket; pending operations end with operation_aborted.
  void Drop() {
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    close_timer_.cancel();
    write_timer_.cancel();
  }

  // --- strand state
  std::optional<base::Error> dead_;  // set once the connection is unusable
  bool closing_ = false;             // our close handshake has started
  bool reading_ = false;             // a read is on the wire
  size_t limit_ = kDefaultReadLimit;
  beast::flat_buffer rbuf_;
  std::shared_ptr<WriteOp> current_;  // the message on the wire
  std::deque<std::shared_ptr<WriteOp>> queue_;
  asio::steady_timer close_timer_;
  std::shared_ptr<StatusSlot> close_slot_;
  base::Duration idle_{};
  base::Duration write_stall_{};
  asio::steady_timer write_timer_;
  bool watching_ = false;  // write_timer_ runs
  uint64_t watched_ = 0;   // bytes written when it was started
};

// ---------------------------------------------------------------------------
// StreamConn: the blocking Conn handle.

template <class Ws>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<StreamCore<Ws>> core) : core_(std::move(core)) {}
  ~StreamConn() override { CloseNow(); }

  base::Result<Message> Read(const base::Ctx& ctx) override {
    if (base::Status st = ctx->Err(); !st) return base::Fail(st.error());
    try {
      auto core = core_;
      auto slot = std::make_shared<MessageSlot>();
      core->Post([core, slot] { core->StartRead(slot); });
      // The slot is emptied before the clean-up is queued, so that no failure
      // of the torn-down read can take the place of ctx's error.
      auto reg = ctx->OnDone([core, slot] {
        slot->Cancel();
        core->Post([core] { core->Teardown(AbandonedReadError()); });
      });
      std::optional<base::Result<Message>> r = slot->Wait();
      if (!r) return base::Fail(CtxError(ctx));
      return std::move(*r);
    } catch (const std::exception& e) {
      return base::Fail(ExceptionError("websocket read", e));
    }
  }

  base::Status Write(const base::Ctx& ctx, MessageType type, std::string_view data) override {
    if (base::Status st = ctx->Err(); !st) return st;
    try {
      auto core = core_;
      auto op = std::make_shared<WriteOp>(WriteOp{type, std::string(data)});
      core->Post([core, op] { core->StartWrite(op); });
      auto reg = ctx->OnDone([core, op] {
        op->slot->Cancel();
        core->Post([core, op] { core->AbandonWrite(op); });
      });
      std::optional<base::Status> r = op->slot->Wait();
      if (!r) return base::Fail(CtxError(ctx));
      return std::move(*r);
    } catch (const std::exception& e) {
      return base::Fail(ExceptionError("websocket write", e));
    }
  }

  base::Status WriteAll(const base::Ctx& ctx, MessageType type, std::vector<std::string> msgs) override {
    if (msgs.empty()) return base::Ok();
    if (base::Status st = ctx->Err(); !st) return st;
    try {
      auto core = core_;
      std::vector<std::shared_ptr<WriteOp>> ops;
      ops.reserve(msgs.size());
      for (auto& m : msgs) ops.push_back(std::make_shared<WriteOp>(WriteOp{type, std::move(m)}));
      core->Post([core, ops] {
        for (const auto& op : ops) core->StartWrite(op);
      });
      auto reg = ctx->OnDone([core, ops] {
        for (const auto& op : ops) op->slot->Cancel();
        core->Post([core, ops] {
          for (const auto& op : ops) core->AbandonWrite(op);
        });
      });
      // The strand writes them in order and a failure fails every message
      // behind it: once the last has its answer, all have theirs.
      std::optional<base::Status> last = ops.back()->slot->Wait();
      if (!last) return base::Fail(CtxError(ctx));
      for (const auto& op : ops) {
        std::optional<base::Status> r = op->slot->Wait();
        if (!r) return base::Fail(CtxError(ctx));
        if (!*r) return std::move(*r);
      }
      return base::Ok();
    } catch (const std::exception& e) {
      return base::Fail(ExceptionError("websocket write", e));
    }
  }

  void SetReadLimit(size_t bytes) override { core_->read_limit.store(bytes); }

  base::Status Close(int code, std::string_view reason) override {
    if (!IsValidCloseCode(code)) return base::Fail(base::Errorf("websocket close: invalid close code %d", code));
    try {
      auto core = core_;
      auto slot = std::make_shared<StatusSlot>();
      core->Post([core, code, reason = CloseReason(reason), slot]() mutable {
        core->StartClose(code, std::move(reason), std::move(slot));
      });
      std::optional<base::Status> r = slot->Wait();
      if (!r) return base::Fail(ClosedConnError());
      return std::move(*r);
    } catch (const std::exception& e) {
      return base::Fail(ExceptionError("websocket close", e));
    }
  }

  void CloseNow() override {
    try {
      auto core = core_;
      core->Post([core] { core->Teardown(ClosedConnError()); });
    } catch (const std::exception&) {
      // Nothing is left to do when not even the clean-up can be queued.
    }
  }

  std::string RemoteAddress() const override { return core_->remote; }

 private:
  std::shared_ptr<StreamCore<Ws>> core_;
};

std::string EndpointString(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return base::Format("[%s]:%d", addr.to_string(), ep.port());
  return base::Format("%s:%d", addr.to_string(), ep.port());
}

// ---------------------------------------------------------------------------
// Dialing

using Target = http::UrlTarget;

base::Result<Target> ParseURL(const std::string& url) {
  auto t = http::ParseUrlTarget(url, "ws", "wss");
  if (t) return std::move(*t);
  using K = http::UrlTargetError::Kind;
  switch (t.error().kind) {
    case K::BadURL:
      return base::Fail(base::Errorf("websocket dial: invalid URL %q: %s", url, t.error().detail));
    case K::BadScheme:
      return base::Fail(base::Errorf("websocket dial: unsupported URL scheme %q", t.error().detail));
    case K::BadHost:
      return base::Fail(base::Errorf("websocket dial: invalid host in URL %q", url));
    case K::BadPort:
      return base::Fail(base::Errorf("websocket dial: invalid port %q in URL %q", t.error().detail, url));
    case K::NoHost:
      break;
  }
  return base::Fail(base::Errorf("websocket dial: URL %q has no host", url));
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

base::Status CheckHeaders(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    bool name_ok = !h.name.empty();
    for (char c : h.name) name_ok = name_ok && IsTokenChar(c);
    if (!name_ok) return base::Fail(base::Errorf("websocket dial: invalid header name %q", h.name));
    for (char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return base::Fail(base::Errorf("websocket dial: invalid value for header %q", h.name));
      }
    }
  }
  return base::Ok();
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

template <class Ws>
class DialOp : public std::enable_shared_from_this<DialOp<Ws>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Ws, PlainWs>;

  DialOp(std::shared_ptr<StreamCore<Ws>> core, Target t, const DialOptions& opts)
      : core_(std::move(core)),
        t_(std::move(t)),
        headers_(opts.headers),
        verify_(!opts.insecure_skip_verify),
        idle_(opts.idle_timeout),
        stall_(opts.write_stall),
        resolver_(core_->ws.get_executor()) {}

  std::shared_ptr<StatusSlot> slot = std::make_shared<StatusSlot>();
  StreamCore<Ws>& core() { return *core_; }

  void Start() {
    // The system lookup cannot be interrupted, and an abandoned dial must
    // not wait for it: the lookup holds the dial only weakly, and its late
    // result finds nothing to continue.
    resolver_.async_resolve(t_.host, t_.port, tcp::resolver::numeric_service,
                            [weak = this->weak_from_this()](error_code ec, tcp::resolver::results_type results) {
                              if (auto self = weak.lock()) self->OnResolve(ec, std::move(results));
                            });
  }

  ~DialOp() {
    if (gone) gone->Set(true);
  }

  // gone is told when the last handler of the dial has let go of it, so that
  // nothing of an abandoned dial (a TLS handshake, say) still runs after Dial
  // returned.
  std::shared_ptr<Slot<bool>> gone;

  // Cancel stops the dial when the caller's context ended first.
  void Cancel() {
    if (finished_) return;
    cancelled_ = true;
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(core_->ws).socket().close(ec);
  }

 private:
  void OnResolve(error_code ec, tcp::resolver::results_type results) {
    if (cancelled_) return;
    if (ec) return Finish(base::Fail(base::Errorf("websocket dial: lookup %s: %s", t_.host, SysMessage(ec))));
    beast::get_lowest_layer(core_->ws)
        .async_connect(results, [self = this->shared_from_this()](error_code ec2, const tcp::endpoint& ep) {
          self->OnConnect(ec2, ep);
        });
  }

  void OnConnect(error_code ec, const tcp::endpoint& ep) {
    if (cancelled_) return;
    if (ec) return Finish(base::Fail(base::Errorf("websocket dial: connect %s: %s", t_.host_header, SysMessage(ec))));
    core_->remote = EndpointString(ep);
    error_code ignored;
    beast::get_lowest_layer(core_->ws).socket().set_option(tcp::no_delay(true), ignored);
    SetKeepalive(beast::get_lowest_layer(core_->ws).socket().native_handle());
    beast::get_lowest_layer(core_->ws).expires_never();
    if constexpr (kTls) {
      StartTls();
    } else {
      StartUpgrade();
    }
  }

  void StartTls() {
    if constexpr (kTls) {
      auto& tls = core_->ws.next_layer();
      SSL* ssl = tls.native_handle();
      if (!t_.ip_literal && SSL_set_tlsext_host_name(ssl, t_.host.c_str()) != 1) {
        return Finish(base::Fail(base::Error("websocket dial: tls: cannot set the server name")));
      }
      if (verify_) {
        tls.set_verify_mode(ssl::verify_peer);
        const int ok = t_.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t_.host.c_str())
                                     : SSL_set1_host(ssl, t_.host.c_str());
        if (ok != 1) return Finish(base::Fail(base::Error("websocket dial: tls: cannot set the expected host")));
      } else {
        tls.set_verify_mode(ssl::verify_none);
      }
      tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
        self->OnTls(ec);
      });
    }
  }

  void OnTls(error_code ec) {
    if (cancelled_) return;
    if constexpr (kTls) {
      if (ec) {
        std::string msg;
        const long vr = SSL_get_verify_result(core_->ws.next_layer().native_handle());
        if (vr != X509_V_OK) {
          msg = base::Format("certificate verify failed: %s", X509_verify_cert_error_string(vr));
        } else if (IsEOF(ec)) {
          msg = "unexpected EOF";
        } else {
          msg = SysMessage(ec);
          // OpenSSL's texts end in the library's name: "wrong version number (SSL routines)".
          if (ec.category() == asio::error::get_ssl_category() && msg.ends_with(")")) {
            if (size_t open = msg.rfind(" ("); open != std::string::npos) msg.resize(open);
          }
        }
        return Finish(base::Fail(base::Errorf("websocket dial: tls handshake: %s", msg)));
      }
    }
    StartUpgrade();
  }

  void StartUpgrade() {
    auto& ws = core_->ws;
    // A client masks what it sends in this buffer and writes it a buffer at
    // a time: big enough for a whole tile frame in one write.
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
      for (size_t i = 0; i < headers.size(); ++i) {
        bool repeated = false;
        for (size_t j = 0; j < i; ++j) repeated = repeated || SameName(headers[j].name, headers[i].name);
        if (repeated) {
          req.insert(headers[i].name, headers[i].value);
        } else {
          req.set(headers[i].name, headers[i].value);
        }
      }
    }));
    ws.async_handshake(res_, t_.host_header, t_.target,
                       [self = this->shared_from_this()](error_code ec) { self->OnUpgrade(ec); });
  }

  void OnUpgrade(error_code ec) {
    if (cancelled_) return;
    if (ec == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(res_.result_int());
      return Finish(base::Fail(
          base::Error(base::Format("%s%d", kHandshakeStatusPrefix, status), base::ErrorKind::kUpgradeDeclined)
              .WithCode(status)));
    }
    if (ec) return Finish(base::Fail(IoError("websocket handshake", ec)));
    core_->SetLiveness(idle_, stall_);
    Finish(base::Ok());
  }

  void Finish(base::Status st) {
    finished_ = true;
    slot->Set(std::move(st));
  }

  std::shared_ptr<StreamCore<Ws>> core_;
  Target t_;
  std::vector<Header> headers_;
  bool verify_;
  base::Duration idle_, stall_;
  tcp::resolver resolver_;
  websocket::response_type res_;
  bool cancelled_ = false;
  bool finished_ = false;
};

template <class Ws>
base::Result<std::unique_ptr<Conn>> RunDial(const base::Ctx& ctx, std::shared_ptr<StreamCore<Ws>> core, Target t,
                                            const DialOptions& opts) {
  auto gone = std::make_shared<Slot<bool>>();
  std::optional<base::Status> r;
  {
    auto op = std::make_shared<DialOp<Ws>>(core, std::move(t), opts);
    op->gone = gone;
    core->Post([op] { op->Start(); });
    auto reg = ctx->OnDone([op] {
      op->slot->Cancel();
      op->core().Post([op] { op->Cancel(); });
    });
    r = op->slot->Wait();
  }
  gone->Wait();
  if (!r) return base::Fail(base::Errorf("websocket dial: %w", CtxError(ctx)));
  if (!*r) return base::Fail(r->error());
  return std::unique_ptr<Conn>(std::make_unique<StreamConn<Ws>>(std::move(core)));
}

// Runtime is the process's I/O loop and its two threads.
struct Runtime {
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    // OpenSSL registers its clean-up at exit when it starts; starting it
    // first makes that clean-up run after the threads below are joined
    // (handlers at exit run in reverse order of registration), so no
    // thread still frees a TLS context while OpenSSL tears down.
    OPENSSL_init_ssl(0, nullptr);
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception&) {
            // A handler must not end the I/O loop; carry on with the next one.
          }
        }
      });
    }
  }

  // Stop ends the loop (what is still queued is dropped) and joins the
  // threads.
  void Stop() {
    work.reset();
    ioc.stop();
    // Called from a handler (the process ends from there), that thread
    // cannot wait for itself: it stays owned here (the runtime is never
    // destroyed) and leaves the stopped loop once the handler returns.
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }
};

// RuntimeOwner stops the runtime's threads and joins them when the process
// exits. The io_context itself stays: a connection that outlives every
// static object may still queue work on it, which is then never run.
struct RuntimeOwner {
  Runtime* runtime = new Runtime();
  ~RuntimeOwner() { runtime->Stop(); }
};

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

asio::io_context& IoContext() {
  static RuntimeOwner owner;
  return owner.runtime->ioc;
}

std::unique_ptr<Conn> WrapAccepted(PlainStream&& ws, std::string remote) {
  auto core = std::make_shared<StreamCore<PlainWs>>(nullptr, std::move(ws));
  core->remote = std::move(remote);
  beast::get_lowest_layer(core->ws).expires_never();
  core->ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
  return std::make_unique<StreamConn<PlainWs>>(std::move(core));
}

}  // namespace detail

base::Result<std::unique_ptr<Conn>> Dial(const base::Ctx& ctx, const std::string& url, const DialOptions& opts) {
  try {
    base::Result<Target> t = ParseURL(url);
    if (!t) return base::Fail(t.error());
    if (base::Status st = CheckHeaders(opts.headers); !st) return base::Fail(st.error());

    base::Ctx dctx = ctx;
    base::CancelFunc cancel;
    if (opts.timeout > base::Duration::zero()) std::tie(dctx, cancel) = base::WithTimeout(ctx, opts.timeout);
    auto cancel_on_exit = base::Defer([&] {
      if (cancel) cancel();
    });
    if (base::Status st = dctx->Err(); !st) return base::Fail(base::Errorf("websocket dial: %w", st.error()));

    auto strand = asio::make_strand(detail::IoContext());
    if (!t->tls) {
      auto core = std::make_shared<StreamCore<PlainWs>>(nullptr, strand);
      return RunDial(dctx, std::move(core), std::move(*t), opts);
    }
    auto tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    tls_ctx->set_default_verify_paths(ec);
    if (!opts.ca_file.empty()) {
      tls_ctx->load_verify_file(opts.ca_file, ec);
      if (ec) {
        return base::Fail(base::Errorf("websocket dial: load CA file %q: %s", opts.ca_file, SysMessage(ec)));
      }
    }
    SSL_CTX_set_min_proto_version(tls_ctx->native_handle(), TLS1_2_VERSION);
    // OpenSSL keeps decrypted records in its own buffer until the next record
    // overwrites them; this wipes them once they are handed on.
    SSL_CTX_set_options(tls_ctx->native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
    auto core = std::make_shared<StreamCore<TlsWs>>(tls_ctx, strand, *tls_ctx);
    return RunDial(dctx, std::move(core), std::move(*t), opts);
  } catch (const std::exception& e) {
    return base::Fail(ExceptionError("websocket dial", e));
  }
}

int HandshakeStatus(const base::Error& err) {
  const base::Error* e = base::FindKind(err, base::ErrorKind::kUpgradeDeclined);
  return e ? e->Code() : 0;
}

int CloseStatus(const base::Error& err) {
  const base::Error* e = base::FindKind(err, base::ErrorKind::kClosed);
  return e ? e->Code() : 0;
}

bool IsValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace quillowmar::ws
