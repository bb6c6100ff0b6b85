#include "internal/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <set>
#include <string_view>

#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"
#include "internal/base/task.hpp"
#include "internal/base/waker.hpp"

extern char** environ;

namespace quillowmar::base {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// MovedAbove2 returns a descriptor that is not 0, 1 or 2, so that the child's
// dup2 actions cannot overwrite one another.
int MovedAbove2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Status MakePipe(Fd& rd, Fd& wr) {
  int p[2];
#if defined(__linux__)
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(FromErrno(errno, "pipe"));
#else
  if (::pipe(p) != 0) return Fail(FromErrno(errno, "pipe"));
  for (int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  int r = MovedAbove2(p[0]);
  int w = MovedAbove2(p[1]);
  rd.Reset(r);
  wr.Reset(w);
  if (r < 0 || w < 0) return Fail(FromErrno(errno, "pipe"));
  return Ok();
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // The last entry of a key wins; entries keep the order of their last use.
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    std::string_view key = kv.substr(0, kv.find('='));
    if (seen.insert(key).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::string PathValue(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    for (auto it = env->rbegin(); it != env->rend(); ++it) {
      if (it->starts_with("PATH=")) return it->substr(5);
    }
    return std::string(kDefaultPath);
  }
  const char* p = ::getenv("PATH");
  return p ? std::string(p) : std::string(kDefaultPath);
}

Status CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Fail(FromErrno(errno, "stat", file));
  if (S_ISDIR(st.st_mode)) return Fail(FromErrno(EISDIR, "stat", file));
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return Fail(FromErrno(errno, "stat", file));
  return Ok();
}

// Resolve gives the path to hand to posix_spawn.
Result<std::string> Resolve(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail(Error("exec: no command"));
  const std::string& name = cmd.argv[0];
  if (name.find('/') != std::string::npos) return name;
  return LookPath(name, PathValue(cmd.env));
}

struct CStrings {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> v) : store(std::move(v)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&fa_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* fa() { return &fa_; }

  // Flags: the child's own process group or session, an empty signal mask
  // and default dispositions for every signal (this process may ignore
  // SIGPIPE or block signals for its signal handling). On the Mac the
  // child also gets only the descriptors the file actions name (the
  // callers name 0, 1 and 2).
  void Attributes(bool new_session) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, flags);
  }

  // Finish adds the working directory and the closing of descriptors above 2
  // (on the Mac, Attributes' POSIX_SPAWN_CLOEXEC_DEFAULT closes them).
  void Finish(const Command& cmd) {
    if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&fa_, cmd.dir.c_str());
#if defined(__linux__)
    ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
#endif
  }

  Result<pid_t> Spawn(const std::string& path, const Command& cmd) {
    CStrings argv(cmd.argv);
    std::optional<CStrings> envs;
    char** envp = environ;
    if (cmd.env) {
      envs.emplace(DedupEnv(*cmd.env));
      envp = envs->ptrs.data();
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa_, &attr_, argv.ptrs.data(), envp);
    if (rc != 0) {
      if (rc == ENOENT && !cmd.dir.empty()) {
        struct stat st;
        if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(FromErrno(ENOENT, "chdir", cmd.dir));
      }
      return Fail(FromErrno(rc, "fork/exec", path));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

// ExitFd gives a descriptor that becomes readable when the child pid ends:
// a pidfd on Linux, a kqueue watching the process on the Mac. -1 when there
// is none (an old kernel, or the child has ended already): the callers then
// fall back to looking again shortly.
int ExitFd([[maybe_unused]] pid_t pid) {
#if defined(__linux__)
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
#elif defined(__APPLE__)
  int kq = ::kqueue();
  if (kq < 0) return -1;
  struct kevent ev;
  EV_SET(&ev, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  siginfo_t info{};
  // A child that ended before the watch was set may never report: it is
  // left to the fallback, which reaps it at once.
  if (::kevent(kq, &ev, 1, nullptr, 0, nullptr) != 0 ||
      (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)) {
    ::close(kq);
    return -1;
  }
  return kq;
#else
  return -1;
#endif
}

// SigpipeBlock blocks SIGPIPE on this thread while the child's standard
// input is written, and swallows one raised by a write to a closed pipe.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !sigismember(&old_, SIGPIPE)) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
#if defined(__linux__)
      timespec zero{0, 0};
      while (::sigtimedwait(&s, nullptr, &zero) == SIGPIPE) {
      }
#else
      // No sigtimedwait on the Mac: take the pending ones with sigwait,
      // which returns at once for a pending signal.
      sigset_t pending;
      int sig = 0;
      while (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && ::sigwait(&s, &sig) == 0) {
      }
#endif
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void Raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool raised_ = false;
};

// ReadSome appends what is available; it closes fd at the end of input.
void ReadSome(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Reset();
    return;
  }
}

Status StatusFromWait(int ws, const Ctx& ctx, bool killed_for_ctx) {
  if (WIFEXITED(ws)) {
    int code = WEXITSTATUS(ws);
    if (code == 0) return Ok();
    Error e(Format("exit status %d", code));
    e.WithCode(code);
    return Fail(e);
  }
  if (WIFSIGNALED(ws)) {
    int sig = WTERMSIG(ws);
    std::string msg = "signal: " + SignalName(sig);
    if (WCOREDUMP(ws)) msg += " (core dumped)";
    if (killed_for_ctx && sig == SIGKILL) {
      auto st = ctx->Err();
      if (!st) return Fail(Error(std::move(msg), ErrorKind::kNone, st.error()));
    }
    return Fail(Error(std::move(msg)));
  }
  return Fail(Error(Format("wait status %d", ws)));
}

}  // namespace

std::string SignalName(int sig) {
#if defined(__linux__)
  const char* d = ::sigdescr_np(sig);
#else
  const char* d = nullptr;
  switch (sig) {
    case SIGHUP: d = "hangup"; break;
    case SIGINT: d = "interrupt"; break;
    case SIGQUIT: d = "quit"; break;
    case SIGILL: d = "illegal instruction"; break;
    case SIGTRAP: d = "trace/BPT trap"; break;
    case SIGABRT: d = "abort trap"; break;
    case SIGBUS: d = "bus error"; break;
    case SIGFPE: d = "floating point exception"; break;
    case SIGKILL: d = "killed"; break;
    case SIGSEGV: d = "segmentation fault"; break;
    case SIGPIPE: d = "broken pipe"; break;
    case SIGALRM: d = "alarm clock"; break;
    case SIGTERM: d = "terminated"; break;
    case SIGUSR1: d = "user defined signal 1"; break;
    case SIGUSR2: d = "user defined signal 2"; break;
    default: break;
  }
#endif
  if (d == nullptr) return Format("signal %d", sig);
  std::string s(d);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LookPath(const std::string& file, const std::string& path_value) {
  if (file.empty()) return Fail(Error("exec: no command"));
  if (file.find('/') != std::string::npos) {
    auto st = CheckExecutable(file);
    if (!st) return Fail(Errorf("exec: %q: %w", file, st.error()));
    return file;
  }
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string_view elem(path_value.data() + start, end - start);
    start = end + 1;
    if (elem.empty() || elem.front() != '/') continue;
    std::string cand(elem);
    if (cand.back() != '/') cand.push_back('/');
    cand += file;
    if (CheckExecutable(cand)) return cand;
  }
  return Fail(Error(Format("exec: %q: executable file not found in $PATH", file), ErrorKind::kNotExist));
}

namespace {

// childIO holds the parent's ends of the child's standard descriptors.
struct childIO {
  Fd out_r, out_w, err_r, err_w, in_r, in_w;

  // plan makes the pipes the command asks for and the file actions that give
  // the child their other ends (or /dev/null).
  Status plan(const Command& cmd, SpawnSetup& sp) {
    if (cmd.discard_output) {
      ::posix_spawn_file_actions_addopen(sp.fa(), 1, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addopen(sp.fa(), 2, "/dev/null", O_WRONLY, 0);
    } else if (auto st = MakePipe(out_r, out_w); !st) {
      return st;
    }
    if (!cmd.combined_output && !cmd.discard_output) {
      if (auto st = MakePipe(err_r, err_w); !st) return st;
    }
    if (cmd.stdin_data.empty()) {
      ::posix_spawn_file_actions_addopen(sp.fa(), 0, "/dev/null", O_RDONLY, 0);
    } else {
      if (auto st = MakePipe(in_r, in_w); !st) return st;
      ::posix_spawn_file_actions_adddup2(sp.fa(), in_r.get(), 0);
    }
    if (!cmd.discard_output) {
      ::posix_spawn_file_actions_adddup2(sp.fa(), out_w.get(), 1);
      ::posix_spawn_file_actions_adddup2(sp.fa(), cmd.combined_output ? out_w.get() : err_w.get(), 2);
    }
    return Ok();
  }

  // closeChildEnds drops the ends the child got (so that its exit ends the
  // output).
  void closeChildEnds() {
    out_w.Reset();
    err_w.Reset();
    in_r.Reset();
  }

  void makeNonBlocking() {
    for (Fd* f : {&out_r, &err_r, &in_w}) {
      if (f->open()) ::fcntl(f->get(), F_SETFL, ::fcntl(f->get(), F_GETFL) | O_NONBLOCK);
    }
#if defined(__APPLE__)
    // A write to a child that closed its input fails with EPIPE, no signal.
    if (in_w.open()) ::fcntl(in_w.get(), F_SETNOSIGPIPE, 1);
#endif
  }
};

// childWatch follows a started child to its end on the caller's thread: it
// writes the child's input, reads its output, reaps it, kills its process
// group when the context ends, and stops reading output that descendants
// still hold open cmd.wait_delay after the child exited.
class childWatch {
 public:
  childWatch(const Ctx& ctx, const Command& cmd, pid_t pid, childIO& io, SigpipeBlock* sigpipe)
      : ctx_(ctx), cmd_(cmd), pid_(pid), io_(io), sigpipe_(sigpipe), pidfd_(ExitFd(pid)) {
    // The context's end wakes the loop through a self-pipe.
    if (cancel_.Valid()) reg_ = ctx_->OnDone([this] { cancel_.Wake(); });
  }
  childWatch(const childWatch&) = delete;
  childWatch& operator=(const childWatch&) = delete;

  // run returns once the child is reaped and its output read or given up.
  void run(ProcessResult& res) {
    while (!exited_ || io_.out_r.open() || io_.err_r.open()) {
      if (exited_ && io_.in_w.open()) io_.in_w.Reset();
      pollSet ps = watched();
      int timeout = -1;
      if (!pollTimeout(timeout)) {
        // Descendants still hold the output open: end them and stop reading.
        killGroup();
        io_.out_r.Reset();
        io_.err_r.Reset();
        break;
      }
      int pr = ::poll(ps.fds, static_cast<nfds_t>(ps.n), timeout);
      if (pr < 0 && errno != EINTR) {
        killGroup();
        reap(0);
        break;
      }
      if (pr <= 0) {
        lookAgain();
        continue;
      }
      if (ps.ready(ps.out)) ReadSome(io_.out_r, res.out);
      if (ps.ready(ps.err)) ReadSome(io_.err_r, res.err);
      if (ps.ready(ps.in)) writeInput(ps.fds[ps.in].revents);
      if (ps.ready(ps.cancel)) {
        killed_for_ctx_ = true;
        killGroup();
      }
      if (ps.ready(ps.pid)) reap(0);
    }
    if (!exited_) reap(0);
    reg_.Release();
  }

  // finish puts how the child ended into res.
  void finish(ProcessResult& res) const {
    if (lost_) {
      res.status = Fail(Error("wait: the child was reaped elsewhere"));
      return;
    }
    if (WIFEXITED(wait_status_)) res.exit_code = WEXITSTATUS(wait_status_);
    if (WIFSIGNALED(wait_status_)) res.signal = WTERMSIG(wait_status_);
    res.status = StatusFromWait(wait_status_, ctx_, killed_for_ctx_);
  }

 private:
  using Steady = std::chrono::steady_clock;

  // pollSet is one round's descriptors; each index is -1 when not watched.
  struct pollSet {
    pollfd fds[5];
    int n = 0;
    int out = -1, err = -1, in = -1, pid = -1, cancel = -1;
    int add(int fd, short events) {
      fds[n] = {fd, events, 0};
      return n++;
    }
    bool ready(int i) const { return i >= 0 && fds[i].revents != 0; }
  };

  pollSet watched() const {
    pollSet ps;
    if (io_.out_r.open()) ps.out = ps.add(io_.out_r.get(), POLLIN);
    if (io_.err_r.open()) ps.err = ps.add(io_.err_r.get(), POLLIN);
    if (io_.in_w.open()) ps.in = ps.add(io_.in_w.get(), POLLOUT);
    if (!exited_ && pidfd_.open()) ps.pid = ps.add(pidfd_.get(), POLLIN);
    if (!killed_for_ctx_ && cancel_.Valid()) ps.cancel = ps.add(cancel_.Fd(), POLLIN);
    return ps;
  }

  // pollTimeout is the wait of one round in milliseconds (-1: none); false
  // once the wait for output after the exit is over.
  bool pollTimeout(int& timeout) const {
    if (exited_) {
      auto left = exit_time_ + cmd_.wait_delay - Steady::now();
      if (left <= Duration::zero()) return false;
      timeout = static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
    } else if (!pidfd_.open() || !cancel_.Valid()) {
      timeout = 20;  // no exit descriptor or self-pipe: look again shortly
    }
    return true;
  }

  // lookAgain is a round without events: what the missing exit descriptor
  // or self-pipe would have said is looked up instead.
  void lookAgain() {
    if (!exited_ && !pidfd_.open()) reap(WNOHANG);
    if (!killed_for_ctx_ && !cancel_.Valid() && ctx_->Done()) {
      killed_for_ctx_ = true;
      killGroup();
    }
  }

  void writeInput(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      io_.in_w.Reset();
      return;
    }
    const std::string& data = cmd_.stdin_data;
    ssize_t w = ::write(io_.in_w.get(), data.data() + written_, data.size() - written_);
    if (w > 0) {
      written_ += static_cast<size_t>(w);
      if (written_ == data.size()) io_.in_w.Reset();
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      if (errno == EPIPE && sigpipe_) sigpipe_->Raised();
      io_.in_w.Reset();  // the child does not read its input: not an error
    }
  }

  void reap(int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid_, &wait_status_, flags);
      if (r == pid_) {
        exited_ = true;
        exit_time_ = Steady::now();
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // not our child any more (reaped elsewhere)
        exited_ = true;
        lost_ = true;
        exit_time_ = Steady::now();
      }
      return;
    }
  }

  void killGroup() { ::kill(-pid_, SIGKILL); }

  const Ctx& ctx_;
  const Command& cmd_;
  const pid_t pid_;
  childIO& io_;
  SigpipeBlock* const sigpipe_;
  Fd pidfd_;
  Waker cancel_;
  Registration reg_;
  bool exited_ = false;
  bool killed_for_ctx_ = false;
  bool lost_ = false;
  int wait_status_ = 0;
  Steady::time_point exit_time_;
  size_t written_ = 0;
};

}  // namespace

ProcessResult Exec(const Ctx& ctx, const Command& cmd) {
  ProcessResult res;
  if (auto st = ctx->Err(); !st) {
    res.status = st;
    return res;
  }
  auto path = Resolve(cmd);
  if (!path) {
    res.status = Fail(path.error());
    return res;
  }

  childIO io;
  SpawnSetup sp;
  if (auto st = io.plan(cmd, sp); !st) {
    res.status = st;
    return res;
  }
  sp.Attributes(false);
  sp.Finish(cmd);

  std::optional<SigpipeBlock> sigpipe;
  if (io.in_w.open()) sigpipe.emplace();

  auto pid = sp.Spawn(*path, cmd);
  io.closeChildEnds();
  if (!pid) {
    res.status = Fail(pid.error());
    return res;
  }
  res.pid = *pid;
  io.makeNonBlocking();

  childWatch watch(ctx, cmd, *pid, io, sigpipe ? &*sigpipe : nullptr);
  watch.run(res);
  watch.finish(res);
  return res;
}

Result<ProcessResult> Run(const Ctx& ctx, const Command& cmd) {
  auto r = Exec(ctx, cmd);
  if (!r.status) return Fail(r.status.error());
  return r;
}

Result<std::string> Output(const Ctx& ctx, const Command& cmd) {
  auto r = Exec(ctx, cmd);
  if (!r.status) return Fail(r.status.error());
  return std::move(r.out);
}

namespace {

// reaper waits in the background for the children StartDetached started,
// all on one task that the reaper owns: it starts with the first child and
// is stopped and joined when the process exits. A child still running then
// is left to the system (it is in a session of its own), so exit never waits
// for it.
class reaper {
 public:
  static reaper& Get() {
    static reaper r;
    return r;
  }
  void Add(pid_t pid) {
    UniqueFd fd(ExitFd(pid));
    std::lock_guard lk(mu_);
    if (!fd) {
      // No exit descriptor (an old kernel, or it has ended already): reap
      // it now if it has ended, else later with the next child.
      int ws;
      if (::waitpid(pid, &ws, WNOHANG) == 0) orphans_.push_back(pid);
      return;
    }
    children_.push_back({pid, std::move(fd)});
    if (!task_.joinable()) task_ = std::thread([this] { loop(); });
    wake();
  }

 private:
  struct child {
    pid_t pid;
    UniqueFd fd;
  };
  reaper() = default;
  ~reaper() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      wake();
    }
    if (task_.joinable()) task_.join();
  }
  void wake() { wake_.Wake(); }
  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.Fd(), POLLIN, 0}};
      int timeout = -1;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        for (auto& c : children_) fds.push_back({c.fd.Get(), POLLIN, 0});
        // Children without an exit descriptor are looked at once a second.
        if (!orphans_.empty() || !wake_.Valid()) timeout = 1000;
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      wake_.Drain();
      std::lock_guard lk(mu_);
      std::erase_if(children_, [](const child& c) {
        int ws;
        return ::waitpid(c.pid, &ws, WNOHANG) != 0;
      });
      std::erase_if(orphans_, [](pid_t pid) {
        int ws;
        return ::waitpid(pid, &ws, WNOHANG) != 0;
      });
    }
  }

  Waker wake_;
  std::mutex mu_;
  std::vector<child> children_;  // under mu_
  std::vector<pid_t> orphans_;   // under mu_: children without an exit descriptor
  bool stop_ = false;            // under mu_
  std::thread task_;
};

}  // namespace

Status StartDetached(const Command& cmd) {
  auto path = Resolve(cmd);
  if (!path) return Fail(path.error());
  SpawnSetup sp;
  ::posix_spawn_file_actions_addopen(sp.fa(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(sp.fa(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(sp.fa(), 1, 2);
  sp.Attributes(true);
  sp.Finish(cmd);
  auto pid = sp.Spawn(*path, cmd);
  if (!pid) return Fail(pid.error());
  reaper::Get().Add(*pid);
  return Ok();
}

namespace {

// scratchFile is an unlinked file in $TMPDIR (or /tmp), -1 when none can be had.
int scratchFile() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
#if defined(__linux__)
#if defined(O_TMPFILE)
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
#endif
  std::string name = dir + "/.qm-err-XXXXXX";
  int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd2 >= 0) ::unlink(name.c_str());
  return fd2;
}

}  // namespace

BriefRun StartBriefly(const Ctx& ctx, const Command& cmd, Duration moment) {
  BriefRun out;
  auto path = Resolve(cmd);
  if (!path) {
    out.status = Fail(path.error());
    return out;
  }
  Fd errFile(MovedAbove2(scratchFile()));
  SpawnSetup sp;
  ::posix_spawn_file_actions_addopen(sp.fa(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(sp.fa(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(sp.fa(), errFile.open() ? errFile.get() : 1, 2);
  sp.Attributes(true);
  sp.Finish(cmd);
  auto pid = sp.Spawn(*path, cmd);
  if (!pid) {
    out.status = Fail(pid.error());
    return out;
  }

  Fd pidfd(ExitFd(*pid));
  Waker cancel;
  Registration reg;
  if (cancel.Valid()) reg = ctx->OnDone([&cancel] { cancel.Wake(); });
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until = Steady::now() + moment;
  int ws = 0;
  bool exited = false;
  for (;;) {
    const pid_t r = ::waitpid(*pid, &ws, WNOHANG);
    if (r == *pid) {
      exited = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      reg.Release();
      out.status = Fail(Error("wait: the child was reaped elsewhere"));
      return out;
    }
    const auto left = until - Steady::now();
    if (left <= Duration::zero() || ctx->Done()) break;
    pollfd pfds[2];
    nfds_t n = 0;
    if (pidfd.open()) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (cancel.Valid()) pfds[n++] = {cancel.Fd(), POLLIN, 0};
    int timeout = static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
    if (!pidfd.open() || !cancel.Valid()) timeout = std::min(timeout, 20);  // look again shortly
    if (::poll(pfds, n, timeout) < 0 && errno != EINTR) break;
  }
  reg.Release();
  if (!exited) {
    reaper::Get().Add(*pid);
    out.running = true;
    out.status = Ok();
    return out;
  }
  out.status = StatusFromWait(ws, ctx, false);
  if (errFile.open()) {
    // The end: where launchers say what came of their attempts.
    char buf[4096];
    struct stat st {};
    const off_t size = ::fstat(errFile.get(), &st) == 0 ? st.st_size : 0;
    const off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t got = ::pread(errFile.get(), buf, sizeof buf, from);
    if (got > 0) out.err.assign(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace quillowmar::base
