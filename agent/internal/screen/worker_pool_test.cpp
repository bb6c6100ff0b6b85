#include "agent/internal/screen/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agent/internal/screen/decode_testutil.hpp"
#include "agent/internal/screen/encoder.hpp"
#include "agent/internal/screen/testdata.hpp"

namespace quillowmar::screen {
namespace {

TEST(WorkerPool, StartsHelpersOnlyWhenARoundNeedsThemAndRunsEveryWorkerOnce) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.Started(), 0);
  std::atomic<int> calls[4] = {};
  pool.Run(1, [&](int w) { ++calls[w]; });
  EXPECT_EQ(pool.Started(), 0);  // one worker is the caller itself
  pool.Run(3, [&](int w) { ++calls[w]; });
  EXPECT_EQ(pool.Started(), 2);
  pool.Run(9, [&](int w) { ++calls[w]; });  // capped at the caller + 3 helpers
  EXPECT_EQ(pool.Started(), 3);
  EXPECT_EQ(calls[0], 3);
  EXPECT_EQ(calls[1], 2);
  EXPECT_EQ(calls[2], 2);
  EXPECT_EQ(calls[3], 1);
}

// Sessions share one pool: encoders that use it from several threads at once
// give the frames each would give alone, and the pool never grows beyond its
// helpers.
TEST(WorkerPool, EncodersSharingOnePoolGiveTheirOwnFrames) {
  const auto a = testdata::Desktop(1280, 720, 3);
  const auto b = testdata::Photo(1280, 720, 4);
  auto encodeAll = [&](Encoder& e) {
    std::vector<std::string> all;
    for (const platform::Image* img : {&a, &b, &a}) {
      auto out = e.Encode(View(*img));
      EXPECT_TRUE(out.has_value());
      if (out) all.insert(all.end(), out->begin(), out->end());
    }
    return all;
  };
  Encoder alone(80);
  alone.Processors = 4;
  const auto want = encodeAll(alone);

  auto pool = std::make_shared<WorkerPool>(kMaxWorkers - 1);
  std::vector<std::vector<std::string>> got(3);
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < got.size(); ++i) {
    sessions.emplace_back([&, i] {
      Encoder e(80, pool);
      e.Processors = 4;
      got[i] = encodeAll(e);
    });
  }
  for (auto& t : sessions) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == want);
  EXPECT_EQ(pool->Started(), kMaxWorkers - 1);
}

}  // namespace
}  // namespace quillowmar::screen
