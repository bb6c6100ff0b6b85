#include "agent/internal/platform/linux/clipboard_pipe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/fd.hpp"

namespace quillowmar::platform {
namespace {

using namespace std::chrono_literals;

struct pipePair {
  pipePair() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    rd.Reset(p[0]);
    wr.Reset(p[1]);
  }
  base::UniqueFd rd, wr;
};

// Short limits, so that a trickle runs out long before it is through.
const PipeLimits kShort{.piece = 400ms, .total = 150ms, .rate = 1 << 20};

// A program that sends one byte at a time, each in time for the piece
// time-out, is given up at the overall limit, not when it is done.
TEST(ClipboardPipe, ATrickledAnswerEndsAtTheOverallLimit) {
  pipePair p;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      std::this_thread::sleep_for(30ms);
      if (::write(p.wr.Get(), "x", 1) != 1) return;
      ++sent;
    }
  });
  auto got = ReadPipe(p.rd.Get(), 1 << 20, kShort);
  const int atEnd = sent.load();
  stop = true;
  writer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kPipeTimeoutText);
  EXPECT_EQ(got.error().Kind(), base::ErrorKind::kDeadline);
  EXPECT_LT(atEnd, 100);  // three seconds of trickle, cut short
}

// What comes at once is read whole, well past the overall limit's base:
// the limit grows with the bytes moved; a sender that stops sending fails
// at the piece time-out; more than the most is refused.
TEST(ClipboardPipe, ReadsWholeAnswersAndBoundsTheRest) {
  {
    pipePair p;
    const std::string big(4 << 20, 'a');
    std::thread writer([&] {
      ASSERT_TRUE(WritePipe(p.wr.Get(), big, {}));
      p.wr.Reset();
    });
    auto got = ReadPipe(p.rd.Get(), 16 << 20, {});
    writer.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), big.size());
  }
  {
    pipePair p;
    ASSERT_EQ(::write(p.wr.Get(), "abc", 3), 3);  // and then nothing, the pipe left open
    auto got = ReadPipe(p.rd.Get(), 1 << 20, {.piece = 50ms});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind(), base::ErrorKind::kDeadline);
  }
  {
    pipePair p;
    ASSERT_EQ(::write(p.wr.Get(), "abcdef", 6), 6);
    p.wr.Reset();
    auto got = ReadPipe(p.rd.Get(), 5, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Inhalt der Zwischenablage zu groß");
  }
}

// Writing to a program that takes a few bytes at a time ends at the
// overall limit too.
TEST(ClipboardPipe, AWriteToASlowReaderEndsAtTheOverallLimit) {
  pipePair p;
  ASSERT_GT(::fcntl(p.wr.Get(), F_SETPIPE_SZ, 4096), 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> taken{0};
  std::thread reader([&] {
    char buf[16];
    while (!stop) {
      std::this_thread::sleep_for(10ms);
      const ssize_t n = ::read(p.rd.Get(), buf, sizeof buf);
      if (n <= 0) return;
      taken += static_cast<size_t>(n);
    }
  });
  const std::string data(1 << 20, 'b');
  auto st = WritePipe(p.wr.Get(), data, kShort);
  stop = true;
  p.wr.Reset();  // the reader sees the end
  reader.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kDeadline);
  EXPECT_LT(taken.load(), data.size());
}

}  // namespace
}  // namespace quillowmar::platform
