/*
 * Drives the WebSocket client end to end over loopback. Most tests dial an in-process WsTestServer
 * through Connect and then hold both ends of the connection. Those that need exact bytes, TLS or a
 * peer that stays silent use RawPeer, TlsPeer or a bare RawSocket instead. Where one side has to
 * read, serve or close while the other blocks, it gets a thread, and that thread is joined before
 * the results it wrote are looked at. Many error texts are compared literally, so a change of
 * wording in the client shows up here as a failure.
 */
#include "agent/client/ws/websocket.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/scope.hpp"
#include "agent/client/ws/test_server.hpp"
#include "internal/testsupport/secret_probe.hpp"

namespace quillowmar::ws {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::UpgradeRequest;
using testsupport::WsTestServer;

// Every wait in these tests is bounded, so that a fault fails a test instead
// of hanging it.
constexpr auto kLimit = std::chrono::seconds(10);

// The limit starts running at construction, so calls that share one Bounded share a single budget
// of ten seconds. Used as a temporary, as in Read(Bounded().ctx), it lives until the end of the
// full expression and so covers the whole call.
struct Bounded {
  base::Ctx ctx;
  base::CancelFunc cancel;
  Bounded() { std::tie(ctx, cancel) = base::WithTimeout(base::Background(), kLimit); }
  ~Bounded() { cancel(); }
};

// Both ends of one connection, seen from one process. Either pointer is null when Connect failed
// half way, which is why tests assert on them before use.
struct Pair {
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
  UpgradeRequest request;
};

// Dial returns only after the handshake, and Accept is called afterwards on the same thread, so
// this depends on the server answering upgrades by itself; Accept merely collects the finished
// connection. Failures use EXPECT and an early return, because ASSERT works only in functions that
// return void.
Pair Connect(WsTestServer& srv, const std::string& path = "/", const DialOptions& opts = {}) {
  Bounded b;
  Pair p;
  auto c = Dial(b.ctx, srv.WsURL(path), opts);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return p;
  p.client = std::move(*c);
  auto a = srv.Accept(b.ctx);
  EXPECT_TRUE(a) << a.error().Message();
  if (!a) return p;
  p.server = std::move(a->first);
  p.request = std::move(a->second);
  return p;
}

// A loopback TCP socket: listening (connections wait in the backlog and are
// never answered) or closed again (its port refuses connections).
class RawSocket {
 public:
  // The zeroed address leaves the port at 0, which makes the kernel choose a free one at bind.
  // Test processes running side by side therefore don't compete for a fixed port.
  explicit RawSocket(bool listen_) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Reads back the port the kernel chose; it has to happen while the descriptor is still open,
    // also in the variant that closes it right after.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen_) {
      ::listen(fd_, 8);
    } else {
      ::close(fd_);
      // Forgetting the number keeps the destructor from closing it a second time, when another
      // thread may already have been given the same descriptor.
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The sizes sit on the borders of the frame format: up to 125 bytes the length fits the second
// header byte, from 126 it takes 16 bits more, and from 65536 it takes 64 bits.
TEST(WebSocket, MessagesTravelWholeBothWays) {
  std::string binary;
  // Since 131 is odd, the low byte runs through all 256 values before it repeats, so lost or
  // shifted pieces of the payload are likely to show. The odd size of 1048579 bytes avoids ending
  // on a round buffer border.
  for (int i = 0; i < (1 << 20) + 3; ++i) binary.push_back(static_cast<char>(i * 131));
  // The explicit length of 3 keeps the leading NUL byte, which would otherwise end the literal.
  // The byte 0xff is sent as binary because text messages must be valid UTF-8.
  const std::vector<Message> cases = {
      {MessageType::kText, "hello"},
      {MessageType::kText, ""},
      {MessageType::kText, "Grüße … „Sitzung“"},
      {MessageType::kBinary, std::string("\0\x01\xff", 3)},
      {MessageType::kBinary, std::string(125, 'a')},
      {MessageType::kBinary, std::string(126, 'b')},
      {MessageType::kText, std::string(65536, 'c')},
      {MessageType::kBinary, binary},
  };
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  Bounded b;
  for (const Message& m : cases) {
    SCOPED_TRACE(m.data.size());
    // Writer and reader share this thread, so a message must have gone out completely before the
    // other end's Read is called. A message too large for the buffers in between would need a
    // reader thread.
    ASSERT_TRUE(p.client->Write(b.ctx, m.type, m.data));
    auto got = p.server->Read(b.ctx);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->type, m.type);
    // Compared as a bool, so that a mismatch doesn't print a megabyte of binary data; the trace
    // above gives the size instead.
    EXPECT_TRUE(got->data == m.data);

    // The way back is not a repetition: frames from a client are masked and frames from a server
    // are not.
    ASSERT_TRUE(p.server->Write(b.ctx, m.type, m.data));
    got = p.client->Read(b.ctx);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->type, m.type);
    EXPECT_TRUE(got->data == m.data);
  }
}

// WriteAll sends each message as a message of its own, in order, exactly as
// Write would; a closed connection or an ended context fails it.
TEST(WebSocket, WriteAllSendsEachMessageWholeAndInOrder) {
  std::string big;
  for (int i = 0; i < (1 << 20) + 7; ++i) big.push_back(static_cast<char>(i * 31));
  // The empty batch must put nothing on the wire, the second is the plain case, and the third
  // mixes sizes of 5, 126, 1048583 and 5 bytes, so that a large message stands between small ones.
  // Explicit lengths keep the NUL bytes.
  const std::vector<std::vector<std::string>> batches = {
      {},
      {"one"},
      {std::string("\x01tile", 5), std::string(126, 't'), big, std::string("\x02\0\0\0\x07", 5)},
  };
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  Bounded b;
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.size());
    ASSERT_TRUE(p.client->WriteAll(b.ctx, MessageType::kBinary, batch));
    ASSERT_TRUE(p.client->Write(b.ctx, MessageType::kText, "end"));  // marks the batch's end
    for (const std::string& want : batch) {
      auto got = p.server->Read(b.ctx);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->type, MessageType::kBinary);
      EXPECT_TRUE(got->data == want) << got->data.size() << " bytes, want " << want.size();
    }
    // Finding the marker exactly here shows that the batch produced neither more nor fewer
    // messages than it had entries. For the empty batch it is the first message read.
    auto end = p.server->Read(b.ctx);
    ASSERT_TRUE(end) << end.error().Message();
    EXPECT_EQ(end->data, "end");
  }

  // The ended context is tried while the connection is still open, so the error can come only from
  // the context. After CloseNow below, the two causes could not be told apart.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto w = p.client->WriteAll(done, MessageType::kBinary, {"x", "y"});
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrorKind::kCancelled)) << w.error().Message();

  p.client->CloseNow();
  w = p.client->WriteAll(b.ctx, MessageType::kBinary, {"a", "b", "c"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "websocket: use of closed connection");
}

// The client's socket has TCP keepalive, so a peer that vanished without a
// word is noticed within about two minutes.
TEST(WebSocket, ClientSocketKeepsAlive) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  // The server sees the client's own port.
  const std::string remote = p.server->RemoteAddress();
  const int clientPort = std::stoi(remote.substr(remote.rfind(':') + 1));
  int fd = -1;
  // Conn gives no access to its descriptor, so the test looks through all descriptors of its own
  // process. This relies on Linux's /proc.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int n = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Entries that are not sockets fail getsockname and are passed over. The server's end lives in
    // this process too, but its local port is the listening port, so comparing local ports singles
    // out the client's socket.
    if (::getsockname(n, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == clientPort) {
      fd = n;
    }
  }
  ASSERT_GE(fd, 0);
  auto opt = [&](int level, int name) {
    // If getsockopt fails, v stays at -1, which matches none of the expected values.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  // The values add up to the two minutes: 60 s of silence, then 6 probes 10 s apart, make 120 s.
  // TCP_USER_TIMEOUT is in milliseconds and sets the same limit for sent data that is never
  // acknowledged.
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 6);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
}

// AcceptKey is the Sec-WebSocket-Accept value for an upgrade request.
std::string AcceptKey(const std::string& request) {
  // The search is case-sensitive although HTTP field names are not, so it finds the key only if
  // the client spells the field exactly like this. Otherwise the result is empty and the client
  // gets no valid answer.
  const std::string field = "Sec-WebSocket-Key: ";
  const size_t at = request.find(field);
  if (at == std::string::npos) return "";
  const size_t end = request.find("\r\n", at);
  // The key goes into the hash as the base64 text it arrived as, not decoded, followed by the GUID
  // that RFC 6455 fixes for all servers.
  const std::string joined =
      request.substr(at + field.size(), end - at - field.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char accept[64];
  // A SHA-1 digest of 20 bytes becomes 28 base64 characters. EVP_EncodeBlock adds a NUL after
  // them, which the conversion to std::string below relies on.
  EVP_EncodeBlock(accept, digest, static_cast<int>(len));
  return reinterpret_cast<char*>(accept);
}

// FrameHeader is the header of an unmasked, final text frame of n bytes.
std::string FrameHeader(size_t n) {
  // 0x81 is the final-fragment bit together with opcode 1 for text. The mask bit of the length
  // byte stays clear, as is right for a server.
  std::string h("\x81", 1);
  // A length of 15 gives the header 81 0F, and 300 gives 81 7E 01 2C. The 64-bit form is not
  // built, so n must stay below 65536.
  if (n < 126) {
    h += static_cast<char>(n);
  } else {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xFF);
  }
  return h;
}

// RawPeer is a WebSocket server written by hand on a plain socket, so that
// what it sends is held in no buffer of ours but the one the test wipes.
class RawPeer {
 public:
  RawPeer() : listener_(true) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return listener_.port(); }

  // Has to run while Dial is blocked on another thread, since Dial doesn't return before it has
  // this answer.
  bool Upgrade() {
    fd_ = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd_ < 0) return false;
    // Makes a read give up after five seconds, so a client that sends only half a request leads to
    // false instead of a hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[1024];
    // The request may arrive in several pieces, so reading goes on until the blank line that ends
    // an HTTP header.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + AcceptKey(req) + "\r\n\r\n";
    return Send(out);
  }

  // Header and payload are written separately on purpose: joining them in a std::string would
  // leave a copy of the secret in the test's own memory and spoil the count.
  bool SendText(std::string_view payload) { return Send(FrameHeader(payload.size())) && Send(payload); }

 private:
  // A short write counts as a failure and is not continued, which is enough for the small messages
  // sent here.
  bool Send(std::string_view data) { return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size()); }
  RawSocket listener_;
  int fd_ = -1;
};

// A message read from the connection (here a password in a "host_auth"
// message) stays nowhere in the connection's buffers once the caller has its
// copy and the connection reads on: not in the message buffer, which a
// shorter message only partly overwrites, nor in the stream's own read space.
TEST(WebSocket, ReadMessageLeavesNoCopyBehind) {
  const testsupport::SecretProbe secret(1);
  RawPeer peer;
  Bounded b;
  // Starts out as a failure, so a Dial that never stored a result can't pass for a success.
  base::Result<std::unique_ptr<Conn>> dialed = base::Fail(base::Error("not dialed"));
  std::thread dialer([&] { dialed = Dial(b.ctx, base::Format("ws://127.0.0.1:%d/", peer.port()), {}); });
  // The outcome is kept and asserted only after the join. A failing ASSERT returns at once, and
  // destroying a thread that is still joinable would end the process.
  const bool upgraded = peer.Upgrade();
  dialer.join();
  ASSERT_TRUE(upgraded);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  Conn& conn = **dialed;

  // The baseline: with no copy in memory beforehand, whatever the later scans find must come from
  // the message.
  ASSERT_EQ(secret.CopiesInMemory(), 0u);
  bool sent = false;
  const std::string_view prefix = R"({"type":"host_auth","sid":"s-1","password":")", suffix = R"("})";
  secret.Use(prefix, suffix,
             [&](std::string_view text) { sent = peer.SendText(text); });
  ASSERT_TRUE(sent);
  // (Each wait has a limit of its own: a scan takes seconds in a sanitizer
  // build.)
  auto m = conn.Read(Bounded().ctx);
  ASSERT_TRUE(m) << m.error().Message();
  // The probe finds the caller's copy (so it would find any other).
  EXPECT_EQ(m->data.size(), prefix.size() + secret.size() + suffix.size());
  EXPECT_GE(secret.CopiesInMemory(), 1u);
  // Wipes the caller's copy, so that what the last scan finds belongs to the connection.
  // explicit_bzero is used because the compiler may drop a plain memset on data that is not read
  // again.
  explicit_bzero(m->data.data(), m->data.size());

  // Reading on (a shorter message) leaves no copy anywhere.
  ASSERT_TRUE(peer.SendText(R"({"type":"code"})"));
  auto next = conn.Read(Bounded().ctx);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->data, R"({"type":"code"})");
  EXPECT_EQ(secret.CopiesInMemory(), 0u) << secret.Where();
}

TEST(WebSocket, RequestCarriesTargetHeadersAndHost) {
  WsTestServer srv;
  DialOptions opts;
  opts.headers = {{"Authorization", "Bearer k-123"}, {"X-Extra", "one"}, {"X-Extra", "two"}};
  // The escape %2B in the query must reach the server unchanged; decoding and encoding it again
  // could turn it into a plus sign, which many servers read as a space.
  Pair p = Connect(srv, "/ws/agent/session?sid=a%2Bb&x=1", opts);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.request.target, "/ws/agent/session?sid=a%2Bb&x=1");
  // Asked for in lower case although it was sent as "Authorization", since field names are matched
  // without regard to case.
  EXPECT_EQ(p.request.Header("authorization"), "Bearer k-123");
  EXPECT_EQ(p.request.Header("Host"), base::Format("127.0.0.1:%d", srv.Port()));
  // Counts instead of looking up by name, because both values of the repeated header must be sent
  // rather than the second replacing the first.
  int extras = 0;
  for (const Header& h : p.request.headers) extras += h.name == "X-Extra";
  EXPECT_EQ(extras, 2);
  EXPECT_EQ(p.client->RemoteAddress(), base::Format("127.0.0.1:%d", srv.Port()));
  // The client's port is chosen by the kernel, so just the address can be compared.
  EXPECT_THAT(p.server->RemoteAddress(), StartsWith("127.0.0.1:"));
  EXPECT_EQ(srv.URL(), base::Format("http://127.0.0.1:%d", srv.Port()));
}

// A request line can't have an empty target, so Dial has to put "/" where the URL has no path. The
// URL is built by hand here to leave the path out.
TEST(WebSocket, EmptyPathRequestsRoot) {
  WsTestServer srv;
  Bounded b;
  auto c = Dial(b.ctx, base::Format("ws://127.0.0.1:%d", srv.Port()), {});
  ASSERT_TRUE(c) << c.error().Message();
  auto a = srv.Accept(b.ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second.target, "/");
}

// Besides the status, the number of requests is checked after each dial: it grows by exactly one,
// so a refused upgrade is not retried behind the caller's back.
TEST(WebSocket, RefusedUpgradeReportsHttpStatus) {
  WsTestServer srv;
  Bounded b;
  size_t seen = 0;
  for (int status : {401, 403, 404, 500}) {
    SCOPED_TRACE(status);
    srv.RejectWith(status);
    auto c = Dial(b.ctx, srv.WsURL("/ws/agent"), {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), base::Format("websocket handshake: unexpected HTTP status %d", status));
    EXPECT_EQ(HandshakeStatus(c.error()), status);
    // Callers usually see the error with context added in front, so the status must also be found
    // through a wrapping error.
    EXPECT_EQ(HandshakeStatus(base::Errorf("session dial: %w", c.error())), status);
    EXPECT_EQ(CloseStatus(c.error()), 0);
    EXPECT_EQ(srv.Requests().size(), ++seen);
  }
  // The refusal stays in force until it is reset with 0; the same server then accepts again.
  srv.RejectWith(0);
  auto c = Dial(b.ctx, srv.WsURL("/ws/agent"), {});
  EXPECT_TRUE(c) << c.error().Message();
  EXPECT_EQ(srv.Requests().size(), seen + 1);
}

TEST(WebSocket, CloseFrameEndsPeersRead) {
  struct Case {
    bool server_closes;
    int code;
    std::string reason;
    std::string message;
  };
  // The last case sends a reason of 200 bytes and expects 123: a control frame carries at most 125
  // bytes, and the close code takes two of them. An empty reason leaves out the colon after the
  // code.
  const std::vector<Case> cases = {
      {true, 1008, "policy violation", "websocket: close status 1008: policy violation"},
      {true, 1000, "", "websocket: close status 1000"},
      {false, 1000, "session ended", "websocket: close status 1000: session ended"},
      {false, 1007, "failed to unmarshal JSON", "websocket: close status 1007: failed to unmarshal JSON"},
      {false, 4000, std::string(200, 'r'), "websocket: close status 4000: " + std::string(123, 'r')},
  };
  WsTestServer srv;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    Pair p = Connect(srv);
    ASSERT_TRUE(p.client && p.server);
    Conn& closer = tc.server_closes ? *p.server : *p.client;
    Conn& reader = tc.server_closes ? *p.client : *p.server;
    base::Status closed;
    // Close waits for the peer's answer, which is given when the other end reads. Both on one
    // thread would only run into Close's own time limit.
    std::thread t([&] { closed = closer.Close(tc.code, tc.reason); });
    Bounded b;
    auto r = reader.Read(b.ctx);
    t.join();
    EXPECT_TRUE(closed) << closed.error().Message();
    ASSERT_FALSE(r);
    EXPECT_EQ(CloseStatus(r.error()), tc.code);
    EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::kClosed));
    EXPECT_EQ(r.error().Message(), tc.message);
    EXPECT_EQ(CloseStatus(base::Errorf("read: %w", r.error())), tc.code);
    // The two helpers must not overlap: a close code is never reported as an HTTP status.
    EXPECT_EQ(HandshakeStatus(r.error()), 0);
    // The connection stays closed for both sides.
    EXPECT_FALSE(reader.Write(b.ctx, MessageType::kText, "late"));
    EXPECT_FALSE(closer.Write(b.ctx, MessageType::kText, "late"));
    EXPECT_TRUE(closer.Close(1000, "again"));
  }
}

// A missing answer is not an error for the caller: Close gives up waiting, drops the connection
// and still reports success.
TEST(WebSocket, CloseWithoutAnsweringPeerReturns) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  // The server never reads, so it never answers the close frame.
  auto st = p.client->Close(1000, "bye");
  EXPECT_TRUE(st) << st.error().Message();
  Bounded b;
  EXPECT_FALSE(p.client->Write(b.ctx, MessageType::kText, "x"));
}

TEST(WebSocket, CloseRejectsInvalidCodes) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client);
  // 0 and 999 lie below the valid range and 5000 above it. 1004, 1005, 1006 and 1015 are reserved
  // and must not appear in a frame, and 2999 is not assigned.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    auto st = p.client->Close(code, "");
    ASSERT_FALSE(st) << code;
    EXPECT_EQ(st.error().Message(), base::Format("websocket close: invalid close code %d", code));
  }
  Bounded b;
  // A refused code must have no effect at all: no close frame went out, and the connection still
  // carries messages.
  EXPECT_TRUE(p.client->Write(b.ctx, MessageType::kText, "still open"));
  auto got = p.server->Read(b.ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "still open");
}

TEST(WebSocket, ReadLimitExceededFailsRead) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  // Set on the client's end only. A message of exactly 1000 bytes must pass and one of 1001 must
  // fail, which pins the limit as inclusive.
  p.client->SetReadLimit(1000);
  Bounded b;
  ASSERT_TRUE(p.server->Write(b.ctx, MessageType::kBinary, std::string(1000, 'x')));
  auto ok = p.client->Read(b.ctx);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->data.size(), 1000u);

  ASSERT_TRUE(p.server->Write(b.ctx, MessageType::kBinary, std::string(1001, 'x')));
  base::Result<Message> peer;
  // The server has to be reading when the client's close frame arrives, so that it sees the code
  // and can answer.
  std::thread t([&] { peer = p.server->Read(b.ctx); });
  auto r = p.client->Read(b.ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "websocket read: message larger than the read limit of 1000 bytes");
  // The client itself closed the connection here, and CloseStatus reports only codes received from
  // the peer. The server's read, on the other hand, does yield 1009.
  EXPECT_EQ(CloseStatus(r.error()), 0);
  ASSERT_FALSE(peer);
  EXPECT_EQ(CloseStatus(peer.error()), 1009);
  EXPECT_FALSE(p.client->Read(b.ctx));
}

TEST(WebSocket, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Message i of thread t: "t/i:" followed by a length and filler that both
  // depend on (t, i); every 50th message is longer than 64 KiB.
  auto body = [](int t, int i) {
    // For example, message 2 of thread 1 has (7919 + 209458) % 6000 = 1377 bytes of filler, all
    // 'f'. The long ones are i = 7, 57, 107 and 157, so 32 across all threads.
    size_t len = (i % 50 == 7) ? 70000 + t : static_cast<size_t>((t * 7919 + i * 104729) % 6000);
    return base::Format("%d/%d:", t, i) + std::string(len, static_cast<char>('a' + (t * 3 + i) % 26));
  };
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);

  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    writers.emplace_back([&, t] {
      Bounded b;
      for (int i = 0; i < kPerThread; ++i) {
        const auto type = i % 2 ? MessageType::kBinary : MessageType::kText;
        if (!p.client->Write(b.ctx, type, body(t, i))) ++failures;
      }
    });
  }
  Bounded b;
  // Messages of different threads may arrive in any mixture, but Write blocks until its message is
  // written, so those of one thread must arrive in order.
  std::map<int, int> next;  // per thread: the next message number expected
  int intact = 0;
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto m = p.server->Read(b.ctx);
    ASSERT_TRUE(m) << m.error().Message();
    int t = -1, i = -1;
    // The prefix tells which message this claims to be. The whole body is then built anew from t
    // and i, so a single foreign byte within it is noticed.
    ASSERT_EQ(std::sscanf(m->data.c_str(), "%d/%d:", &t, &i), 2) << m->data.substr(0, 20);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    const bool whole = m->data == body(t, i) && m->type == (i % 2 ? MessageType::kBinary : MessageType::kText);
    EXPECT_TRUE(whole) << t << "/" << i;
    intact += whole;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(intact, kThreads * kPerThread);
}

// Covers a context that ended before the read, one cancelled during it and one that runs out. The
// first must leave the connection usable, the other two must close it.
TEST(WebSocket, ReadEndsWithItsContext) {
  enum How { kAlreadyCancelled, kCancelledWhileWaiting, kDeadline };
  WsTestServer srv;
  for (How how : {kAlreadyCancelled, kCancelledWhileWaiting, kDeadline}) {
    SCOPED_TRACE(how);
    Pair p = Connect(srv);
    ASSERT_TRUE(p.client && p.server);
    base::Ctx ctx;
    base::CancelFunc cancel;
    std::thread canceller;
    if (how == kDeadline) {
      std::tie(ctx, cancel) = base::WithTimeout(base::Background(), std::chrono::milliseconds(30));
    } else {
      std::tie(ctx, cancel) = base::WithCancel(base::Background());
      if (how == kAlreadyCancelled) {
        cancel();
      } else {
        // Holds cancel by reference, so it has to be joined within this iteration, before cancel
        // goes out of scope.
        canceller = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          cancel();
        });
      }
    }
    auto r = p.client->Read(ctx);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), how == kDeadline ? base::ErrorKind::kDeadline : base::ErrorKind::kCancelled))
        << r.error().Message();
    // Releases the deadline's context early. In the other two cases cancel has already been
    // called, so a repeated call has to be harmless.
    cancel();

    Bounded b;
    if (how == kAlreadyCancelled) {
      // Nothing was waiting: the connection is still usable.
      ASSERT_TRUE(p.server->Write(b.ctx, MessageType::kText, "after"));
      auto m = p.client->Read(b.ctx);
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->data, "after");
      continue;
    }
    // An abandoned read closes the connection.
    auto peer = p.server->Read(b.ctx);
    ASSERT_FALSE(peer);
    // Tells a read ended by the dropped connection from one that merely waited out the ten seconds
    // of b, which would also have failed.
    EXPECT_FALSE(base::Is(peer.error(), base::ErrorKind::kDeadline)) << peer.error().Message();
    // Later calls name the original cause rather than a generic closed connection, so a caller can
    // see why it is gone.
    auto again = p.client->Read(b.ctx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "websocket: connection closed after an abandoned read");
  }
}

TEST(WebSocket, WriteAbandonedOnTheWireClosesConnection) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  // The server does not read, so a message far larger than the socket buffers
  // stays partly written until the deadline.
  const std::string big(64 << 20, 'w');
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto w = p.client->Write(ctx, MessageType::kBinary, big);
  cancel();
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrorKind::kDeadline)) << w.error().Message();
  Bounded b;
  auto again = p.client->Write(b.ctx, MessageType::kText, "next");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "websocket: connection closed after an abandoned write");
  // The announced size of 64 MiB is above the default read limit of 16 MiB. Without lifting it,
  // the read could fail for the size instead of for the message that broke off.
  p.server->SetReadLimit(0);
  EXPECT_FALSE(p.server->Read(b.ctx));
}

TEST(WebSocket, CloseNowDropsConnection) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  p.client->CloseNow();
  Bounded b;
  auto w = p.client->Write(b.ctx, MessageType::kText, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "websocket: use of closed connection");
  auto peer = p.server->Read(b.ctx);
  ASSERT_FALSE(peer);
  // With no close frame sent, the peer sees the kind kEOF, whereas a proper Close gives it kClosed
  // and a code.
  EXPECT_TRUE(base::Is(peer.error(), base::ErrorKind::kEOF)) << peer.error().Message();
  EXPECT_EQ(peer.error().Message(), "websocket read: unexpected EOF");
}

// Releasing the pointer must be enough to end the connection, without a call to Close or CloseNow
// first.
TEST(WebSocket, DestroyingConnDropsIt) {
  WsTestServer srv;
  Pair p = Connect(srv);
  ASSERT_TRUE(p.client && p.server);
  p.client.reset();
  Bounded b;
  EXPECT_FALSE(p.server->Read(b.ctx));
}

TEST(WebSocket, DialRejectsBadInput) {
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string message;
  };
  // Ports must lie in 1 to 65535. Decoded, %0d%0a would be a line break inside the Host field, and
  // the line break in the X-Ok value would likewise start a header line of its own. Both have to
  // be refused before a request is built.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", {}, "websocket dial: unsupported URL scheme \"http\""},
      {"ftp://127.0.0.1:1/", {}, "websocket dial: unsupported URL scheme \"ftp\""},
      {"ws://127.0.0.1:99999/", {}, "websocket dial: invalid port \"99999\" in URL \"ws://127.0.0.1:99999/\""},
      {"ws://127.0.0.1:0/", {}, "websocket dial: invalid port \"0\" in URL \"ws://127.0.0.1:0/\""},
      {"ws://127.0.0.1:123456/", {}, "websocket dial: invalid port \"123456\" in URL \"ws://127.0.0.1:123456/\""},
      {"ws:///path", {}, "websocket dial: URL \"ws:///path\" has no host"},
      {"ws:path", {}, "websocket dial: URL \"ws:path\" has no host"},
      {"ws://bad%0d%0ahost/", {}, "websocket dial: invalid host in URL \"ws://bad%0d%0ahost/\""},
      {"no url at all", {}, "websocket dial: invalid URL \"no url at all\""},
      {"ws://127.0.0.1:1/", {{"Bad Name", "v"}}, "websocket dial: invalid header name \"Bad Name\""},
      {"ws://127.0.0.1:1/", {{"", "v"}}, "websocket dial: invalid header name \"\""},
      {"ws://127.0.0.1:1/", {{"X-Ok", "a\r\nInjected: 1"}}, "websocket dial: invalid value for header \"X-Ok\""},
  };
  Bounded b;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    DialOptions opts;
    opts.headers = tc.headers;
    // The well-formed addresses point at port 1, but the expected texts speak of the input and not
    // of a refused connection, so the checks come before connecting.
    auto c = Dial(b.ctx, tc.url, opts);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), StartsWith(tc.message));
  }
}

TEST(WebSocket, DialToClosedPortFails) {
  // The port was assigned by the kernel a moment ago and then released, so it is very likely that
  // nothing listens there.
  RawSocket closed(false);
  Bounded b;
  auto c = Dial(b.ctx, base::Format("ws://127.0.0.1:%d/ws/agent", closed.port()), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), base::Format("websocket dial: connect 127.0.0.1:%d: connection refused", closed.port()));
}

TEST(WebSocket, DialEndsWithTimeoutOrContext) {
  // The kernel completes the TCP connection from the backlog, so the dial gets past connecting and
  // hangs in the handshake: with ws it waits for the HTTP answer, with wss for the server's first
  // TLS message.
  RawSocket silent(true);  // accepts TCP connections, never answers the handshake
  const std::string url = base::Format("ws://127.0.0.1:%d/", silent.port());
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const std::string u = scheme + url.substr(2);
    DialOptions opts;
    // Far below the ten seconds of b, so this option is what ends the dial. It is reported in the
    // same words as a context's own deadline.
    opts.timeout = std::chrono::milliseconds(200);
    Bounded b;
    auto c = Dial(b.ctx, u, opts);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrorKind::kDeadline)) << c.error().Message();
    EXPECT_EQ(c.error().Message(), "websocket dial: context deadline exceeded");

    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    // With default options the dial may take 20 s, so the cancellation after 20 ms is what ends
    // it.
    c = Dial(ctx, u, {});
    canceller.join();
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrorKind::kCancelled)) << c.error().Message();
  }
}

// The server finds TLS bytes where it expects an HTTP request. The error must come from the
// handshake itself and not from the five-second timeout, hence the check against kDeadline.
TEST(WebSocket, WssToPlainServerFailsCleanly) {
  WsTestServer srv;
  Bounded b;
  DialOptions opts;
  opts.timeout = std::chrono::seconds(5);
  auto c = Dial(b.ctx, base::Format("wss://127.0.0.1:%d/", srv.Port()), opts);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("websocket dial: tls handshake: "));
  EXPECT_FALSE(base::Is(c.error(), base::ErrorKind::kDeadline));
}

// TlsPeer serves one TLS WebSocket connection on 127.0.0.1 with a self-signed
// certificate for the name "localhost" only: it completes the opening
// handshake, sends one text message and waits for the client to go away.
class TlsPeer {
 public:
  static constexpr std::string_view kGreeting = "hello over tls";

  // Builds key, certificate and server context in memory. The certificate is also written to a
  // file, which a client can name as ca_file: being self-signed, it serves as its own trust
  // anchor.
  TlsPeer() : listener_(true) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The value 2 stands for X.509 version 3, which is needed to carry extensions such as the
    // alternative name below.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour ago until a day from now, so small clock differences don't matter.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed once its own
    // key signs it.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert_, san, -1);
    // X509_add_ext stored a copy, so this one still belongs to us.
    X509_EXTENSION_free(san);
    // Must come after all fields are set, because the signature covers them.
    X509_sign(cert_, key_, EVP_sha256());

    // One file per process: ctest runs the test cases side by side.
    ca_file_ = testing::TempDir() + "/websocket_test_ca." + std::to_string(::getpid()) + ".pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);

    // The context takes references of its own to the certificate and key, so the destructor has to
    // free all three.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
  }
  ~TlsPeer() {
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
    std::remove(ca_file_.c_str());
  }

  int port() const { return listener_.port(); }
  const std::string& ca_file() const { return ca_file_; }

  // Serve handles the next connection; it reports whether the TLS handshake
  // succeeded and which server name the client sent.
  struct Seen {
    bool tls_ok = false;
    std::string server_name;
  };
  // Blocks until the client has gone, so it runs on a thread beside the dial and can be joined
  // only once the client is closed or has failed.
  Seen Serve() {
    Seen seen;
    const int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return seen;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Fails when the client rejects the certificate and breaks off, so tls_ok also tells what the
    // client decided.
    if (SSL_accept(ssl) == 1) {
      seen.tls_ok = true;
      // The result is null when the client sent no name, as with an IP address; server_name then
      // stays empty.
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.server_name = sni;
      Upgrade(ssl, true);
      char buf[256];
      // Keeps the connection open while the client reads the greeting. It ends when the client
      // closes or when nothing has come for five seconds.
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    // SSL_set_fd doesn't hand over the descriptor, so freeing the SSL object leaves it open and it
    // is closed separately.
    SSL_free(ssl);
    ::close(fd);
    return seen;
  }

 private:
  // The same exchange as RawPeer::Upgrade, over TLS. If the request breaks off or has no key it
  // returns without answering, and the client's dial fails.
  static void Upgrade(SSL* ssl, bool greet) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = req.find(field);
    if (at == std::string::npos) return;
    const size_t end = req.find("\r\n", at);
    const std::string key = req.substr(at + field.size(), end - at - field.size());
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, static_cast<int>(len));
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    // The greeting goes out in the same write as the 101 response, so the client may receive both
    // at once and must keep the bytes that follow the HTTP header. Its 14 bytes fit the one-byte
    // length, giving 81 0E.
    if (greet) {
      out += '\x81';
      out += static_cast<char>(kGreeting.size());
      out += kGreeting;
    }
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

 public:
  // Open accepts the next connection and upgrades it without a greeting;
  // the caller sends with SendText and ends it with Finish.
  SSL* Open() {
    const int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return nullptr;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      Finish(ssl);
      return nullptr;
    }
    Upgrade(ssl, false);
    return ssl;
  }
  // Header and payload go out in two writes, so that the payload, which may hold a secret, is not
  // copied into a string here.
  static bool SendText(SSL* ssl, std::string_view payload) {
    const std::string h = FrameHeader(payload.size());
    return SSL_write(ssl, h.data(), static_cast<int>(h.size())) > 0 &&
           SSL_write(ssl, payload.data(), static_cast<int>(payload.size())) > 0;
  }
  static void Finish(SSL* ssl) {
    // The descriptor must be fetched first, since the SSL object that knows it is freed next.
    const int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

 private:

  RawSocket listener_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
};

TEST(WebSocket, WssVerifiesTheServer) {
  struct Case {
    std::string host;
    bool with_ca;
    bool insecure;
    std::string failure;  // "" when the dial succeeds
    std::string server_name;
  };
  // The third case offers no trust anchor, so the chain itself fails. The fourth trusts the
  // certificate but dials an address it doesn't name. The second has both problems and passes
  // because checking is off.
  const std::vector<Case> cases = {
      {"localhost", true, false, "", "localhost"},
      {"127.0.0.1", false, true, "", ""},  // no server name for an address
      {"localhost", false, false, "websocket dial: tls handshake: certificate verify failed: self-signed certificate",
       ""},
      {"127.0.0.1", true, false, "websocket dial: tls handshake: certificate verify failed: IP address mismatch", ""},
  };
  // One peer serves all cases with the same certificate, so the outcome depends on the dial
  // options and the host alone.
  TlsPeer peer;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host + (tc.with_ca ? " with CA" : "") + (tc.insecure ? " insecure" : ""));
    TlsPeer::Seen seen;
    std::thread server([&] { seen = peer.Serve(); });
    DialOptions opts;
    if (tc.with_ca) opts.ca_file = peer.ca_file();
    opts.insecure_skip_verify = tc.insecure;
    Bounded b;
    auto c = Dial(b.ctx, base::Format("wss://%s:%d/ws/agent", tc.host, peer.port()), opts);
    if (tc.failure.empty()) {
      ASSERT_TRUE(c) << c.error().Message();
      auto m = (*c)->Read(b.ctx);
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->data, TlsPeer::kGreeting);
      EXPECT_EQ((*c)->RemoteAddress(), base::Format("127.0.0.1:%d", peer.port()));
      // Closing the client ends the loop in Serve. Without it, the join below would wait for the
      // five-second receive timeout.
      c->reset();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), tc.failure);
    }
    server.join();
    EXPECT_EQ(seen.tls_ok, tc.failure.empty());
    // Without a finished handshake there is no name to compare, so the empty names of the failing
    // cases are not checked.
    if (seen.tls_ok) {
      EXPECT_EQ(seen.server_name, tc.server_name);
    }
  }
}

// Over TLS too a message read leaves no copy behind: neither in OpenSSL's
// record buffer nor in the stream's read space.
TEST(WebSocket, WssReadMessageLeavesNoCopyBehind) {
  const testsupport::SecretProbe secret(2);
  TlsPeer peer;
  SSL* ssl = nullptr;
  // Open and Dial need each other to finish the handshake, hence the thread. ssl is plain shared
  // data, read only after the join.
  std::thread server([&] { ssl = peer.Open(); });
  DialOptions opts;
  opts.ca_file = peer.ca_file();
  auto c = Dial(Bounded().ctx, base::Format("wss://localhost:%d/ws/agent", peer.port()), opts);
  server.join();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_NE(ssl, nullptr);
  // Declared after the assertion on ssl, so Finish is not given a null pointer.
  auto finish = base::Defer([&] { TlsPeer::Finish(ssl); });

  ASSERT_EQ(secret.CopiesInMemory(), 0u) << secret.Where();
  bool sent = false;
  secret.Use(R"({"type":"host_auth","sid":"s-1","password":")", R"("})",
             [&](std::string_view text) { sent = TlsPeer::SendText(ssl, text); });
  ASSERT_TRUE(sent);
  auto m = (*c)->Read(Bounded().ctx);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_GE(secret.CopiesInMemory(), 1u);
  explicit_bzero(m->data.data(), m->data.size());

  // As in the test without TLS, the scan for leftovers comes after a second, shorter message,
  // because the buffers are expected to be clean only once the connection has read on.
  ASSERT_TRUE(TlsPeer::SendText(ssl, R"({"type":"code"})"));
  auto next = (*c)->Read(Bounded().ctx);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->data, R"({"type":"code"})");
  EXPECT_EQ(secret.CopiesInMemory(), 0u) << secret.Where();
}

TEST(WebSocket, WssWithMissingCaFileFails) {
  Bounded b;
  DialOptions opts;
  opts.ca_file = testing::TempDir() + "/no-such-ca.pem";
  // Nothing needs to listen on this port: the error names the file, so it is loaded before any
  // connection is made. The system's reason follows the prefix and is not compared.
  auto c = Dial(b.ctx, "wss://127.0.0.1:1/", opts);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("websocket dial: load CA file \"" + opts.ca_file + "\": "));
}

TEST(WebSocket, StatusHelpersIgnoreOtherErrors) {
  // Near misses on purpose: one carries 401 without being a refused upgrade, another carries 1008
  // with the kind kEOF instead of kClosed. A matching code alone must not be enough.
  const std::vector<base::Error> errors = {
      base::Error("plain"),
      base::Error("websocket handshake: something else").WithCode(401),
      base::Error("x", base::ErrorKind::kEOF).WithCode(1008),
      base::FromErrno(ECONNREFUSED, "connect"),
  };
  for (const base::Error& e : errors) {
    EXPECT_EQ(HandshakeStatus(e), 0) << e.Message();
    EXPECT_EQ(CloseStatus(e), 0) << e.Message();
  }
}

// Liveness limits short enough that the tests wait for them only briefly.
constexpr auto kIdle = std::chrono::milliseconds(300);
constexpr auto kStall = std::chrono::milliseconds(200);

DialOptions Liveness(base::Duration idle, base::Duration stall) {
  DialOptions o;
  o.idle_timeout = idle;
  o.write_stall = stall;
  return o;
}

// A server that sends the start of a frame and then nothing (TCP alive) is
// given up after the idle limit: the read fails, and so do later writes.
TEST(WebSocket, PeerStalledMidFrameFailsTheRead) {
  WsTestServer srv;
  srv.StallMidFrame("/stall");
  Bounded b;
  // The stall check is switched off with zero, so the idle limit alone can end this read. A ping
  // is due after 150 ms of silence and the connection is dropped at 300 ms.
  auto c = Dial(b.ctx, srv.WsURL("/stall"), Liveness(kIdle, base::Duration::zero()));
  ASSERT_TRUE(c) << c.error().Message();
  auto m = (*c)->Read(b.ctx);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket read: nothing from the peer for 300 ms");
  EXPECT_FALSE((*c)->Write(b.ctx, MessageType::kText, "after"));
  // A single request shows that the client didn't reconnect by itself.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// A peer that sends nothing but answers the pings (the test server answers
// them while it reads) stays connected for many idle periods.
TEST(WebSocket, QuietPeerAnsweringPingsStaysConnected) {
  WsTestServer srv;
  Pair p = Connect(srv, "/", Liveness(kIdle, kStall));
  ASSERT_TRUE(p.client && p.server);
  Bounded b;
  base::Result<Message> got = base::Fail(base::Error("not read"));
  // The server's end answers pings only while it reads, so it needs a Read in progress for the
  // whole quiet time.
  std::thread reader([&] { got = p.server->Read(b.ctx); });
  // Four idle periods are 1200 ms. If pongs didn't count as a sign of life, the connection would
  // be dropped after the first 300 ms and the read would fail with another kind of error.
  auto [quiet, cancel] = base::WithTimeout(b.ctx, 4 * kIdle);
  auto m = p.client->Read(quiet);
  cancel();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrorKind::kDeadline)) << m.error().Message();
  // The read given up by its own deadline closed the connection; what
  // counts is that the idle limit did not end it first.
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("nothing from the peer")));
}

// A peer that keeps sending but stopped reading: the write that cannot make
// progress ends the connection after the stall limit, and the reader learns
// why.
TEST(WebSocket, PeerThatStopsReadingFailsTheWrite) {
  WsTestServer srv;
  // The reverse of the stalled frame test: the idle limit is off, so silence from the server can't
  // be what ends the connection.
  Pair p = Connect(srv, "/", Liveness(base::Duration::zero(), kStall));
  ASSERT_TRUE(p.client && p.server);
  Bounded b;
  base::Result<Message> got = base::Fail(base::Error("not read"));
  std::thread reader([&] { got = p.client->Read(b.ctx); });
  const std::string chunk(1 << 20, 'w');
  base::Status w = base::Ok();
  int written = 0;
  // Writes succeed while buffers still have room, so the number needed for a stall is not known
  // beforehand; 256 MiB is the upper bound. The count includes the write that failed.
  for (; written < 256 && w; ++written) w = p.client->Write(b.ctx, MessageType::kBinary, chunk);
  // The reader gets free because the stall drops the connection. If no stall were noticed, its
  // context would end it after at most ten seconds.
  reader.join();
  ASSERT_FALSE(w) << "the peer took " << written << " MiB without reading";
  EXPECT_EQ(w.error().Message(), "websocket write: no progress for 200 ms, the peer does not read");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), w.error().Message());
}

// A peer that reads as fast as loopback allows is never taken for stalled.
TEST(WebSocket, ReadingPeerIsNotAStall) {
  WsTestServer srv;
  // Both limits are active while 32 MiB pass through, so a false alarm from either would cut the
  // transfer short and leave received below kMessages.
  Pair p = Connect(srv, "/", Liveness(kIdle, kStall));
  ASSERT_TRUE(p.client && p.server);
  Bounded b;
  constexpr int kMessages = 32;
  int received = 0;
  std::thread reader([&] {
    while (received < kMessages && p.server->Read(b.ctx)) ++received;
  });
  const std::string chunk(1 << 20, 'r');
  base::Status w = base::Ok();
  // Stops at the first failure; the reader's loop also ends when its Read fails, so the join
  // returns in that case too.
  for (int i = 0; i < kMessages && w; ++i) w = p.client->Write(b.ctx, MessageType::kBinary, chunk);
  reader.join();
  EXPECT_TRUE(w) << w.error().Message();
  EXPECT_EQ(received, kMessages);
}

TEST(WsTestServer, AcceptEndsWithContext) {
  WsTestServer srv;
  // No client ever dials, so just the context can end Accept. Cancelling beforehand keeps the test
  // from waiting.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto a = srv.Accept(ctx);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::ErrorKind::kCancelled));
}

}  // namespace
}  // namespace quillowmar::ws
