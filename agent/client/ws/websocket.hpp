// WebSocket client connections (ws and wss) behind a blocking, thread-safe
// interface. The I/O itself runs on one process-wide Boost.Asio io_context
// inside websocket.cpp; callers block on a base::Ctx.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::ws {

struct Header {
  std::string name, value;
};

inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultWriteStall = std::chrono::seconds(30);

struct DialOptions {
  std::vector<Header> headers;                        // extra request headers (e.g. Authorization: Bearer ...)
  // Limit for dial and handshake, on ctx's clock (ctx bounds it too); <= 0: none.
  base::Duration timeout = std::chrono::seconds(20);
  bool insecure_skip_verify = false;                  // TLS: skip certificate checks (tests only)
  std::string ca_file;  // TLS: extra trust anchor file (tests); the system's defaults are always used
  // Liveness of the open connection, in real time (not ctx's clock); <= 0:
  // none. With nothing heard from the peer for half of idle_timeout a ping
  // goes out (the peer's pong, like any other frame, counts as heard); with
  // nothing heard for the whole of it the connection is dropped and the read
  // fails. A peer that stalls in the middle of a frame is caught the same way.
  base::Duration idle_timeout = kDefaultIdleTimeout;
  // A message on the wire of which no byte got out for this long (a peer
  // that stopped reading) drops the connection, so its writer and reader
  // fail. Checked every write_stall: the limit is reached within twice it.
  base::Duration write_stall = kDefaultWriteStall;
};

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// kDefaultReadLimit is the largest message a connection accepts until
// SetReadLimit says otherwise.
inline constexpr size_t kDefaultReadLimit = 16 << 20;

// Conn is one WebSocket connection: one reader thread, any number of writer
// threads. Whole messages from different writers never interleave.
class Conn {
 public:
  virtual ~Conn() = default;  // closes without handshake if still open

  // Read blocks until a whole message arrives. When ctx ends first, the
  // connection is closed and Read returns ctx's error. A close frame from the
  // peer fails the read with an error of kind kClosed (see CloseStatus).
  virtual base::Result<Message> Read(const base::Ctx& ctx) = 0;

  // Write blocks until the message is written or fails. When ctx ends while
  // the message is partly written, the connection is closed.
  virtual base::Status Write(const base::Ctx& ctx, MessageType type, std::string_view data) = 0;

  // WriteAll writes the messages one after the other, each a message of its
  // own exactly as Write would send it, and blocks until the last is written
  // or one fails (the first failure is returned). The messages are handed to
  // the connection at once, so a writer pays one hand-off for all of them.
  virtual base::Status WriteAll(const base::Ctx& ctx, MessageType type, std::vector<std::string> msgs) {
    for (const auto& m : msgs) {
      if (auto st = Write(ctx, type, m); !st) return st;
    }
    return base::Ok();
  }

  // SetReadLimit bounds the size of each following message (0: no limit); a
  // larger message fails the read and closes the connection with status 1009.
  virtual void SetReadLimit(size_t bytes) = 0;

  // Close sends a close frame (reason cut to 123 bytes), waits at most about
  // one second for the peer's answer and then drops the connection. Closing a
  // connection that is already closed is not an error.
  virtual base::Status Close(int code, std::string_view reason) = 0;

  // CloseNow drops the TCP connection without a close handshake.
  virtual void CloseNow() = 0;

  // RemoteAddress is the peer's "ip:port" ("[ipv6]:port").
  virtual std::string RemoteAddress() const = 0;
};

// Dial opens a WebSocket connection to a ws:// or wss:// URL; the URL's path
// and query are the request target.
base::Result<std::unique_ptr<Conn>> Dial(const base::Ctx& ctx, const std::string& url, const DialOptions& opts);

// HandshakeStatus returns the HTTP status of a refused upgrade found in the
// error chain (e.g. 401), else 0.
int HandshakeStatus(const base::Error& err);

// CloseStatus returns the close code the peer sent if err is a read failure
// caused by a close frame (1005 when the frame carried no code), else 0.
int CloseStatus(const base::Error& err);

// IsValidCloseCode reports whether code may be sent in a close frame.
bool IsValidCloseCode(int code);

}  // namespace quillowmar::ws
