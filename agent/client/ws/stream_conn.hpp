// Internal bridge between websocket.cpp and the in-process test server: the
// shared io_context and the wrapping of an accepted Beast stream into a Conn.
// Heavy (Beast); include it only from .cpp files that use Beast anyway.
#pragma once

#include <string.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "agent/client/ws/websocket.hpp"

namespace quillowmar::ws::detail {

// IoContext is the process's I/O loop (two threads, started on first use,
// stopped and joined when the process exits).
boost::asio::io_context& IoContext();

// How long a closing connection waits for its peer (the close frame's answer,
// the end of the TCP connection) before it is dropped.
inline constexpr std::chrono::seconds kCloseWait{1};
// The client's write buffer: larger than a tile frame (at most 61440 bytes).
inline constexpr size_t kWriteBufferBytes = 64 * 1024;

// WipeBuffers overwrites the bytes of a buffer sequence with zeros.
template <class MutableBuffers>
void WipeBuffers(const MutableBuffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::mutable_buffer b(*it);
    explicit_bzero(b.data(), b.size());
  }
}

// CountingHandler adds the bytes a write handed to the socket to a counter,
// then calls the write's own handler (whose executor and allocator it keeps).
template <class Handler>
struct CountingHandler {
  Handler handler;
  uint64_t* count;
  void operator()(boost::beast::error_code ec, std::size_t n) {
    *count += n;
    std::move(handler)(ec, n);
  }
};

// TcpLayer is the TCP stream under every WebSocket of ours. Its own teardown
// (found by argument-dependent lookup instead of Beast's) bounds the wait for
// the peer to end the TCP connection after a close frame: Beast's waits
// without limit, which would let a silent peer hold a failing read forever.
//
// Every read first wipes the space it reads into: that space is the free part
// of a buffer and still holds bytes already handed on (a host password, say),
// which would otherwise stay there until something longer overwrites them.
class TcpLayer : public boost::beast::tcp_stream {
 public:
  using boost::beast::tcp_stream::tcp_stream;

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    WipeBuffers(buffers);
    return boost::beast::tcp_stream::async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Every write counts the bytes it got out, so that a write that stopped
  // making progress (a peer that no longer reads) can be told from a slow one.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::beast::tcp_stream::async_write_some(
        buffers, CountingHandler<std::decay_t<Handler>>{std::forward<Handler>(handler), &written_});
  }

  // Written is the number of bytes written so far (on the stream's strand).
  uint64_t Written() const { return written_; }

 private:
  uint64_t written_ = 0;
};

template <class Handler>
class TcpTeardownOp {
 public:
  TcpTeardownOp(TcpLayer& s, Handler h) : s_(&s), h_(std::move(h)), buf_(std::make_unique<char[]>(kBufSize)) {}

  void Start() {
    boost::beast::error_code ec;
    s_->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
      boost::asio::post(s_->get_executor(), boost::beast::bind_front_handler(std::move(*this), ec, 0));
      return;
    }
    s_->expires_after(kCloseWait);
    ReadMore();
  }

  // Discards what the peer still sends until it ends the connection, fails,
  // or the time is up.
  void operator()(boost::beast::error_code ec, std::size_t) {
    if (!ec) return ReadMore();
    boost::beast::error_code ignored;
    s_->socket().close(ignored);
    std::move(h_)(boost::beast::error_code{});
  }

 private:
  static constexpr std::size_t kBufSize = 4096;
  void ReadMore() {
    TcpLayer& s = *s_;
    auto buffer = boost::asio::buffer(buf_.get(), kBufSize);
    s.async_read_some(buffer, std::move(*this));
  }

  TcpLayer* s_;
  Handler h_;
  std::unique_ptr<char[]> buf_;
};

template <class Handler>
void async_teardown(boost::beast::role_type, TcpLayer& s, Handler&& handler) {
  TcpTeardownOp<std::decay_t<Handler>>(s, std::forward<Handler>(handler)).Start();
}

using PlainStream = boost::beast::websocket::stream<TcpLayer>;

// WrapAccepted turns a stream whose opening handshake has completed (either
// role) into a Conn. The stream's executor must be a strand of IoContext().
std::unique_ptr<Conn> WrapAccepted(PlainStream&& ws, std::string remote);

}  // namespace quillowmar::ws::detail

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, quillowmar::ws::detail::CountingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quillowmar::ws::detail::CountingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const quillowmar::ws::detail::CountingHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
