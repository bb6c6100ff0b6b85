// A dial whose name lookup never answers must still end with its context.
// main() moves this process into network and mount namespaces of its own,
// points the resolver at a name server on the namespace's loopback that
// takes queries and never answers, and only then starts threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "agent/client/ws/websocket.hpp"
#include "internal/base/context.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::ws {
namespace {

using namespace std::chrono_literals;

std::string g_problem;  // why the namespace could not be made
bool g_skip = false;    // no privilege for it: skip rather than fail
int g_dns = -1;         // the silent name server's socket

void EnterSilentResolverNamespace() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    g_problem = std::string("unshare: ") + std::strerror(errno);
    g_skip = errno == EPERM;
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_problem = std::string("mount private: ") + std::strerror(errno);
    return;
  }
  char path[] = "/tmp/qm-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    g_problem = std::string("mkstemp: ") + std::strerror(errno);
    return;
  }
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  const bool written = ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
  ::close(fd);
  const bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);
  if (!mounted) {
    g_problem = std::string("bind resolv.conf: ") + std::strerror(errno);
    return;
  }
  base::Command up;
  up.argv = {"ip", "link", "set", "lo", "up"};
  up.combined_output = true;
  if (auto r = base::Run(base::Background(), up); !r) {
    g_problem = "ip link set lo up: " + r.error().Message();
    return;
  }
  g_dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (g_dns < 0 || ::bind(g_dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    g_problem = std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
  }
}

TEST(DialLookup, AbandonedDialDoesNotWaitForAHungLookup) {
  if (g_skip) GTEST_SKIP() << g_problem;
  ASSERT_EQ(g_problem, "");
  // The name server reports the first query and then stays silent.
  std::promise<void> asked;
  std::thread server([&asked] {
    char buf[512];
    if (::recv(g_dns, buf, sizeof buf, 0) > 0) asked.set_value();
  });
  server.detach();
  auto asked_f = asked.get_future();

  // The dial runs on a thread of its own, so that a dial that does wait for
  // the lookup fails this test instead of holding it.
  auto result = std::make_shared<std::promise<std::string>>();
  auto done = result->get_future();
  std::thread([result] {
    auto [ctx, stop] = base::WithTimeout(base::Background(), 300ms);
    auto r = Dial(ctx, "ws://lookup-never-answers.test:8080/ws", DialOptions{});
    stop();
    result->set_value(r.has_value() ? std::string("connected") : r.error().Message());
  }).detach();
  ASSERT_EQ(asked_f.wait_for(20s), std::future_status::ready) << "the lookup never reached the name server";
  // The lookup stays unanswered for minutes; the dial must end with its
  // context all the same.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "Dial waited for the hung lookup";
  EXPECT_EQ(done.get(), "websocket dial: context deadline exceeded");
}

}  // namespace
}  // namespace quillowmar::ws

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs no namespace.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  quillowmar::ws::EnterSilentResolverNamespace();
  return RUN_ALL_TESTS();
}
