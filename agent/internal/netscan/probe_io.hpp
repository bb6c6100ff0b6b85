// Probes as small state machines over non-blocking sockets, driven side by
// side by one poll loop on the caller's thread. An identification therefore
// costs one thread (its caller's), however many probes it runs.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/fd.hpp"

typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace quillowmar::netscan {

using probeClock = std::chrono::steady_clock;
using probeTime = probeClock::time_point;

// io is the outcome of one non-blocking operation: finished, waiting for the
// descriptor (see conn::events), or failed.
enum class io { kDone, kWait, kFail };

struct x509Free {
  void operator()(X509* x) const;
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// conn is one non-blocking socket (TCP or UDP, connected to one peer) with an
// optional TLS client on top that accepts any certificate.
class conn {
 public:
  conn() = default;
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // open creates the socket and starts connecting to ip (IPv4 or IPv6
  // literal) and port; type is SOCK_STREAM or SOCK_DGRAM.
  bool open(const std::string& ip, int port, int type);
  // openDatagram creates an unconnected UDP socket that sends to ip and port
  // and takes datagrams from ip alone, but from any of its ports (a UPnP
  // stack answers a search from a port of its own); others are dropped.
  bool openDatagram(const std::string& ip, int port);
  // adopt takes a connected socket (tests use socket pairs).
  void adopt(base::UniqueFd fd);
  // connect finishes a TCP connect started by open.
  io connect();
  // write sends all of data; a call after kWait must pass the same data.
  io write(std::string_view data);
  // readSome appends 1 to max bytes to out (one datagram on UDP); at the
  // end of the stream it succeeds with nothing appended and eof() is true.
  io readSome(std::string& out, size_t max);
  // readFull appends to out until it holds n bytes; the end of the stream
  // before that fails.
  io readFull(std::string& out, size_t n);
  // handshake runs the TLS client handshake without verifying the peer.
  io handshake();
  // peerCert is the leaf certificate the TLS peer presented, if any.
  x509Ptr peerCert() const;

  bool tls() const { return ssl_ != nullptr; }
  bool eof() const { return eof_; }
  int fd() const { return fd_.Get(); }
  // events is what the last kWait waits for (POLLIN or POLLOUT).
  short events() const { return want_; }
  void close();

 private:
  io sslResult(int ret, bool reading);

  base::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  bool connecting_ = false;
  bool eof_ = false;
  bool anyPort_ = false;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  short want_ = 0;
  size_t written_ = 0;
};

// probe is one exchange with a host. step advances it as far as it can
// without blocking and reports whether it has finished; until then conn()
// names the socket to wait for, and deadline() the probe's own time limit.
// stop ends it early (time limit, cancelled context), keeping what it learnt.
class probe {
 public:
  virtual ~probe() = default;
  virtual bool step() = 0;
  virtual void stop() { c.close(); }
  probeTime deadline() const { return deadline_; }

  conn c;

 protected:
  probeTime deadline_ = probeTime::max();
};

// runProbes drives the probes until each has finished or stopped, at the
// latest at `limit` or when the context ends (whichever is first).
void runProbes(const base::Ctx& ctx, std::span<probe* const> probes, probeTime limit);

// runProbe drives one probe until it has finished, stopped at the end of
// the context.
void runProbe(const base::Ctx& ctx, probe& p);

// deadlineAfter is now + d, but never later than the context's deadline.
probeTime deadlineAfter(const base::Ctx& ctx, base::Duration d);

}  // namespace quillowmar::netscan
