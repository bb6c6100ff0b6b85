#include "agent/internal/netscan/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "agent/internal/netscan/host_port.hpp"
#include "internal/base/format.hpp"
#include "internal/base/scope.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::netscan {

namespace {

int64_t unixNow(const base::Ctx& ctx) {
  return std::chrono::duration_cast<std::chrono::seconds>(ctx->clock()->Now().time_since_epoch()).count();
}

// handoff passes addresses from the feeder to the workers one at a time,
// without a buffer: Send returns only once a worker has taken the value.
class handoff {
 public:
  // Send offers v until a worker takes it or ctx ends (false).
  bool Send(const base::Ctx& ctx, uint32_t v) {
    auto reg = ctx->OnDone([this] {
      std::lock_guard lk(mu_);
      taken_.notify_all();
    });
    std::unique_lock lk(mu_);
    if (ctx->Done()) return false;
    slot_ = v;
    ready_.notify_one();
    taken_.wait(lk, [&] { return !slot_ || ctx->Done(); });
    if (slot_) {  // not taken before the end: withdrawn
      slot_.reset();
      return false;
    }
    return true;
  }
  // Recv waits for a value, or for the end of the queue (nullopt).
  std::optional<uint32_t> Recv() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    uint32_t v = *slot_;
    slot_.reset();
    taken_.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // a value waits, or the queue closed
  std::condition_variable taken_;  // the value was taken
  std::optional<uint32_t> slot_;
  bool closed_ = false;
};

// forEachLimited runs fn(i) for i in [0, n) on tasks of their own, at most
// `limit` at a time (a slot is taken before a task starts), and waits for all.
void forEachLimited(size_t n, int limit, const char* name, const std::function<void(size_t)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  base::TaskGroup tasks;
  for (size_t i = 0; i < n; i++) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running < limit; });
      running++;
    }
    tasks.Go(name, [&, i] {
      fn(i);
      std::lock_guard lk(mu);
      running--;
      cv.notify_all();
    });
  }
  tasks.Wait();
}

uint32_t numericIP(const std::string& ip) {
  uint32_t a = 0;
  ParseIPv4(ip, a);
  return a;
}

// repeatingTimer calls onTick every interval on the clock until stopped;
// missed ticks are not queued. A tick runs under the timer's own mutex, so
// once Stop has returned no tick runs any more.
class repeatingTimer {
 public:
  repeatingTimer(std::shared_ptr<base::Clock> clock, base::Duration interval, std::function<void()> onTick)
      : st_(std::make_shared<state>()) {
    st_->clock = std::move(clock);
    st_->interval = interval;
    st_->onTick = std::move(onTick);
    std::lock_guard lk(st_->mu);
    arm(st_);
  }
  ~repeatingTimer() { Stop(); }
  void Stop() {
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard lk(st_->mu);
      st_->stopped = true;
      t = std::move(st_->timer);
    }
    if (t) t->Stop();
  }

 private:
  struct state {
    std::mutex mu;  // held while a tick runs
    bool stopped = false;
    std::shared_ptr<base::Clock> clock;
    base::Duration interval{};
    std::function<void()> onTick;
    std::shared_ptr<base::Timer> timer;
  };
  // arm schedules the next tick; called with st->mu held.
  static void arm(const std::shared_ptr<state>& st) {
    std::weak_ptr<state> weak = st;
    st->timer = st->clock->AfterFunc(st->interval, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->stopped) return;
      s->onTick();
      arm(s);
    });
  }
  std::shared_ptr<state> st_;
};

}  // namespace

std::vector<int> withServicePorts(std::vector<int> ports) {
  for (int p : ServicePorts()) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

std::vector<uint32_t> addresses(const Prefix& prefix) {
  const uint64_t count = uint64_t{1} << (32 - prefix.bits);
  std::vector<uint32_t> out;
  uint64_t first = 0, last = count;  // [first, last)
  if (prefix.bits <= 30) {
    first = 1;
    last = count - 1;
  }
  out.reserve(last - first);
  for (uint64_t i = first; i < last; i++) out.push_back(prefix.addr + static_cast<uint32_t>(i));
  return out;
}

std::pair<bool, Target> probeAddress(const base::Ctx& ctx, const std::string& ip, const std::vector<int>& ports,
                              const dialFunc& dial, const pingFunc& ping, const lookupFunc& lookup) {
  Target t;
  t.IP = ip;
  const bool answered = ping(ctx, ip);
  for (int port : ports) {
    if (ctx->Done()) return {false, t};
    if (dial(ctx, joinHostPort(ip, port))) {
      t.Ports.push_back(port);
      if (WindowsPort(port)) t.Windows = true;
    }
  }
  const bool responsive = answered || !t.Ports.empty();
  if (responsive) t.Hostname = lookup(ctx, ip);
  return {responsive, t};
}

std::vector<Target> addNeighbors(const base::Ctx& ctx, std::vector<Target> found,
                                 const std::vector<uint32_t>& addrs, const neighborMap& neighbors,
                                 const lookupFunc& lookup) {
  std::set<std::string> listed;
  for (auto& t : found) {
    auto it = neighbors.find(t.IP);
    t.MAC = it == neighbors.end() ? std::string() : it->second;
    listed.insert(t.IP);
  }
  std::vector<Target> added;
  for (uint32_t a : addrs) {
    std::string ip = FormatIPv4(a);
    auto it = neighbors.find(ip);
    if (it == neighbors.end() || it->second.empty() || listed.count(ip)) continue;
    Target t;
    t.IP = ip;
    t.MAC = it->second;
    added.push_back(std::move(t));
  }
  const size_t room = found.size() >= kMaxFound ? 0 : kMaxFound - found.size();
  if (added.size() > room) added.resize(room);
  // Each task writes only its own target.
  forEachLimited(added.size(), kParallelLookups, "scan-lookup",
                 [&](size_t i) { added[i].Hostname = lookup(ctx, added[i].IP); });
  for (auto& t : added) found.push_back(std::move(t));
  return found;
}

void identifyAll(const base::Ctx& ctx, std::vector<Target>& found, const identifyFunc& identify) {
  forEachLimited(found.size(), kParallelIdentify, "scan-identify", [&](size_t i) {
    Target& t = found[i];
    identity id = identify(ctx, t.IP, t.Ports);
    if (t.Hostname.empty()) t.Hostname = id.Name;
    t.Vendor = id.Vendor;
    t.Info = id.Info;
  });
}

namespace {

// sweep probes every address, up to kMaxWorkers at a time fed in ascending
// order, into run.Scanned and run.Found; a copy of the run goes to update
// every kProgressInterval on clock until the workers have ended.
void sweep(const base::Ctx& scanCtx, const std::shared_ptr<base::Clock>& clock, const std::vector<uint32_t>& addrs,
           const std::vector<int>& ports, const dialFunc& dial, const pingFunc& ping, const lookupFunc& lookup,
           ScanRun& run, const updateFunc& update) {
  std::mutex mu;  // guards run.Scanned, run.Found and the two flags below
  std::condition_variable cv;
  bool finished = false, tick = false;
  handoff queue;
  base::TaskGroup feeder, workers, waiter;

  feeder.Go("scan-feeder", [&, sctx = scanCtx] {
    for (uint32_t a : addrs) {
      if (!queue.Send(sctx, a)) break;
    }
    queue.Close();
  });
  const size_t nworkers = std::min<size_t>(addrs.size(), kMaxWorkers);
  for (size_t w = 0; w < nworkers; w++) {
    workers.Go("scan-worker", [&, sctx = scanCtx] {
      while (auto a = queue.Recv()) {
        auto [responsive, target] = probeAddress(sctx, FormatIPv4(*a), ports, dial, ping, lookup);
        std::lock_guard lk(mu);
        run.Scanned++;
        if (responsive && run.Found.size() < kMaxFound) run.Found.push_back(std::move(target));
      }
    });
  }
  waiter.Go("scan-waiter", [&] {
    workers.Wait();
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  });

  {
    repeatingTimer tk(clock, kProgressInterval, [&] {
      std::lock_guard lk(mu);
      tick = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return finished || tick; });
      if (finished) break;
      tick = false;
      ScanRun snapshot = run;  // the found list is copied with it
      lk.unlock();
      update(snapshot);
      lk.lock();
    }
    lk.unlock();
    tk.Stop();
  }
  waiter.Wait();
  feeder.Wait();
}

// conclude says in the run's state and message how the scan ended.
void conclude(ScanRun& run, bool cancelled) {
  if (cancelled) {
    run.State = kStateFailed;
    run.Message = base::Format("Der Scan wurde abgebrochen (%d von %d Adressen geprüft).", run.Scanned, run.Total);
  } else {
    const auto windows = std::count_if(run.Found.begin(), run.Found.end(), [](const Target& t) { return t.Windows; });
    run.State = kStateDone;
    run.Message = base::Format("%d Adressen geprüft: %d Gerät(e) antworten, davon %d wahrscheinlich Windows.",
                               run.Total, run.Found.size(), windows);
  }
}

}  // namespace

ScanRun scan(const base::Ctx& ctx, const Request& request, const dialFunc& dial, const pingFunc& ping,
             ScanRun run, const lookupFunc& lookup, const neighborFunc& neighborTable,
             const identifyFunc& identify, const updateFunc& update) {
  auto parsed = ParseCIDR(request.CIDR);
  if (!parsed) {
    run.State = kStateFailed;
    run.Message = parsed.error().Message();
    run.FinishedAt = unixNow(ctx);
    update(run);
    return run;
  }
  const std::vector<int> ports = withServicePorts(SanitizePorts(request.Ports));
  const std::vector<uint32_t> addrs = addresses(parsed->prefix);
  run.CIDR = parsed->prefix.String();
  run.Total = static_cast<int>(addrs.size());
  run.Scanned = 0;
  run.Found.clear();
  update(run);

  auto [scanCtx, cancelScan] = base::WithTimeout(ctx, kScanTimeout);
  auto cancelAtEnd = base::Defer([c = cancelScan] { c(); });

  sweep(scanCtx, ctx->clock(), addrs, ports, dial, ping, lookup, run, update);

  // The workers have ended; from here on this task alone touches the run.
  if (!scanCtx->Done()) {
    run.Found = addNeighbors(scanCtx, std::move(run.Found), addrs, neighborTable(), lookup);
    identifyAll(scanCtx, run.Found, identify);
  }
  std::stable_sort(run.Found.begin(), run.Found.end(),
                   [](const Target& a, const Target& b) { return numericIP(a.IP) < numericIP(b.IP); });
  conclude(run, scanCtx->Done());
  run.FinishedAt = unixNow(ctx);
  update(run);
  return run;
}

}  // namespace quillowmar::netscan
