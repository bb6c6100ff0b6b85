#include "agent/internal/input/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillowmar::input {
namespace {

TEST(Input, KeyTable) {
  EXPECT_EQ(KeyNames(), 107u);
  struct Case {
    const char* name;
    Scan want;
  } cases[] = {
      {"Escape", {0x01, false}},     {"KeyA", {0x1E, false}},       {"ShiftLeft", {0x2A, false}},
      {"NumLock", {0x45, true}},     {"Pause", {0x45, false}},      {"NumpadEnter", {0x1C, true}},
      {"Enter", {0x1C, false}},      {"ArrowLeft", {0x4B, true}},   {"MetaRight", {0x5C, true}},
      {"IntlYen", {0x7D, false}},    {"ContextMenu", {0x5D, true}}, {"PrintScreen", {0x37, true}},
      {"NumpadMultiply", {0x37, false}},
  };
  for (auto& c : cases) {
    auto s = Lookup(c.name);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(*s, c.want) << c.name;
  }
  for (const char* unknown : {"", "keya", "KeyÄ", "F13", "Fn"}) EXPECT_FALSE(Lookup(unknown).has_value()) << unknown;
}

TEST(Input, ButtonsAndWheel) {
  EXPECT_TRUE(Button(0));
  EXPECT_TRUE(Button(2));
  EXPECT_FALSE(Button(3));
  EXPECT_FALSE(Button(-1));
  EXPECT_EQ(Wheel(0, 5000), std::make_pair(0, 1200));
  EXPECT_EQ(Wheel(-5000, -120), std::make_pair(-1200, -120));
  EXPECT_EQ(Wheel(INT64_MAX, INT64_MIN), std::make_pair(1200, -1200));
}

TEST(Input, ScaleRoundsHalvesAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int64_t size;
    double f;
    int want;
  } cases[] = {
      {1440, 1.0, 1439}, {1440, 0.5, 720}, {1440, -3, 0},  {1440, 7, 1439}, {1440, 0, 0},
      {0, 0.5, 0},       {-5, 0.5, 0},     {1440, nan, 0}, {1, 0.9, 0},     {3, 0.25, 1},
      {900, std::numeric_limits<double>::infinity(), 899},
  };
  for (auto& c : cases) EXPECT_EQ(scale(c.size, c.f), c.want) << c.size << " " << c.f;
  EXPECT_EQ(Point(1440, 900, 1.0, 0.5), std::make_pair(1439, 450));
}

}  // namespace
}  // namespace quillowmar::input
