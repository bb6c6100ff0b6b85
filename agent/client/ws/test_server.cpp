/*
 * Runs a loopback listener whose accept loop gives each TCP connection its own Session. The
 * Session reads the HTTP request, records it and then refuses it, stalls it or completes the
 * WebSocket handshake. A completed connection is wrapped as a Conn and put in a ready queue, where
 * a blocked Accept call picks it up. Handlers run on the I/O threads while tests call in from
 * their own, so the queue, the records and the settings sit behind one mutex; the acceptor is used
 * only on its strand.
 */
#include "agent/client/ws/test_server.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/client/ws/stream_conn.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// The sizes are compared first, so indexing b by a's length stays in range. The casts matter
// because tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string UpgradeRequest::Header(std::string_view name) const {
  // A missing header and one with an empty value give the same result.
  for (const ws::Header& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return "";
}

namespace {

class Session;

// Shared is the server's state, shared with its sessions and handlers.
struct Shared {
  // Opening, accepting and closing all run here, so the acceptor needs no lock.
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(ws::detail::IoContext())};
  tcp::acceptor acceptor{strand};
  // Like start_err, written before the constructor stops waiting and fixed from then on, which is
  // why both are read without mu.
  int port = 0;
  std::optional<base::Error> start_err;

  // Guards the fields below it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::unique_ptr<ws::Conn>, UpgradeRequest>> ready;
  std::vector<UpgradeRequest> requests;
  // Weak, so that a session lives only as long as its pending handlers; DoAccept prunes the
  // expired entries.
  std::vector<std::weak_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Session>> stalled;  // held until the server goes
  std::string stall_prefix;
  int reject = 0;
  bool stopped = false;
};

}  // namespace

// Deriving from Shared lets the private State be passed to the helpers above, which cannot name
// it.
struct WsTestServer::State : Shared {};

namespace {

// Session is one TCP connection until its upgrade is answered.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Shared> server, tcp::socket socket)
      : server_(std::move(server)), ws_(std::move(socket)) {
    error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = base::Format("%s:%d", ep.address().to_string(), ep.port());
  }

  void Start() {
    // This deadline covers reading the request; only the upgrade path lifts it.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    http::async_read(ws_.next_layer(), buf_, req_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

  // Stop drops the connection unless it has become a Conn already.
  void Stop() {
    // Runs on the session's strand, where handed_over_ is also set, so the flag needs no lock.
    asio::post(executor_, [self = shared_from_this()] {
      if (self->handed_over_) return;
      error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void OnRequest(error_code ec) {
    if (ec) return;  // not HTTP, or the client went away: drop it
    request_.target = std::string(req_.target());
    for (const auto& field : req_) {
      request_.headers.push_back(ws::Header{std::string(field.name_string()), std::string(field.value())});
    }
    int reject = 0;
    {
      // The request is recorded before its fate is decided, so refused ones are listed too. Both
      // settings are read under the same lock, and a later change does not affect this request.
      std::lock_guard lock(server_->mu);
      server_->requests.push_back(request_);
      reject = server_->reject;
      // The empty check is needed because every target starts with an empty prefix.
      stall_ = !server_->stall_prefix.empty() && request_.target.starts_with(server_->stall_prefix);
    }
    // A configured status wins; otherwise a plain HTTP request gets 400.
    if (reject == 0 && !websocket::is_upgrade(req_)) reject = 400;
    if (reject != 0) {
      res_.version(11);
      res_.result(static_cast<unsigned>(reject));
      res_.set(http::field::content_type, "text/plain");
      res_.body() = base::Format("upgrade refused with status %d\n", reject);
      res_.keep_alive(false);
      // Must follow the body, since it derives Content-Length from it.
      res_.prepare_payload();
      http::async_write(ws_.next_layer(), res_, [self = shared_from_this()](error_code, size_t) {
        error_code ignored;
        auto& socket = beast::get_lowest_layer(self->ws_).socket();
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
      });
      return;
    }
    // From here the WebSocket stream's own timeouts apply: 10 s for the handshake and no idle
    // limit.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    ws_.async_accept(req_, [self = shared_from_this()](error_code ec2) { self->OnAccept(ec2); });
  }

  void OnAccept(error_code ec) {
    if (ec) return;
    if (stall_) return Stall();
    // Set before ws_ is moved away, so that a Stop queued behind this handler leaves the
    // moved-from stream alone.
    handed_over_ = true;
    std::unique_ptr<ws::Conn> conn = ws::detail::WrapAccepted(std::move(ws_), remote_);
    {
      std::lock_guard lock(server_->mu);
      if (!server_->stopped) {
        server_->ready.emplace_back(std::move(conn), std::move(request_));
        server_->cv.notify_all();
      }
    }
    // After the move into ready, conn is null and this does nothing. Otherwise the Conn's
    // destructor posts its teardown.
    conn.reset();  // a server that stopped meanwhile drops the connection
  }

  // Stall writes a text frame's header announcing 1000 bytes and 10 of
  // them, then holds the connection without a read or a write.
  void Stall() {
    {
      // The destructor sets stopped and takes the stalled list under this same lock, so a session
      // is either in the list it takes or sees stopped here.
      std::lock_guard lock(server_->mu);
      if (server_->stopped) return;
      server_->stalled.push_back(shared_from_this());
    }
    // 0x81 is a final text frame, 0x7e says a 16-bit length follows, and 0x03e8 is 3 * 256 + 232 =
    // 1000. The string is a member because the buffer must outlive the asynchronous write, which
    // goes to the raw socket to avoid the stream's own framing.
    partial_ = std::string("\x81\x7e\x03\xe8", 4) + std::string(10, 'x');
    asio::async_write(beast::get_lowest_layer(ws_).socket(), asio::buffer(partial_),
                      [self = shared_from_this()](error_code, size_t) {});
  }

  std::shared_ptr<Shared> server_;
  ws::detail::PlainStream ws_;
  bool stall_ = false;
  std::string partial_;
  // A copy, so Stop can post from another thread without touching ws_. It must be declared after
  // ws_, from which it is initialised.
  asio::any_io_executor executor_{ws_.get_executor()};
  std::string remote_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  UpgradeRequest request_;
  bool handed_over_ = false;
};

void DoAccept(const std::shared_ptr<Shared>& state) {
  state->acceptor.async_accept(asio::make_strand(ws::detail::IoContext()), [state](error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the loop; after other errors it accepts again.
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) return;
    if (!ec) {
      auto session = std::make_shared<Session>(state, std::move(socket));
      {
        std::lock_guard lock(state->mu);
        if (state->stopped) return;
        std::erase_if(state->sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
        state->sessions.push_back(session);
      }
      session->Start();
    }
    DoAccept(state);
  });
}

}  // namespace

WsTestServer::WsTestServer() : state_(std::make_shared<State>()) {
  std::promise<void> started;
  // Capturing started by reference works because the constructor waits until the handler has set
  // it.
  asio::post(state_->strand, [state = state_, &started] {
    error_code ec;
    // Port 0 lets the system choose; the chosen port is read back after listen. The first failing
    // step skips the rest, and Accept later reports the error.
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(ep.protocol(), ec);
    if (!ec) state->acceptor.bind(ep, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) state->port = state->acceptor.local_endpoint(ec).port();
    if (ec) {
      state->start_err = base::Errorf("ws test server: listen on 127.0.0.1: %s", ec.message());
    } else {
      DoAccept(state);
    }
    started.set_value();
  });
  started.get_future().wait();
}

WsTestServer::~WsTestServer() {
  std::deque<std::pair<std::unique_ptr<ws::Conn>, UpgradeRequest>> ready;
  std::vector<std::weak_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Session>> stalled;
  {
    // Swapping out stalled also breaks a cycle, since each stalled session holds the shared state
    // that lists it.
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    ready.swap(state_->ready);
    sessions.swap(state_->sessions);
    stalled.swap(state_->stalled);
    state_->cv.notify_all();
  }
  std::promise<void> stopped;
  asio::post(state_->strand, [state = state_, &stopped] {
    error_code ec;
    state->acceptor.close(ec);
    stopped.set_value();
  });
  // Once the acceptor is closed no new session can start, so the list taken above is complete.
  stopped.get_future().wait();
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) s->Stop();
  }
  for (auto& s : stalled) s->Stop();
}

void WsTestServer::StallMidFrame(std::string target_prefix) {
  std::lock_guard lock(state_->mu);
  state_->stall_prefix = std::move(target_prefix);
}

int WsTestServer::Port() const { return state_->port; }

std::string WsTestServer::URL() const { return base::Format("http://127.0.0.1:%d", state_->port); }

std::string WsTestServer::WsURL(std::string_view path) const {
  return base::Format("ws://127.0.0.1:%d%s", state_->port, path);
}

void WsTestServer::RejectWith(int http_status) {
  std::lock_guard lock(state_->mu);
  state_->reject = http_status;
}

base::Result<std::pair<std::unique_ptr<ws::Conn>, UpgradeRequest>> WsTestServer::Accept(const base::Ctx& ctx) {
  if (state_->start_err) return base::Fail(*state_->start_err);
  auto state = state_;
  // Registered before mu is taken, because the callback locks mu itself. That lock keeps the
  // wake-up from falling between a waiter's check and its sleep.
  auto reg = ctx->OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return !state->ready.empty() || state->stopped || ctx->Done(); });
  // A ready connection is returned even if the context has ended meanwhile.
  if (!state->ready.empty()) {
    auto next = std::move(state->ready.front());
    state->ready.pop_front();
    return next;
  }
  if (state->stopped) return base::Fail(base::Error("ws test server: stopped"));
  lock.unlock();
  base::Status st = ctx->Err();
  return base::Fail(base::Errorf("ws test server: accept: %w", st ? base::ErrCancelled() : st.error()));
}

std::vector<UpgradeRequest> WsTestServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace quillowmar::testsupport
