#include "agent/internal/netscan/netio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "agent/internal/netscan/host_port.hpp"
#include "agent/internal/netscan/names.hpp"
#include "agent/internal/netscan/scan.hpp"
#include "internal/base/task.hpp"
#include "internal/netscan/netscan.hpp"

namespace quillowmar::netscan {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

namespace {

std::optional<asio::ip::address> parseAddress(const std::string& host) {
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// deadlineFor is d from now, or the context's deadline when that is sooner.
steady::time_point deadlineFor(const base::Ctx& ctx, base::Duration d) {
  auto t = steady::now() + d;
  if (auto cd = ctx->Deadline(); cd && *cd < t) t = *cd;
  return t;
}

template <class T>
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  T value{};
  void finish(T v) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    value = std::move(v);
    cv.notify_all();
  }
  T wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return value;
  }
};

uint16_t internetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Enough descriptors for a full sweep: 256 workers, each with a connect and
// two name queries open at once.
void raiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    const rlim_t want = std::min<rlim_t>(rl.rlim_max, 4096);
    if (rl.rlim_cur < want) {
      rl.rlim_cur = want;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
}

// resolverPool runs blocking reverse lookups on at most n threads, started
// as needed; a job still queued at its deadline is answered empty unrun.
class resolverPool {
 public:
  using lookupFn = std::function<std::string(const std::string&)>;
  resolverPool(int n, lookupFn fn) : max_(n), lookup_(std::move(fn)) {}
  ~resolverPool() {
    std::deque<job> left;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      left.swap(q_);
      cv_.notify_all();
    }
    for (auto& j : left) j.done("");
    tasks_.Wait();
  }
  void submit(steady::time_point deadline, std::string ip, std::function<void(std::string)> done) {
    std::lock_guard lk(mu_);
    q_.push_back(job{deadline, std::move(ip), std::move(done)});
    if (idle_ == 0 && started_ < max_) {
      started_++;
      tasks_.Go("scan-resolver", [this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  struct job {
    steady::time_point deadline;
    std::string ip;
    std::function<void(std::string)> done;
  };
  void run() {
    for (;;) {
      job j;
      {
        std::unique_lock lk(mu_);
        idle_++;
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        idle_--;
        if (stop_) return;
        j = std::move(q_.front());
        q_.pop_front();
      }
      j.done(steady::now() < j.deadline ? lookup_(j.ip) : std::string());
    }
  }
  const int max_;
  lookupFn lookup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> q_;
  bool stop_ = false;
  int started_ = 0, idle_ = 0;
  base::TaskGroup tasks_;
};

// udpQuery sends a request to one peer and reads one reply datagram, with
// a number of attempts each bounded by a timer; it runs on the I/O thread.
struct udpQuery : std::enable_shared_from_this<udpQuery> {
  udpQuery(asio::io_context& io) : sock(io), timer(io) {}
  udp::socket sock;
  asio::steady_timer timer;
  udp::endpoint peer;
  std::string request;
  int attemptsLeft = 1;
  base::Duration attemptTime{};
  steady::time_point deadline;
  std::function<std::string(std::string_view)> parse;
  std::function<void(std::string)> done;
  std::array<char, 1500> buf{};
  bool finished = false;

  void start() {
    error_code ec;
    sock.open(peer.protocol(), ec);
    if (!ec) sock.connect(peer, ec);
    if (ec) return finish("");
    attempt();
  }
  void attempt() {
    if (finished) return;
    const auto now = steady::now();
    if (attemptsLeft-- <= 0 || now >= deadline) return finish("");
    error_code ec;
    sock.send(asio::buffer(request), 0, ec);
    if (ec) return finish("");
    timer.expires_at(std::min(now + attemptTime, deadline));
    auto self = shared_from_this();
    timer.async_wait([self](const error_code& e) {
      // The query may have ended (and closed its socket) meanwhile.
      error_code ig;
      if (!e && !self->finished) self->sock.cancel(ig);
    });
    sock.async_receive(asio::buffer(buf), [self](const error_code& e, size_t n) {
      self->timer.cancel();
      if (self->finished) return;
      if (e) return self->attempt();
      self->finish(self->parse(std::string_view(self->buf.data(), n)));
    });
  }
  void cancel() { finish(""); }
  void finish(std::string s) {
    if (finished) return;
    finished = true;
    error_code ig;
    timer.cancel();
    sock.close(ig);
    done(std::move(s));
  }
};

// pingOp sends one echo request and waits for the reply from the target;
// it runs on the I/O thread.
struct pingOp : std::enable_shared_from_this<pingOp> {
  using dgram = asio::generic::datagram_protocol;
  explicit pingOp(asio::io_context& io) : sock(io), timer(io) {}
  dgram::socket sock;
  asio::steady_timer timer;
  uint32_t target = 0;
  steady::time_point deadline;
  std::shared_ptr<waiter<bool>> w = std::make_shared<waiter<bool>>();
  bool finished = false;

  void start() {
    if (finished) return;
    // Echo request: type 8, code 0, identifier, sequence 1, "qlwmz".
    std::array<uint8_t, 13> pkt{8, 0, 0, 0, 0, 0, 0, 1, 'q', 'l', 'w', 'm', 'z'};
    const uint16_t id = static_cast<uint16_t>(::getpid() % 65536);
    pkt[4] = static_cast<uint8_t>(id >> 8);
    pkt[5] = static_cast<uint8_t>(id);
    const uint16_t sum = internetChecksum(pkt.data(), pkt.size());
    pkt[2] = static_cast<uint8_t>(sum >> 8);
    pkt[3] = static_cast<uint8_t>(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target);
    if (::sendto(sock.native_handle(), pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
      return finish(false);
    }
    auto self = shared_from_this();
    timer.expires_at(deadline);
    timer.async_wait([self](const error_code& e) {
      if (!e) self->finish(false);
    });
    waitReadable();
  }
  void waitReadable() {
    auto self = shared_from_this();
    sock.async_wait(dgram::socket::wait_read, [self](const error_code& e) { self->readable(e); });
  }
  // readable reads the datagrams that wait until one from the target arrives.
  void readable(const error_code& e) {
    if (finished) return;
    if (e) return finish(false);
    for (;;) {
      std::array<uint8_t, kEchoBuffer> buf{};
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          ::recvfrom(sock.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return finish(false);
      }
      if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != target) continue;
      const uint8_t* p = buf.data();
      size_t len = static_cast<size_t>(n);
      // Some systems deliver the IP header in front of the message.
      if (len >= 20 && (p[0] >> 4) == 4) {
        const size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (hl >= 20 && hl <= len) {
          p += hl;
          len -= hl;
        }
      }
      return finish(len >= 4 && p[0] == 0);
    }
    waitReadable();
  }
  void finish(bool v) {
    if (finished) return;
    finished = true;
    error_code ig;
    timer.cancel();
    sock.close(ig);
    w->finish(v);
  }
};

}  // namespace

struct netIO::impl {
  explicit impl(netIOOptions o)
      : opts(std::move(o)), pool(opts.resolverThreads, opts.reverseDNS ? opts.reverseDNS : reverseLookup) {}
  netIOOptions opts;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  resolverPool pool;
  base::TaskGroup thread;

  // query starts a UDP exchange on the I/O thread; done runs there, once.
  std::shared_ptr<udpQuery> query(const udp::endpoint& peer, std::string request, int attempts,
                                  base::Duration attemptTime, steady::time_point deadline,
                                  std::function<std::string(std::string_view)> parse,
                                  std::function<void(std::string)> done) {
    auto q = std::make_shared<udpQuery>(io);
    q->peer = peer;
    q->request = std::move(request);
    q->attemptsLeft = attempts;
    q->attemptTime = attemptTime;
    q->deadline = deadline;
    q->parse = std::move(parse);
    q->done = std::move(done);
    asio::post(io, [q] { q->start(); });
    return q;
  }
  void cancel(const std::shared_ptr<udpQuery>& q) {
    asio::post(io, [q] { q->cancel(); });
  }
  std::optional<udp::endpoint> udpEndpoint(const std::string& address) {
    std::string host;
    int port = 0;
    if (!splitHostPort(address, host, port)) return std::nullopt;
    auto a = parseAddress(host);
    if (!a) return std::nullopt;
    return udp::endpoint(*a, static_cast<uint16_t>(port));
  }
  std::string blockingQuery(const base::Ctx& ctx, const std::string& address, std::string request, int attempts,
                            base::Duration attemptTime, std::function<std::string(std::string_view)> parse) {
    auto peer = udpEndpoint(address);
    if (!peer || ctx->Done()) return "";
    auto w = std::make_shared<waiter<std::string>>();
    auto q = query(*peer, std::move(request), attempts, attemptTime, deadlineFor(ctx, attemptTime * attempts),
                   std::move(parse), [w](std::string s) { w->finish(std::move(s)); });
    auto reg = ctx->OnDone([this, q] { cancel(q); });
    return w->wait();
  }
};

netIO::netIO(netIOOptions opts) : impl_(std::make_shared<impl>(std::move(opts))) {
  raiseDescriptorLimit();
  impl_->thread.Go("scan-io", [i = impl_.get()] { i->io.run(); });
}

netIO::~netIO() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.Wait();
}

bool netIO::tcpDial(const base::Ctx& ctx, const std::string& address) {
  std::string host;
  int port = 0;
  if (!splitHostPort(address, host, port)) return false;
  auto a = parseAddress(host);
  if (!a || ctx->Done()) return false;
  const tcp::endpoint ep(*a, static_cast<uint16_t>(port));
  auto& io = impl_->io;
  auto w = std::make_shared<waiter<bool>>();
  auto sock = std::make_shared<tcp::socket>(io);
  auto timer = std::make_shared<asio::steady_timer>(io);
  const auto deadline = deadlineFor(ctx, impl_->opts.connectTimeout);
  asio::post(io, [=] {
    error_code ec;
    sock->open(ep.protocol(), ec);
    if (ec) return w->finish(false);
    timer->expires_at(deadline);
    timer->async_wait([sock](const error_code& e) {
      error_code ig;
      if (!e) sock->close(ig);
    });
    sock->async_connect(ep, [w, sock, timer](const error_code& e) {
      timer->cancel();
      error_code ig;
      sock->close(ig);
      w->finish(!e);
    });
  });
  auto reg = ctx->OnDone([&io, sock] {
    asio::post(io, [sock] {
      error_code ig;
      sock->close(ig);
    });
  });
  return w->wait();
}

bool netIO::icmpPing(const base::Ctx& ctx, const std::string& ip) {
  uint32_t target = 0;
  if (!ParseIPv4(ip, target) || ctx->Done()) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return false;
  }
  auto& io = impl_->io;
  auto op = std::make_shared<pingOp>(io);
  error_code ec;
  op->sock.assign(pingOp::dgram(AF_INET, IPPROTO_ICMP), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  op->target = target;
  op->deadline = deadlineFor(ctx, impl_->opts.echoWait);
  asio::post(io, [op] { op->start(); });
  auto reg = ctx->OnDone([&io, op] { asio::post(io, [op] { op->finish(false); }); });
  return op->w->wait();
}

std::string netIO::netbiosName(const base::Ctx& ctx, const std::string& address) {
  return impl_->blockingQuery(ctx, address, nbstatRequest(), kNetbiosAttempts, impl_->opts.netbiosAttempt,
                              parseNBStat);
}

std::string netIO::mdnsName(const base::Ctx& ctx, const std::string& address) {
  std::string host;
  int port = 0;
  uint32_t a = 0;
  if (!splitHostPort(address, host, port) || !ParseIPv4(host, a)) return "";
  return impl_->blockingQuery(ctx, address, mdnsQuery(host), 1, impl_->opts.mdnsWait, parseMDNSAnswer);
}

std::string netIO::resolveName(const base::Ctx& ctx, const std::string& ip) {
  auto [limited, cancel] = base::WithTimeout(ctx, impl_->opts.nameTimeout);
  const base::Ctx rctx = limited;
  const auto deadline = deadlineFor(rctx, impl_->opts.nameTimeout);
  struct slots {
    std::mutex mu;
    std::condition_variable cv;
    std::array<std::string, 3> names;
    int pending = 3;
  };
  auto st = std::make_shared<slots>();
  auto set = [st](int i) {
    return [st, i](std::string s) {
      std::lock_guard lk(st->mu);
      st->names[i] = std::move(s);
      st->pending--;
      st->cv.notify_all();
    };
  };
  std::vector<std::shared_ptr<udpQuery>> queries;
  impl_->pool.submit(deadline, ip, set(0));
  if (auto nb = impl_->udpEndpoint(joinHostPort(ip, impl_->opts.netbiosPort))) {
    queries.push_back(impl_->query(*nb, nbstatRequest(), kNetbiosAttempts, impl_->opts.netbiosAttempt, deadline,
                                   parseNBStat, set(1)));
  } else {
    set(1)("");
  }
  uint32_t a4 = 0;
  auto md = impl_->udpEndpoint(joinHostPort(ip, impl_->opts.mdnsPort));
  if (md && ParseIPv4(ip, a4)) {
    queries.push_back(
        impl_->query(*md, mdnsQuery(ip), 1, impl_->opts.mdnsWait, deadline, parseMDNSAnswer, set(2)));
  } else {
    set(2)("");
  }
  std::array<std::string, 3> names;
  {
    auto reg = rctx->OnDone([this, st, queries] {
      for (auto& q : queries) impl_->cancel(q);
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->pending == 0 || rctx->Done(); });
    names = st->names;
  }
  cancel();
  return pickName(names[0], names[1], names[2]);
}

std::string reverseLookup(const std::string& ip) {
  uint32_t a = 0;
  if (!ParseIPv4(ip, a)) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return "";
  }
  std::string name(host);
  if (name.empty()) return "";
  if (name.back() != '.') name.push_back('.');
  return name;
}

}  // namespace quillowmar::netscan
