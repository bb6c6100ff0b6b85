#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "agent/internal/platform/video.hpp"

namespace quillowmar::platform {
namespace {

std::set<int> nalTypes(const std::string& s) {
  std::set<int> out;
  for (size_t i = 0; i + 3 < s.size(); i++) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) out.insert(s[i + 3] & 0x1f);
  }
  return out;
}

std::vector<uint8_t> grey(int w, int h, uint8_t y) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::fill(f.begin(), f.begin() + static_cast<ptrdiff_t>(w) * h, y);
  return f;
}

TEST(OpenH264Encoder, KeyFramesParameterSetsAndErrors) {
  ASSERT_TRUE(VideoEncoderAvailable());
  auto enc = NewVideoEncoder(64, 48, 30, 800000);
  ASSERT_TRUE(enc) << enc.error().Message();
  auto& e = **enc;
  EXPECT_TRUE(e.SetBitrate(1200000));

  auto first = e.Encode(grey(64, 48, 50), false, base::milliseconds(0));
  ASSERT_TRUE(first) << first.error().Message();
  auto t = nalTypes(*first);
  EXPECT_TRUE(t.contains(7) && t.contains(8) && t.contains(5)) << first->size();
  auto header = e.Header();
  EXPECT_EQ(nalTypes(header), (std::set<int>{7, 8}));

  // A small change is a P slice (a change of the whole screen may make the
  // encoder start afresh with an IDR on its own).
  auto next = grey(64, 48, 50);
  next[100] = 200;
  auto second = e.Encode(next, false, base::milliseconds(33));
  ASSERT_TRUE(second);
  EXPECT_FALSE(nalTypes(*second).contains(5));

  auto forced = e.Encode(grey(64, 48, 50), true, base::milliseconds(66));
  ASSERT_TRUE(forced);
  EXPECT_TRUE(nalTypes(*forced).contains(5));

  auto wrong = e.Encode(grey(32, 32, 0), false, base::milliseconds(99));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "openh264: frame of 1536 bytes for 64x48");
  EXPECT_TRUE(e.Close());
  EXPECT_FALSE(e.Encode(grey(64, 48, 0), false, base::milliseconds(0)));
}

TEST(OpenH264Encoder, RefusesOddSizes) {
  for (auto [w, h] : {std::pair{63, 48}, {64, 1}, {0, 0}}) {
    EXPECT_FALSE(NewVideoEncoder(w, h, 30, 800000)) << w << "x" << h;
  }
}

TEST(OpenH264Encoder, DemoDesktopInjectsFailures) {
  ::setenv("QM_DESKTOP", "demo", 1);
  ::setenv("QM_DEMO_VIDEO_FAIL", "2", 1);
  auto enc = NewVideoEncoder(32, 32, 30, 800000);
  ::unsetenv("QM_DESKTOP");
  ::unsetenv("QM_DEMO_VIDEO_FAIL");
  ASSERT_TRUE(enc);
  EXPECT_TRUE((*enc)->Encode(grey(32, 32, 1), false, base::milliseconds(0)));
  EXPECT_TRUE((*enc)->Encode(grey(32, 32, 2), false, base::milliseconds(1)));
  auto third = (*enc)->Encode(grey(32, 32, 3), false, base::milliseconds(2));
  ASSERT_FALSE(third);
  EXPECT_FALSE(IsVideoRestart(third.error()));
  EXPECT_TRUE(IsVideoRestart(ErrVideoRestart()));
  EXPECT_EQ(ErrVideoRestart().Message(), "video encoder must be restarted");
}

}  // namespace
}  // namespace quillowmar::platform
