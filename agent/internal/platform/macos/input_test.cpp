#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/internal/platform/macos/desktop.hpp"
#include "agent/internal/platform/macos/sim_world.hpp"

namespace quillowmar::platform::mac {
namespace {

using Kind = sim::Event::Kind;

struct InputTest : ::testing::Test {
  sim::World world;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<desktop> d;
  void SetUp() override {
    world.SetDisplays({{1, {{0, 0}, {1440, 900}}, 2}, {2, {{1440, 100}, {800, 600}}, 1}}, 1);
    DesktopOptions o;
    o.ClipboardOnly = true;
    d = std::make_shared<desktop>(world.fw(), o, clock);
  }
  // The click state of every posted mouse button event, in order.
  std::vector<int64_t> clickStates() {
    std::vector<int64_t> out;
    for (const auto& e : world.Posted())
      if (e.kind == Kind::Mouse && e.type != 5 && e.fields.count(1)) out.push_back(e.fields.at(1));
    return out;
  }
};

// The sessions call input from threads of their own: every event is made
// and posted inside an autorelease pool.
TEST_F(InputTest, InputOffTheMainThreadRunsInAPool) {
  std::thread session([&] {
    EXPECT_TRUE(d->MouseMove(0, 10, 10));
    EXPECT_TRUE(d->MouseButton(0, true));
    EXPECT_TRUE(d->MouseButton(0, false));
    EXPECT_TRUE(d->MouseWheel(0, 120));
    EXPECT_TRUE(d->Key(0x1E, false, true));
    EXPECT_TRUE(d->Key(0x1E, false, false));
  });
  session.join();
  int made = 0, posted = 0;
  for (const auto& c : world.Calls()) {
    if (c.what.rfind("CGEventCreate", 0) == 0) {
      made++;
      EXPECT_TRUE(c.inPool) << c.what;
    }
    if (c.what == "CGEventPost") {
      posted++;
      EXPECT_TRUE(c.inPool);
    }
  }
  EXPECT_EQ(made, 6);
  EXPECT_EQ(posted, 6);
  for (id pool : world.Instances("NSAutoreleasePool")) EXPECT_EQ(world.Refs(pool), 0);
}

TEST(KeyTable, HasEveryRowAndTheModifiers) {
  EXPECT_EQ(macKeyTableSize(), 107u);
  struct row {
    uint16_t code;
    bool ext;
    std::optional<uint16_t> mac;
  };
  for (const row& r : std::vector<row>{
           {0x01, false, 0x35},   // Escape
           {0x1E, false, 0x00},   // KeyA
           {0x2A, false, 0x38},   // ShiftLeft
           {0x3A, false, 0x39},   // CapsLock
           {0x45, true, 0x47},    // NumLock → keypad Clear
           {0x45, false, 0x71},   // Pause → F15
           {0x1C, false, 0x24},   // Enter
           {0x1C, true, 0x4C},    // NumpadEnter
           {0x52, true, 0x72},    // Insert → Help
           {0x56, false, 0x0A},   // IntlBackslash → section
           {0x5D, true, 0x6E},    // ContextMenu
           {0x54, false, std::nullopt},
           {0x01, true, std::nullopt},
           {0x5B, false, std::nullopt},
       }) {
    EXPECT_EQ(macKeyCode(r.code, r.ext), r.mac) << std::hex << r.code << " " << r.ext;
  }
  struct flagRow {
    uint16_t mac;
    uint64_t flag;
  };
  for (const flagRow& r : std::vector<flagRow>{{0x37, 0x100000}, {0x36, 0x100000}, {0x38, 0x20000},
                                               {0x3C, 0x20000}, {0x39, 0x10000}, {0x3A, 0x80000},
                                               {0x3D, 0x80000}, {0x3B, 0x40000}, {0x3E, 0x40000},
                                               {0x00, 0}, {0x24, 0}, {0x47, 0}}) {
    EXPECT_EQ(macModifierFlag(r.mac), r.flag) << std::hex << r.mac;
  }
}

TEST_F(InputTest, ClickStatesCountDoubleClicks) {
  ASSERT_TRUE(d->MouseMove(0, 100, 100));
  ASSERT_TRUE(d->MouseButton(0, true));
  ASSERT_TRUE(d->MouseButton(0, false));
  clock->Advance(base::milliseconds(300));
  ASSERT_TRUE(d->MouseMove(0, 103, 97));  // 3 points away
  ASSERT_TRUE(d->MouseButton(0, true));
  ASSERT_TRUE(d->MouseButton(0, false));
  clock->Advance(base::milliseconds(600));
  ASSERT_TRUE(d->MouseButton(0, true));
  ASSERT_TRUE(d->MouseButton(0, false));
  EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1, 2, 2, 1, 1}));
  auto posted = world.Posted();
  ASSERT_EQ(posted.size(), 8u);
  EXPECT_EQ(posted[1].type, 1u);
  EXPECT_EQ(posted[2].type, 2u);
  EXPECT_EQ(posted[4].position, (cgPoint{103, 97}));
  for (const auto& e : posted) {
    EXPECT_EQ(e.tap, 0u);
    EXPECT_TRUE(e.released);
    EXPECT_FALSE(e.flagsSet);  // nothing held
  }
}

TEST_F(InputTest, ClickCounterNeedsSameButtonPlaceAndTime) {
  struct row {
    const char* name;
    int second;
    int dx;
    int waitMs;
    int64_t want;
  };
  for (const row& r : std::vector<row>{
           {"same", 0, 0, 500, 2},
           {"other button", 2, 0, 100, 1},
           {"middle", 1, 0, 100, 1},
           {"5 points away", 0, 5, 100, 1},
           {"4 points away", 0, 4, 100, 2},
           {"501 ms", 0, 0, 501, 1},
       }) {
    SetUp();
    clock->Advance(base::seconds(10));  // far from any earlier press
    ASSERT_TRUE(d->MouseMove(0, 50, 50));
    ASSERT_TRUE(d->MouseButton(0, true));
    ASSERT_TRUE(d->MouseButton(0, false));
    clock->Advance(base::milliseconds(r.waitMs));
    ASSERT_TRUE(d->MouseMove(0, 50 + r.dx, 50));
    ASSERT_TRUE(d->MouseButton(r.second, true));
    auto states = clickStates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), r.want) << r.name;
    ASSERT_TRUE(d->MouseButton(r.second, false));
    EXPECT_EQ(clickStates().back(), r.want) << r.name;
  }
}

TEST_F(InputTest, ButtonTypesAndDrags) {
  struct row {
    std::vector<int> held;
    uint32_t moveType;
    uint32_t moveButton;
  };
  for (const row& r : std::vector<row>{
           {{}, 5, 0},
           {{0}, 6, 0},
           {{0, 2}, 6, 0},
           {{2}, 7, 1},
           {{1}, 27, 2},
           {{1, 2}, 7, 1},
       }) {
    d = std::make_shared<desktop>(world.fw(), DesktopOptions{}, clock);
    for (int b : r.held) ASSERT_TRUE(d->MouseButton(b, true));
    ASSERT_TRUE(d->MouseMove(1, 10, 20));
    auto e = world.Posted().back();
    EXPECT_EQ(e.type, r.moveType);
    EXPECT_EQ(e.button, r.moveButton);
    EXPECT_EQ(e.position, (cgPoint{1450, 120}));  // monitor 1's origin plus the point
    EXPECT_FALSE(e.flagsSet);
    for (int b : r.held) ASSERT_TRUE(d->MouseButton(b, false));
  }
  // Down and up types and CoreGraphics buttons.
  struct btn {
    int index;
    uint32_t down, up, cg;
  };
  for (const btn& b : std::vector<btn>{{0, 1, 2, 0}, {1, 25, 26, 2}, {2, 3, 4, 1}}) {
    ASSERT_TRUE(d->MouseButton(b.index, true));
    EXPECT_EQ(world.Posted().back().type, b.down);
    EXPECT_EQ(world.Posted().back().button, b.cg);
    ASSERT_TRUE(d->MouseButton(b.index, false));
    EXPECT_EQ(world.Posted().back().type, b.up);
    EXPECT_EQ(world.Posted().back().button, b.cg);
  }
  // A move is not clamped to the monitor.
  ASSERT_TRUE(d->MouseMove(0, -5, 2000));
  EXPECT_EQ(world.Posted().back().position, (cgPoint{-5, 2000}));
}

TEST_F(InputTest, ShiftHeldDuringAClick) {
  ASSERT_TRUE(d->Key(0x2A, false, true));
  auto shiftDown = world.Posted().back();
  EXPECT_EQ(shiftDown.kind, Kind::Keyboard);
  EXPECT_EQ(shiftDown.key, 0x38);
  EXPECT_EQ(shiftDown.type, 12u);
  EXPECT_EQ(shiftDown.flags, 0x20000u);
  ASSERT_TRUE(d->MouseButton(0, true));
  ASSERT_TRUE(d->MouseButton(0, false));
  auto posted = world.Posted();
  for (size_t i : {posted.size() - 2, posted.size() - 1}) {
    EXPECT_TRUE(posted[i].flagsSet);
    EXPECT_EQ(posted[i].flags, 0x20000u);
  }
  ASSERT_TRUE(d->Key(0x2A, false, false));
  auto up = world.Posted().back();
  EXPECT_EQ(up.type, 12u);
  EXPECT_FALSE(up.down);
  EXPECT_TRUE(up.flagsSet);
  EXPECT_EQ(up.flags & 0x20000u, 0u);
  // A plain key carries the flags of the modifiers held, also none.
  ASSERT_TRUE(d->Key(0x1D, false, true));   // ControlLeft
  ASSERT_TRUE(d->Key(0x38, true, true));    // AltRight
  ASSERT_TRUE(d->Key(0x1E, false, true));   // KeyA
  auto a = world.Posted().back();
  EXPECT_EQ(a.key, 0x00);
  EXPECT_EQ(a.type, 10u);
  EXPECT_FALSE(a.typeSet);
  EXPECT_EQ(a.flags, 0x40000u | 0x80000u);
  ASSERT_TRUE(d->Key(0x1D, false, false));
  ASSERT_TRUE(d->Key(0x38, true, false));
  ASSERT_TRUE(d->Key(0x1E, false, false));
  EXPECT_TRUE(world.Posted().back().flagsSet);
  EXPECT_EQ(world.Posted().back().flags, 0u);
}

TEST_F(InputTest, CapsLockTogglesOnPressOnly) {
  ASSERT_TRUE(d->Key(0x3A, false, true));
  ASSERT_TRUE(d->Key(0x3A, false, false));
  ASSERT_TRUE(d->Key(0x3A, false, true));
  ASSERT_TRUE(d->Key(0x3A, false, false));
  auto posted = world.Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, 12u);
  EXPECT_EQ(posted[0].key, 0x39);
  EXPECT_EQ(posted[0].flags, 0x10000u);
  EXPECT_EQ(posted[1].type, 12u);
  EXPECT_EQ(posted[1].flags & 0x10000u, 0u);
  EXPECT_EQ(world.Events().size(), 2u);  // the releases make no event
}

TEST_F(InputTest, WheelScrollsPixels) {
  struct row {
    int dx, dy;
    int32_t v, h;
  };
  for (const row& r : std::vector<row>{{0, 120, 40, 0}, {0, 2, 0, 0}, {0, -240, -80, 0}, {120, 0, 0, -40},
                                       {-360, 60, 20, 120}, {0, -200, -66, 0}}) {
    ASSERT_TRUE(d->MouseWheel(r.dx, r.dy));
    auto e = world.Posted().back();
    EXPECT_EQ(e.kind, Kind::Scroll);
    EXPECT_EQ(e.units, 0u);
    EXPECT_EQ(e.wheelCount, 2u);
    EXPECT_EQ(e.wheel, (std::array<int32_t, 3>{r.v, r.h, 0})) << r.dx << "," << r.dy;
    EXPECT_FALSE(e.flagsSet);
  }
  ASSERT_TRUE(d->Key(0x5B, true, true));  // MetaLeft held
  ASSERT_TRUE(d->MouseWheel(0, 120));
  EXPECT_EQ(world.Posted().back().flags, 0x100000u);
}

TEST_F(InputTest, ChecksComeBeforeThePermissionCheck) {
  world.SetAccessibility(false);
  auto b = d->MouseButton(3, true);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "ungültige Maustaste 3");
  EXPECT_EQ(d->MouseButton(-1, false).error().Message(), "ungültige Maustaste -1");
  auto k = d->Key(0x54, false, true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "Taste 0x54 wird auf dem Mac nicht unterstützt");
  EXPECT_EQ(world.AXChecks(), 0);
  EXPECT_EQ(world.AXPrompts(), 0);
  EXPECT_TRUE(world.Events().empty());
}

TEST_F(InputTest, WithoutAccessibilityNothingChanges) {
  world.SetAccessibility(false);
  for (auto st : {d->MouseMove(0, 10, 10), d->MouseButton(0, true), d->MouseWheel(0, 120), d->Key(0x2A, false, true),
                  d->Key(0x3A, false, true)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kInputDenied);
  }
  EXPECT_EQ(world.AXChecks(), 5);   // asked on every call
  EXPECT_EQ(world.AXPrompts(), 5);  // and the request shown every time
  EXPECT_TRUE(world.Events().empty());
  // Granted later: no button, modifier or caps-lock state was kept.
  world.SetAccessibility(true);
  ASSERT_TRUE(d->MouseMove(0, 10, 10));
  EXPECT_EQ(world.Posted().back().type, 5u);
  EXPECT_EQ(world.Posted().back().position, (cgPoint{10, 10}));
  ASSERT_TRUE(d->Key(0x1E, false, true));
  EXPECT_EQ(world.Posted().back().flags, 0u);
  // The permission is checked before the monitor.
  world.SetAccessibility(false);
  EXPECT_EQ(d->MouseMove(5, 0, 0).error().Message(), kInputDenied);
  world.SetAccessibility(true);
  EXPECT_EQ(d->MouseMove(5, 0, 0).error().Message(), "Bildschirm 5 nicht vorhanden");
}

// Text goes as key events that carry its characters, whatever the layout:
// a press and a release per character, no modifier flags (Shift held by the
// technician stays held for the keys that follow), line breaks and tabs as
// Return and Tab, control characters not at all.
TEST_F(InputTest, TextTypesItsCharactersAsUnicodeEvents) {
  ASSERT_TRUE(d->Key(0x2A, false, true));  // ShiftLeft
  struct typed {
    uint16_t key;
    std::u16string unicode;
  };
  struct Case {
    std::u32string text;
    std::vector<typed> want;
    std::u32string missed;
  };
  const Case cases[] = {
      {U"äöüß @€ {x}", {{0, u"ä"}, {0, u"ö"}, {0, u"ü"}, {0, u"ß"}, {0, u" "}, {0, u"@"}, {0, u"€"}, {0, u" "},
                         {0, u"{"}, {0, u"x"}, {0, u"}"}}, U""},
      {U"a\r\nb\tc\rd\n", {{0, u"a"}, {0x24, u""}, {0, u"b"}, {0x30, u""}, {0, u"c"}, {0x24, u""}, {0, u"d"},
                            {0x24, u""}}, U""},
      {U"😀", {{0, u"😀"}}, U""},
      {U"\u0007x\u007f\u0085", {{0, u"x"}}, U"\u0007\u007f\u0085"},
  };
  for (const Case& c : cases) {
    size_t before = world.Posted().size();
    auto missed = d->TypeText(c.text);
    ASSERT_TRUE(missed) << missed.error().Message();
    EXPECT_EQ(*missed, c.missed);
    auto posted = world.Posted();
    ASSERT_EQ(posted.size() - before, c.want.size() * 2);
    for (size_t i = 0; i < c.want.size(); ++i) {
      for (size_t k = 0; k < 2; ++k) {
        const sim::Event& e = posted[before + 2 * i + k];
        EXPECT_EQ(e.kind, Kind::Keyboard);
        EXPECT_EQ(e.down, k == 0);
        EXPECT_EQ(e.type, k == 0 ? 10u : 11u);
        EXPECT_EQ(e.key, c.want[i].key);
        EXPECT_EQ(e.unicode, c.want[i].unicode);
        EXPECT_TRUE(e.flagsSet);
        EXPECT_EQ(e.flags, 0u);
        EXPECT_TRUE(e.released);
      }
    }
  }
  ASSERT_TRUE(d->Key(0x1E, false, true));
  EXPECT_EQ(world.Posted().back().flags, 0x20000u);
  // Without the permission nothing is posted.
  size_t before = world.Posted().size();
  world.SetAccessibility(false);
  auto denied = d->TypeText(U"x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), kInputDenied);
  EXPECT_EQ(world.Posted().size(), before);
}

TEST_F(InputTest, EventsThatCannotBeMade) {
  world.SetEventsFail(true);
  EXPECT_TRUE(d->MouseMove(0, 1, 1));
  EXPECT_TRUE(d->MouseButton(0, true));
  EXPECT_TRUE(d->MouseWheel(0, 120));
  auto k = d->Key(0x2A, false, true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "Tastenereignis konnte nicht erstellt werden");
  world.SetEventsFail(false);
  // The modifier and the button were taken as held nonetheless.
  ASSERT_TRUE(d->MouseMove(0, 2, 2));
  EXPECT_EQ(world.Posted().back().type, 6u);
  ASSERT_TRUE(d->Key(0x1E, false, true));
  EXPECT_EQ(world.Posted().back().flags, 0x20000u);
}

}  // namespace
}  // namespace quillowmar::platform::mac
