// Test rig for the control connection: the client runs against a loopback
// WebSocket server on a manual clock, with a fake interface.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/client/agent.hpp"
#include "agent/client/client.hpp"
#include "agent/internal/platform/fake_platform.hpp"
#include "agent/client/ws/test_server.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::client {

using namespace std::chrono_literals;

// Harness runs the client against a loopback server on a manual clock.
class Harness {
 public:
  explicit Harness(std::string mode = "quicksupport") {
    clock = std::make_shared<base::ManualClock>();
    std::tie(ctx, cancel) = base::WithCancel(base::Background(clock));
    opts.Server = server.URL();
    opts.Mode = std::move(mode);
    opts.Version = "1.0.36";
    opts.Hostname = "mac-1";
    opts.UI = ui;
  }
  ~Harness() { Stop(); }

  void Start() {
    runner = std::thread([this] { result = Run(ctx, opts); });
  }
  void Stop() {
    cancel();
    if (runner.joinable()) runner.join();
  }

  // Accept takes the next control connection and its hello.
  std::unique_ptr<ws::Conn> Accept(std::string* hello = nullptr) {
    auto [actx, stop] = base::WithTimeout(base::Background(), 10s);
    auto got = server.Accept(actx);
    stop();
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
    if (!got) return nullptr;
    auto conn = std::move(got->first);
    auto m = Read(*conn);
    if (hello) *hello = m;
    return conn;
  }

  static std::string Read(ws::Conn& c) {
    auto [rctx, stop] = base::WithTimeout(base::Background(), 10s);
    auto m = c.Read(rctx);
    stop();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    return m ? m->data : std::string();
  }
  static void Send(ws::Conn& c, std::string_view text) {
    ASSERT_TRUE(c.Write(base::Background(), ws::MessageType::kText, text).has_value());
  }

  // NextSleep waits until the client waits for its retry delay and returns it
  // (the 20 s dial limit is never a retry delay).
  base::Duration NextSleep() {
    for (int i = 0; i < 10000; ++i) {
      for (auto d : clock->PendingDurations()) {
        if (d != kDialTimeout) return d;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "client never waited";
    return {};
  }

  testsupport::WsTestServer server;
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<testsupport::FakeUI> ui = std::make_shared<testsupport::FakeUI>();
  base::Ctx ctx;
  base::CancelFunc cancel;
  Options opts;
  std::thread runner;
  base::Status result;
};

using testsupport::TempDir;  // the client tests' scratch directories

inline void WriteWholeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// FileLogger is a logger writing to the file at path.
inline base::LoggerPtr FileLogger(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return std::make_shared<base::Logger>(fd, true);
}

}  // namespace quillowmar::client
