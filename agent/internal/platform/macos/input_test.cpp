/*
 * Drives the desktop's pointer, buttons, wheel, keys and text against a simulated macOS and checks
 * the events it posts. The fixture gives each test two displays, a clock that is moved by hand and
 * one desktop; a test calls input methods, then compares type, position, click state and flags in
 * the world's log. The order of calls matters, because the desktop keeps state between them: held
 * buttons turn moves into drags, held modifiers mark later events, and the last press decides the
 * next click count. The key table is also checked on its own, without a desktop.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "agent/internal/platform/macos/desktop.hpp"
#include "agent/internal/platform/macos/sim_world.hpp"

namespace quillowmar::platform::mac {
namespace {

using Kind = sim::Event::Kind;

struct InputTest : ::testing::Test {
  // Declared before d and so destroyed after it: the desktop is built on this world's functions.
  sim::World world;
  // Time stands still until a test advances it, so the limits of a double click can be hit to the
  // millisecond.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<desktop> d;
  // Also called again inside a test to get a fresh desktop; the world, with its log, and the clock
  // stay the same then.
  void SetUp() override {
    // The second display starts at (1440, 100) and not at the origin, so a move that forgot to add
    // the monitor's origin would show.
    world.SetDisplays({{1, {{0, 0}, {1440, 900}}, 2}, {2, {{1440, 100}, {800, 600}}, 1}}, 1);
    DesktopOptions o;
    o.ClipboardOnly = true;
    cocoaThreads(world.fw());  // as newDesktop does
    d = std::make_shared<desktop>(world.fw(), o, clock);
  }
  // The click state of every posted mouse button event, in order.
  std::vector<int64_t> clickStates() {
    // Field 1 is the click state that MouseButton sets. Plain moves (type 5) and events without
    // that field are passed over.
    std::vector<int64_t> out;
    for (const auto& e : world.Posted())
      if (e.kind == Kind::Mouse && e.type != 5 && e.fields.count(1)) out.push_back(e.fields.at(1));
    return out;
  }
};

// The sessions call input from threads of their own: every event is made
// and posted inside an autorelease pool.
TEST_F(InputTest, InputOffTheMainThreadRunsInAPool) {
  // This thread opens no pool itself, so a pool seen in the log must come from the input methods.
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
    // rfind with position 0 tests for a prefix, which takes in the mouse, wheel and keyboard
    // constructors alike.
    if (c.what.rfind("CGEventCreate", 0) == 0) {
      made++;
      EXPECT_TRUE(c.inPool) << c.what;
    }
    if (c.what == "CGEventPost") {
      posted++;
      EXPECT_TRUE(c.inPool);
    }
  }
  // One event for each of the six calls: a move, a press and release, a wheel turn, a key down and
  // up.
  EXPECT_EQ(made, 6);
  EXPECT_EQ(posted, 6);
  for (id pool : world.Instances("NSAutoreleasePool")) EXPECT_EQ(world.Refs(pool), 0);
}

// The whole key table as data: each of its 107 rows maps its scan code to
// its Mac key code, a key press posts that code, and no other scan code (with
// or without the E0 prefix) maps to anything.
struct keyRow {
  // Used in failure messages, not in the lookup.
  const char* name;
  uint16_t scan;
  bool ext;
  uint16_t mac;
};
// Written out a second time instead of shared with the table under test, so that a slip in either
// one shows up as a difference. The static is built once, and the reference stays valid until the
// program ends.
const std::vector<keyRow>& keyRows() {
  static const std::vector<keyRow> rows = {
      {"Escape", 0x01, false, 0x35},
      {"Digit1", 0x02, false, 0x12},
      {"Digit2", 0x03, false, 0x13},
      {"Digit3", 0x04, false, 0x14},
      {"Digit4", 0x05, false, 0x15},
      {"Digit5", 0x06, false, 0x17},
      {"Digit6", 0x07, false, 0x16},
      {"Digit7", 0x08, false, 0x1A},
      {"Digit8", 0x09, false, 0x1C},
      {"Digit9", 0x0A, false, 0x19},
      {"Digit0", 0x0B, false, 0x1D},
      {"Minus", 0x0C, false, 0x1B},
      {"Equal", 0x0D, false, 0x18},
      {"Backspace", 0x0E, false, 0x33},
      {"Tab", 0x0F, false, 0x30},
      {"KeyQ", 0x10, false, 0x0C},
      {"KeyW", 0x11, false, 0x0D},
      {"KeyE", 0x12, false, 0x0E},
      {"KeyR", 0x13, false, 0x0F},
      {"KeyT", 0x14, false, 0x11},
      {"KeyY", 0x15, false, 0x10},
      {"KeyU", 0x16, false, 0x20},
      {"KeyI", 0x17, false, 0x22},
      {"KeyO", 0x18, false, 0x1F},
      {"KeyP", 0x19, false, 0x23},
      {"BracketLeft", 0x1A, false, 0x21},
      {"BracketRight", 0x1B, false, 0x1E},
      {"Enter", 0x1C, false, 0x24},
      {"ControlLeft", 0x1D, false, 0x3B},
      {"KeyA", 0x1E, false, 0x00},
      {"KeyS", 0x1F, false, 0x01},
      {"KeyD", 0x20, false, 0x02},
      {"KeyF", 0x21, false, 0x03},
      {"KeyG", 0x22, false, 0x05},
      {"KeyH", 0x23, false, 0x04},
      {"KeyJ", 0x24, false, 0x26},
      {"KeyK", 0x25, false, 0x28},
      {"KeyL", 0x26, false, 0x25},
      {"Semicolon", 0x27, false, 0x29},
      {"Quote", 0x28, false, 0x27},
      {"Backquote", 0x29, false, 0x32},
      {"ShiftLeft", 0x2A, false, 0x38},
      {"Backslash", 0x2B, false, 0x2A},
      {"KeyZ", 0x2C, false, 0x06},
      {"KeyX", 0x2D, false, 0x07},
      {"KeyC", 0x2E, false, 0x08},
      {"KeyV", 0x2F, false, 0x09},
      {"KeyB", 0x30, false, 0x0B},
      {"KeyN", 0x31, false, 0x2D},
      {"KeyM", 0x32, false, 0x2E},
      {"Comma", 0x33, false, 0x2B},
      {"Period", 0x34, false, 0x2F},
      {"Slash", 0x35, false, 0x2C},
      {"ShiftRight", 0x36, false, 0x3C},
      {"NumpadMultiply", 0x37, false, 0x43},
      {"AltLeft", 0x38, false, 0x3A},
      {"Space", 0x39, false, 0x31},
      {"CapsLock", 0x3A, false, 0x39},
      {"F1", 0x3B, false, 0x7A},
      {"F2", 0x3C, false, 0x78},
      {"F3", 0x3D, false, 0x63},
      {"F4", 0x3E, false, 0x76},
      {"F5", 0x3F, false, 0x60},
      {"F6", 0x40, false, 0x61},
      {"F7", 0x41, false, 0x62},
      {"F8", 0x42, false, 0x64},
      {"F9", 0x43, false, 0x65},
      {"F10", 0x44, false, 0x6D},
      {"NumLock", 0x45, true, 0x47},
      {"Pause", 0x45, false, 0x71},
      {"ScrollLock", 0x46, false, 0x6B},
      {"Numpad7", 0x47, false, 0x59},
      {"Numpad8", 0x48, false, 0x5B},
      {"Numpad9", 0x49, false, 0x5C},
      {"NumpadSubtract", 0x4A, false, 0x4E},
      {"Numpad4", 0x4B, false, 0x56},
      {"Numpad5", 0x4C, false, 0x57},
      {"Numpad6", 0x4D, false, 0x58},
      {"NumpadAdd", 0x4E, false, 0x45},
      {"Numpad1", 0x4F, false, 0x53},
      {"Numpad2", 0x50, false, 0x54},
      {"Numpad3", 0x51, false, 0x55},
      {"Numpad0", 0x52, false, 0x52},
      {"NumpadDecimal", 0x53, false, 0x41},
      {"IntlBackslash", 0x56, false, 0x0A},
      {"F11", 0x57, false, 0x67},
      {"F12", 0x58, false, 0x6F},
      {"IntlRo", 0x73, false, 0x5E},
      {"IntlYen", 0x7D, false, 0x5D},
      {"NumpadEnter", 0x1C, true, 0x4C},
      {"ControlRight", 0x1D, true, 0x3E},
      {"NumpadDivide", 0x35, true, 0x4B},
      {"PrintScreen", 0x37, true, 0x69},
      {"AltRight", 0x38, true, 0x3D},
      {"Home", 0x47, true, 0x73},
      {"ArrowUp", 0x48, true, 0x7E},
      {"PageUp", 0x49, true, 0x74},
      {"ArrowLeft", 0x4B, true, 0x7B},
      {"ArrowRight", 0x4D, true, 0x7C},
      {"End", 0x4F, true, 0x77},
      {"ArrowDown", 0x50, true, 0x7D},
      {"PageDown", 0x51, true, 0x79},
      {"Insert", 0x52, true, 0x72},
      {"Delete", 0x53, true, 0x75},
      {"MetaLeft", 0x5B, true, 0x37},
      {"MetaRight", 0x5C, true, 0x36},
      {"ContextMenu", 0x5D, true, 0x6E},
  };
  return rows;
}

TEST(KeyTable, EveryRowAsData) {
  const auto& rows = keyRows();
  // Stops the test if a row was lost here, since the comparisons below would then cover less than
  // the whole table.
  ASSERT_EQ(rows.size(), 107u);
  EXPECT_EQ(macKeyTableSize(), rows.size());
  std::set<std::pair<uint16_t, bool>> listed;
  for (const keyRow& r : rows) {
    // The lookup returns the first match, so a second row with the same pair could not be reached.
    // The flag is part of the key: 0x1C stands twice, as Enter without the prefix and as
    // NumpadEnter with it.
    EXPECT_TRUE(listed.insert({r.scan, r.ext}).second) << r.name << " listed twice";
    EXPECT_EQ(macKeyCode(r.scan, r.ext), std::optional<uint16_t>(r.mac)) << r.name;
  }
  // 256 codes with and without the prefix make 512 pairs; less the 107 listed, 405 must give
  // nothing. The counter is wider than a byte, as an 8-bit one would wrap at 0xFF and not end.
  for (uint16_t scan = 0; scan <= 0xFF; scan++) {
    for (bool ext : {false, true}) {
      if (listed.count({scan, ext})) continue;
      EXPECT_EQ(macKeyCode(scan, ext), std::nullopt) << std::hex << scan << " ext=" << ext;
    }
  }
}

TEST_F(InputTest, EveryRowPostsItsKeyCode) {
  for (const keyRow& r : keyRows()) {
    // The log grows over the whole test, so each row looks just at what was added after this
    // point.
    const size_t before = world.Posted().size();
    ASSERT_TRUE(d->Key(r.scan, r.ext, true)) << r.name;
    ASSERT_TRUE(d->Key(r.scan, r.ext, false)) << r.name;
    auto posted = world.Posted();
    // Caps Lock's release posts nothing.
    ASSERT_EQ(posted.size() - before, r.mac == 0x39 ? 1u : 2u) << r.name;
    for (size_t i = before; i < posted.size(); i++) EXPECT_EQ(posted[i].key, r.mac) << r.name;
  }
}

TEST(KeyTable, HasEveryRowAndTheModifiers) {
  EXPECT_EQ(macKeyTableSize(), 107u);
  struct row {
    uint16_t code;
    bool ext;
    std::optional<uint16_t> mac;
  };
  // Several codes stand here both with and without the prefix, as the flag alone tells them apart.
  // Of the last three rows, 0x54 is in no row of the table, 0x01 exists without the prefix only
  // and 0x5B with it only.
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
  // The left and right keys of a pair share one flag, such as 0x38 and 0x3C for Shift. The last
  // three are ordinary keys and give 0, which Key takes to mean that the code is no modifier.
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
  // The place is unchanged, but 600 ms is past the limit of 500, so the count starts again at 1.
  clock->Advance(base::milliseconds(600));
  ASSERT_TRUE(d->MouseButton(0, true));
  ASSERT_TRUE(d->MouseButton(0, false));
  // Two entries for each click, as a release repeats the count of its press: 1, then 2 for the
  // press 300 ms later and 3 points away on both axes, then 1.
  EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1, 2, 2, 1, 1}));
  auto posted = world.Posted();
  // Two moves and six button events. The log reads move, down, up, move, down, up, down, up, so
  // index 1 is the first press and 4 the second.
  ASSERT_EQ(posted.size(), 8u);
  EXPECT_EQ(posted[1].type, 1u);
  EXPECT_EQ(posted[2].type, 2u);
  // MouseButton takes no position; the press lands where the last move left the cursor.
  EXPECT_EQ(posted[4].position, (cgPoint{103, 97}));
  for (const auto& e : posted) {
    EXPECT_EQ(e.tap, 0u);
    EXPECT_TRUE(e.released);
    // Button events get flags just when a modifier or Caps Lock is on, and moves get none.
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
  // Both limits are inclusive: 500 ms and 4 points still count as a double click, 501 ms and 5
  // points do not. Another button starts at 1 even at the same place and in time.
  for (const row& r : std::vector<row>{
           {"same", 0, 0, 500, 2},
           {"other button", 2, 0, 100, 1},
           {"middle", 1, 0, 100, 1},
           {"5 points away", 0, 5, 100, 1},
           {"4 points away", 0, 4, 100, 2},
           {"501 ms", 0, 0, 501, 1},
       }) {
    // A new desktop starts with no earlier click, so the rows do not count on from one another.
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
    // The log still holds the events of earlier rows, hence the last entry and not a fixed index.
    EXPECT_EQ(states.back(), r.want) << r.name;
    ASSERT_TRUE(d->MouseButton(r.second, false));
    // The release carries the count of the press before it, here again the wanted value.
    EXPECT_EQ(clickStates().back(), r.want) << r.name;
  }
}

TEST_F(InputTest, ButtonTypesAndDrags) {
  struct row {
    std::vector<int> held;
    uint32_t moveType;
    uint32_t moveButton;
  };
  // With several buttons held one decides the drag: left before right, right before middle. So {0,
  // 2} drags as left (6) and {1, 2} as right (7).
  for (const row& r : std::vector<row>{
           {{}, 5, 0},
           {{0}, 6, 0},
           {{0, 2}, 6, 0},
           {{2}, 7, 1},
           {{1}, 27, 2},
           {{1, 2}, 7, 1},
       }) {
    // A new desktop holds no buttons, whatever the row before did.
    d = std::make_shared<desktop>(world.fw(), DesktopOptions{}, clock);
    for (int b : r.held) ASSERT_TRUE(d->MouseButton(b, true));
    // Monitors count from 0, so this is the second display: 1440 + 10 and 100 + 20 give (1450,
    // 120).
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
  // The indices differ: middle is 1 here but 2 for CoreGraphics, and right is 2 here but 1 there.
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
  // A modifier is sent as a change of flags (12) and not as a key down (10).
  EXPECT_EQ(shiftDown.type, 12u);
  // The press already carries its own flag, because the key is marked as held before the flags are
  // worked out.
  EXPECT_EQ(shiftDown.flags, 0x20000u);
  ASSERT_TRUE(d->MouseButton(0, true));
  ASSERT_TRUE(d->MouseButton(0, false));
  auto posted = world.Posted();
  // The last two events are the press and the release of the click.
  for (size_t i : {posted.size() - 2, posted.size() - 1}) {
    EXPECT_TRUE(posted[i].flagsSet);
    EXPECT_EQ(posted[i].flags, 0x20000u);
  }
  ASSERT_TRUE(d->Key(0x2A, false, false));
  auto up = world.Posted().back();
  EXPECT_EQ(up.type, 12u);
  EXPECT_FALSE(up.down);
  EXPECT_TRUE(up.flagsSet);
  // For the same reason the release no longer carries the flag: Shift is marked as up before its
  // event is made.
  EXPECT_EQ(up.flags & 0x20000u, 0u);
  // A plain key carries the flags of the modifiers held, also none.
  ASSERT_TRUE(d->Key(0x1D, false, true));   // ControlLeft
  ASSERT_TRUE(d->Key(0x38, true, true));    // AltRight
  ASSERT_TRUE(d->Key(0x1E, false, true));   // KeyA
  auto a = world.Posted().back();
  EXPECT_EQ(a.key, 0x00);
  EXPECT_EQ(a.type, 10u);
  // An ordinary key keeps the type it was created with; the type is replaced for modifiers alone.
  EXPECT_FALSE(a.typeSet);
  // Control and Option combine to 0xC0000.
  EXPECT_EQ(a.flags, 0x40000u | 0x80000u);
  ASSERT_TRUE(d->Key(0x1D, false, false));
  ASSERT_TRUE(d->Key(0x38, true, false));
  ASSERT_TRUE(d->Key(0x1E, false, false));
  // Unlike button events, key events have their flags set even when they are 0.
  EXPECT_TRUE(world.Posted().back().flagsSet);
  EXPECT_EQ(world.Posted().back().flags, 0u);
}

TEST_F(InputTest, CapsLockTogglesOnPressOnly) {
  ASSERT_TRUE(d->Key(0x3A, false, true));
  ASSERT_TRUE(d->Key(0x3A, false, false));
  ASSERT_TRUE(d->Key(0x3A, false, true));
  ASSERT_TRUE(d->Key(0x3A, false, false));
  auto posted = world.Posted();
  // Four calls give two events, one for each press.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, 12u);
  EXPECT_EQ(posted[0].key, 0x39);
  EXPECT_EQ(posted[0].flags, 0x10000u);
  EXPECT_EQ(posted[1].type, 12u);
  // The second press switches the lock off again, so its event lacks the flag.
  EXPECT_EQ(posted[1].flags & 0x10000u, 0u);
  EXPECT_EQ(world.Events().size(), 2u);  // the releases make no event
}

TEST_F(InputTest, WheelScrollsPixels) {
  struct row {
    int dx, dy;
    int32_t v, h;
  };
  // Distances are multiplied by 40 and divided by 120, cut towards zero: -200 gives -8000 / 120 =
  // -66, and 2 gives 80 / 120 = 0, which is still posted. The horizontal sign is turned round, so
  // -360 gives 120.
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
  // A modifier held during the scroll goes along as a flag, as with clicks.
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
  // Arguments that cannot be valid are turned down before the system is asked, so a bad call shows
  // the user no permission request.
  EXPECT_EQ(world.AXChecks(), 0);
  EXPECT_EQ(world.AXPrompts(), 0);
  EXPECT_TRUE(world.Events().empty());
}

TEST_F(InputTest, WithoutAccessibilityNothingChanges) {
  world.SetAccessibility(false);
  // A braced list is evaluated from left to right, so all five calls have been made, in this
  // order, before the first result is looked at.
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
  // A plain move and not a drag (6): the refused press of the left button was not recorded.
  EXPECT_EQ(world.Posted().back().type, 5u);
  EXPECT_EQ(world.Posted().back().position, (cgPoint{10, 10}));
  ASSERT_TRUE(d->Key(0x1E, false, true));
  // The refused Shift would have left 0x20000 here and the refused Caps Lock 0x10000.
  EXPECT_EQ(world.Posted().back().flags, 0u);
  // The permission is checked before the monitor.
  world.SetAccessibility(false);
  // There is no monitor 5, so both errors would fit; the one that comes back tells which check
  // runs first.
  EXPECT_EQ(d->MouseMove(5, 0, 0).error().Message(), kInputDenied);
  world.SetAccessibility(true);
  EXPECT_EQ(d->MouseMove(5, 0, 0).error().Message(), "Bildschirm 5 nicht vorhanden");
}

// Text goes as key events that carry its characters, whatever the layout:
// a press and a release per character, no modifier flags (Shift held by the
// technician stays held for the keys that follow), line breaks and tabs as
// Return and Tab, control characters not at all.
TEST_F(InputTest, TextTypesItsCharactersAsUnicodeEvents) {
  // Held throughout, to show that typed text goes out without its flag and that the key is still
  // held afterwards.
  ASSERT_TRUE(d->Key(0x2A, false, true));  // ShiftLeft
  struct typed {
    // Key 0 with text for a character; Return (0x24) or Tab (0x30) with empty text for a line
    // break or a tab.
    uint16_t key;
    std::u16string unicode;
  };
  struct Case {
    std::u32string text;
    std::vector<typed> want;
    // The characters that TypeText hands back as not typed, in their order in the text.
    std::u32string missed;
  };
  // A carriage return followed by a line feed makes one Return, while either alone makes one of
  // its own. The emoji U+1F600 lies beyond 16 bits and goes as the pair D83D DE00 in a single
  // press and release.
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
    // A press and a release for each wanted entry; characters that were missed add no events.
    ASSERT_EQ(posted.size() - before, c.want.size() * 2);
    for (size_t i = 0; i < c.want.size(); ++i) {
      for (size_t k = 0; k < 2; ++k) {
        // Entry i takes the two places from 2 * i on, the press first (k = 0) and the release
        // after it.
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
  // The flag of the Shift pressed at the start is back on the next ordinary key.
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
  // Moves, buttons and the wheel report success even when no event could be made; Key alone
  // returns an error for it.
  EXPECT_TRUE(d->MouseMove(0, 1, 1));
  EXPECT_TRUE(d->MouseButton(0, true));
  EXPECT_TRUE(d->MouseWheel(0, 120));
  auto k = d->Key(0x2A, false, true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "Tastenereignis konnte nicht erstellt werden");
  world.SetEventsFail(false);
  // The modifier and the button were taken as held nonetheless.
  ASSERT_TRUE(d->MouseMove(0, 2, 2));
  // A left drag (6), because the button is marked as held before its event is created.
  EXPECT_EQ(world.Posted().back().type, 6u);
  ASSERT_TRUE(d->Key(0x1E, false, true));
  // Shift was likewise recorded before its event failed, so it marks the keys that follow.
  EXPECT_EQ(world.Posted().back().flags, 0x20000u);
}

}  // namespace
}  // namespace quillowmar::platform::mac
