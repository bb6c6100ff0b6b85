#include "internal/testsupport/wayland_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/base/process.hpp"

namespace quillowmar::testsupport {

std::unique_ptr<LineChild> LineChild::Start(const std::vector<std::string>& argv,
                                            const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return nullptr;
  std::map<std::string, std::string> vars;
  for (const auto& e : base::Environ()) {
    auto eq = e.find('=');
    if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> av, ev;
  auto args = argv;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  auto c = std::unique_ptr<LineChild>(new LineChild());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

LineChild::~LineChild() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      ended = r == pid_ || (r < 0 && errno != EINTR);
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

bool LineChild::Send(const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(in_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> LineChild::ReadLine(std::chrono::milliseconds max) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::optional<std::string> LineChild::WaitFor(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds max, std::vector<std::string>* seen) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (seen) seen->push_back(*line);
    if (match(*line)) return line;
  }
}

std::string WaylandSession::Script() { return std::string(QM_SOURCE_DIR) + "/scripts/wayland-desktop"; }
std::string WaylandSession::TestClient() { return QM_WAYLAND_TEST_CLIENT; }

std::unique_ptr<WaylandSession> WaylandSession::Start(const std::vector<std::string>& monitors, std::string* why) {
  std::vector<std::string> argv = {"bash", Script()};
  for (const auto& m : monitors) {
    argv.push_back("--monitor");
    argv.push_back(m);
  }
  auto s = std::unique_ptr<WaylandSession>(new WaylandSession());
  s->script_ = LineChild::Start(argv);
  if (!s->script_) {
    if (why) *why = "cannot start " + Script();
    return nullptr;
  }
  for (;;) {
    auto line = s->script_->ReadLine(std::chrono::seconds(60));
    if (!line) {
      if (why) *why = "the Wayland test desktop did not come up (see its messages above)";
      return nullptr;
    }
    if (*line == "ready") break;
    auto eq = line->find('=');
    if (eq != std::string::npos) s->env_.emplace_back(line->substr(0, eq), line->substr(eq + 1));
  }
  return s;
}

WaylandSession::~WaylandSession() = default;

void WaylandSession::Apply() const {
  for (const auto& [k, v] : env_) {
    if (v.empty()) {
      ::unsetenv(k.c_str());
    } else {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
}

}  // namespace quillowmar::testsupport
