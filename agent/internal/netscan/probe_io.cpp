#include "agent/internal/netscan/probe_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/waker.hpp"

namespace quillowmar::netscan {

void x509Free::operator()(X509* x) const { X509_free(x); }

namespace {

// The TLS client of the probes only reads the names a device presents about
// itself; it sends nothing secret, so it accepts any certificate.
SSL_CTX* probeTLS() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

#if defined(__linux__)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket has SO_NOSIGPIPE
#endif

// The TLS library writes to the socket itself, without MSG_NOSIGNAL: while
// it runs, SIGPIPE is blocked on this thread and one raised meanwhile is
// taken back, so a peer that resets never ends the process.
class noSigpipe {
 public:
  noSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~noSigpipe() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
#if defined(__linux__)
        timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
#else
        int sig = 0;
        sigwait(&pipe_, &sig);  // pending: returns at once
#endif
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  noSigpipe(const noSigpipe&) = delete;
  noSigpipe& operator=(const noSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

conn::~conn() { close(); }

void conn::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  fd_.Reset();
  connecting_ = false;
  want_ = 0;
}

namespace {

bool toSockaddr(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  if (port < 1 || port > 65535) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
    return true;
  }
  return false;
}

// sameAddress compares the addresses of two socket addresses, not their ports.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// newSocket makes a non-blocking socket that is closed on exec and raises
// no SIGPIPE (on Linux the sends say so), or -1.
int newSocket(int family, int type) {
#if defined(__linux__)
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  // The Mac has no socket type flags and no MSG_NOSIGNAL: the same set
  // afterwards.
  base::UniqueFd fd(::socket(family, type, 0));
  if (!fd) return -1;
  const int on = 1;
  if (::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK) != 0 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return -1;
  }
  return fd.Release();
#endif
}

}  // namespace

bool conn::open(const std::string& ip, int port, int type) {
  close();
  eof_ = false;
  written_ = 0;
  anyPort_ = false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return false;
  fd_.Reset(newSocket(ss.ss_family, type));
  if (!fd_) return false;
  if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  if (errno == EINPROGRESS) {
    connecting_ = true;
    want_ = POLLOUT;
    return true;
  }
  fd_.Reset();
  return false;
}

bool conn::openDatagram(const std::string& ip, int port) {
  close();
  eof_ = false;
  written_ = 0;
  anyPort_ = false;
  if (!toSockaddr(ip, port, peer_, peerLen_)) return false;
  fd_.Reset(newSocket(peer_.ss_family, SOCK_DGRAM));
  if (!fd_) return false;
  anyPort_ = true;
  return true;
}

void conn::adopt(base::UniqueFd fd) {
  close();
  anyPort_ = false;
  eof_ = false;
  written_ = 0;
  fd_ = std::move(fd);
  if (fd_) ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
}

io conn::connect() {
  if (!fd_) return io::kFail;
  if (!connecting_) return io::kDone;
  pollfd p{fd_.Get(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 0) {
    want_ = POLLOUT;
    return io::kWait;
  }
  int err = 0;
  socklen_t n = sizeof(err);
  if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err != 0) return io::kFail;
  connecting_ = false;
  return io::kDone;
}

io conn::sslResult(int ret, bool reading) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      want_ = POLLIN;
      return io::kWait;
    case SSL_ERROR_WANT_WRITE:
      want_ = POLLOUT;
      return io::kWait;
    case SSL_ERROR_ZERO_RETURN:
      if (reading) {
        eof_ = true;
        return io::kDone;
      }
      return io::kFail;
    case SSL_ERROR_SYSCALL:
      // A peer that closes without close_notify ends the stream as well.
      ERR_clear_error();
      if (reading && ret == 0) {
        eof_ = true;
        return io::kDone;
      }
      return io::kFail;
    default:
      ERR_clear_error();
      return io::kFail;
  }
}

io conn::write(std::string_view data) {
  if (!fd_) return io::kFail;
  while (written_ < data.size()) {
    const char* p = data.data() + written_;
    size_t left = data.size() - written_;
    if (ssl_) {
      size_t n = 0;
      int r;
      {
        noSigpipe guard;
        r = SSL_write_ex(ssl_, p, left, &n);
      }
      if (r <= 0) {
        io st = sslResult(r, false);
        if (st != io::kWait) written_ = 0;
        return st;
      }
      written_ += n;
      continue;
    }
    ssize_t n = anyPort_ ? ::sendto(fd_.Get(), p, left, kSendFlags, reinterpret_cast<const sockaddr*>(&peer_), peerLen_)
                         : ::send(fd_.Get(), p, left, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want_ = POLLOUT;
        return io::kWait;
      }
      written_ = 0;
      return io::kFail;
    }
    written_ += static_cast<size_t>(n);
  }
  written_ = 0;
  return io::kDone;
}

io conn::readSome(std::string& out, size_t max) {
  if (!fd_ || max == 0) return io::kFail;
  size_t old = out.size();
  out.resize(old + max);
  for (;;) {
    if (ssl_) {
      size_t n = 0;
      int r;
      {
        noSigpipe guard;
        r = SSL_read_ex(ssl_, out.data() + old, max, &n);
      }
      if (r > 0) {
        out.resize(old + n);
        return io::kDone;
      }
      out.resize(old);
      return sslResult(r, true);
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = anyPort_ ? ::recvfrom(fd_.Get(), out.data() + old, max, 0, reinterpret_cast<sockaddr*>(&from), &fromLen)
                         : ::recv(fd_.Get(), out.data() + old, max, 0);
    // Unconnected, only the peer's address counts, from whatever port;
    // anything else (and an empty datagram) is dropped.
    if (anyPort_ && n >= 0 && (n == 0 || !sameAddress(from, peer_))) continue;
    if (n > 0) {
      out.resize(old + static_cast<size_t>(n));
      return io::kDone;
    }
    if (n == 0) {
      out.resize(old);
      eof_ = true;
      return io::kDone;
    }
    if (errno == EINTR) continue;
    out.resize(old);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want_ = POLLIN;
      return io::kWait;
    }
    return io::kFail;
  }
}

io conn::readFull(std::string& out, size_t n) {
  while (out.size() < n) {
    io st = readSome(out, n - out.size());
    if (st != io::kDone) return st;
    if (eof_) return io::kFail;
  }
  return io::kDone;
}

io conn::handshake() {
  if (!fd_) return io::kFail;
  if (!ssl_) {
    SSL_CTX* ctx = probeTLS();
    if (!ctx) return io::kFail;
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_.Get()) != 1) {
      ERR_clear_error();
      return io::kFail;
    }
    SSL_set_connect_state(ssl_);
  }
  int r;
  {
    noSigpipe guard;
    r = SSL_do_handshake(ssl_);
  }
  if (r == 1) return io::kDone;
  return sslResult(r, false);
}

x509Ptr conn::peerCert() const {
  if (!ssl_) return nullptr;
  return x509Ptr(SSL_get1_peer_certificate(ssl_));
}

probeTime deadlineAfter(const base::Ctx& ctx, base::Duration d) {
  if (auto rem = ctx->Remaining()) d = std::min(d, *rem);
  return probeClock::now() + std::chrono::duration_cast<probeClock::duration>(d);
}

void runProbes(const base::Ctx& ctx, std::span<probe* const> probes, probeTime limit) {
  limit = std::min(limit, deadlineAfter(ctx, base::hours(24)));
  // The context's end wakes the poll through a self-pipe.
  base::Waker wake;
  int wakeFd = wake.Fd();
  base::Registration reg;
  if (wake.Valid()) reg = ctx->OnDone([&wake] { wake.Wake(); });
  if (ctx->Done()) {
    for (probe* p : probes) p->stop();
    return;
  }
  std::vector<char> done(probes.size(), 0);
  for (size_t i = 0; i < probes.size(); ++i) done[i] = probes[i]->step() || probes[i]->c.fd() < 0;

  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  for (;;) {
    fds.clear();
    owner.clear();
    probeTime next = limit;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (done[i]) continue;
      fds.push_back({probes[i]->c.fd(), probes[i]->c.events(), 0});
      owner.push_back(i);
      next = std::min(next, probes[i]->deadline());
    }
    if (owner.empty()) return;
    auto now = probeClock::now();
    if (now >= limit || ctx->Done() || !wake.Valid()) {
      for (size_t i : owner) probes[i]->stop();
      return;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, probeClock::duration::zero()));
    fds.push_back({wakeFd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait.count(), 60000)));
    if (r < 0 && errno != EINTR) {
      for (size_t i : owner) probes[i]->stop();
      return;
    }
    now = probeClock::now();
    for (size_t k = 0; k < owner.size(); ++k) {
      size_t i = owner[k];
      if (fds[k].revents != 0) {
        done[i] = probes[i]->step() || probes[i]->c.fd() < 0;
      } else if (now >= probes[i]->deadline()) {
        probes[i]->stop();
        done[i] = 1;
      }
    }
  }
}

void runProbe(const base::Ctx& ctx, probe& p) {
  probe* all[] = {&p};
  runProbes(ctx, all, probeTime::max());
}

}  // namespace quillowmar::netscan
