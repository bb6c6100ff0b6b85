// The simulated world is strict where a Mac would crash, raise or leak: each
// mistake below, made on purpose, is a fault.
#include "agent/internal/platform/macos/sim_world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace quillowmar::platform::mac::sim {
namespace {

struct faultCase {
  const char* name;
  std::function<void(World&, const Frameworks&)> mistake;
  const char* fault;  // part of the fault's text
};

bool has(const std::vector<std::string>& faults, const std::string& part) {
  for (const auto& f : faults)
    if (f.find(part) != std::string::npos) return true;
  return false;
}

cfRef keyEvent(const Frameworks& fw) { return fw.CGEventCreateKeyboardEvent(nullptr, 0, true); }

TEST(SimWorld, EachMistakeIsAFault) {
  const std::vector<faultCase> cases = {
      {"CGImageRelease twice",
       [](World& w, const Frameworks& fw) {
         w.SetDisplays({{1, {{0, 0}, {4, 4}}, 1}}, 1);
         cfRef img = fw.CGDisplayCreateImage(1);
         fw.CGImageRelease(img);
         fw.CGImageRelease(img);
       },
       "CGImageRelease of an object released already"},
      {"CFRelease(NULL) of an event not made",
       [](World& w, const Frameworks& fw) {
         w.SetEventsFail(true);
         fw.CFRelease(keyEvent(fw));
       },
       "CFRelease(NULL)"},
      {"an event released twice",
       [](World&, const Frameworks& fw) {
         cfRef ev = keyEvent(fw);
         fw.CFRelease(ev);
         fw.CFRelease(ev);
       },
       "CFRelease of an event released already"},
      {"an event posted after its release",
       [](World&, const Frameworks& fw) {
         cfRef ev = keyEvent(fw);
         fw.CFRelease(ev);
         fw.CGEventPost(0, ev);
       },
       "CGEventPost of an event released already"},
      {"an autoreleased NSString released",
       [](World&, const Frameworks& fw) {
         autoreleasePool pool(fw);
         fw.send(nsString(fw, "x"), fw.sel.release);
       },
       "release of a deallocated NSString (autoreleased: its pool released it once more)"},
      {"an object released twice",
       [](World&, const Frameworks& fw) {
         id o = fw.send(fw.send(fw.cls.NSObject, fw.sel.alloc), fw.sel.init);
         fw.send(o, fw.sel.release);
         fw.send(o, fw.sel.release);
       },
       "release sent to a deallocated NSObject"},
      {"a message to a deallocated object",
       [](World&, const Frameworks& fw) {
         id s = fw.send(fw.send(fw.cls.NSString, fw.sel.alloc), fw.sel.init);
         fw.send(s, fw.sel.release);
         (void)goString(fw, s);
       },
       "UTF8String sent to a deallocated NSString"},
      {"an autoreleased object on a thread without a pool",
       [](World&, const Frameworks& fw) {
         std::thread t([&] { (void)nsString(fw, "x"); });
         t.join();
       },
       "without an autorelease pool"},
      {"Cocoa used on a second thread before an NSThread was detached",
       [](World&, const Frameworks& fw) {
         std::thread t([&] { autoreleasePool pool(fw); });
         t.join();
       },
       "NSAutoreleasePool alloc on a second thread before an NSThread was detached"},
      {"a panel made off the main thread",
       [](World&, const Frameworks& fw) {
         std::thread t([&] {
           id p = fw.send(fw.send(fw.cls.NSPanel, fw.sel.alloc), fw.sel.initWithContentRect_styleMask_backing_defer,
                          cgRect{{0, 0}, {10, 10}}, 0, 2, objcBool{0});
           fw.send(p, fw.sel.release);
         });
         t.join();
       },
       "NSPanel initWithContentRect:styleMask:backing:defer: off the main thread"},
      {"a label changed off the main thread",
       [](World&, const Frameworks& fw) {
         autoreleasePool pool(fw);
         id l = fw.send(fw.cls.NSTextField, fw.sel.labelWithString, nsString(fw, ""));
         std::thread t([&] {
           autoreleasePool inner(fw);
           fw.send(l, fw.sel.setStringValue, nsString(fw, "x"));
         });
         t.join();
       },
       "NSTextField setStringValue: off the main thread"},
      {"nil to fileURLWithPath:",
       [](World&, const Frameworks& fw) {
         autoreleasePool pool(fw);
         // The answer (nil) is not looked at: the world records the fault.
         (void)fw.send(fw.cls.NSURL, fw.sel.fileURLWithPath, nsString(fw, "\xff"));
       },
       "nil passed to NSURL fileURLWithPath:"},
      {"nil to addObject:",
       [](World&, const Frameworks& fw) {
         autoreleasePool pool(fw);
         fw.send(fw.send(fw.cls.NSMutableArray, fw.sel.array), fw.sel.addObject, id{nullptr});
       },
       "nil passed to NSMutableArray addObject:"},
      {"the pasteboard released",
       [](World&, const Frameworks& fw) {
         fw.send(fw.send(fw.cls.NSPasteboard, fw.sel.generalPasteboard), fw.sel.release);
       },
       "release of NSPasteboard, which the caller does not own"},
      {"an object leaked",
       [](World&, const Frameworks& fw) { (void)fw.send(fw.send(fw.cls.NSObject, fw.sel.alloc), fw.sel.init); },
       "1 NSObject leaked"},
      {"a pool never released",
       [](World&, const Frameworks& fw) {
         (void)fw.send(fw.send(fw.cls.NSAutoreleasePool, fw.sel.alloc), fw.sel.init);
         (void)nsString(fw, "x");
       },
       "1 NSString leaked"},
      {"a display image leaked",
       [](World& w, const Frameworks& fw) {
         w.SetDisplays({{1, {{0, 0}, {4, 4}}, 1}}, 1);
         (void)fw.CGDisplayCreateImage(1);
       },
       "1 CGImage leaked"},
      {"an event leaked",
       [](World&, const Frameworks& fw) {
         cfRef ev = keyEvent(fw);
         fw.CGEventPost(0, ev);
       },
       "1 CGEvent leaked"},
  };
  for (const faultCase& c : cases) {
    World w;
    w.CollectFaults();
    c.mistake(w, w.fw());
    auto faults = w.EndFaults();
    EXPECT_TRUE(has(faults, c.fault)) << c.name << ": " << ::testing::PrintToString(faults);
  }
}

// The same objects used as the frameworks want: no fault.
TEST(SimWorld, BalancedUseIsNoFault) {
  World w;
  w.CollectFaults();
  const Frameworks& fw = w.fw();
  w.SetDisplays({{1, {{0, 0}, {4, 4}}, 1}}, 1);
  {
    autoreleasePool pool(fw);
    id arr = fw.send(fw.cls.NSMutableArray, fw.sel.array);
    fw.send(arr, fw.sel.addObject, fw.send(fw.cls.NSURL, fw.sel.fileURLWithPath, nsString(fw, "/a")));
    id kept = fw.send(nsString(fw, "kept"), fw.sel.retain);
    id owned = fw.send(fw.send(fw.cls.NSObject, fw.sel.alloc), fw.sel.init);
    fw.send(owned, fw.sel.release);
    fw.send(kept, fw.sel.release);
    cfRef img = fw.CGDisplayCreateImage(1);
    fw.CGImageRelease(img);
    fw.CGImageRelease(nullptr);  // allowed
    cfRef ev = keyEvent(fw);
    fw.CGEventPost(0, ev);
    fw.CFRelease(ev);
  }
  // Once an NSThread was detached, other threads use Cocoa in pools of their own.
  cocoaThreads(fw);
  std::thread other([&] {
    autoreleasePool pool(fw);
    (void)nsString(fw, "other");
  });
  other.join();
  EXPECT_EQ(w.EndFaults(), std::vector<std::string>{});
  // Not UTF-8: nil, as on a Mac, and no fault by itself.
  autoreleasePool pool(fw);
  EXPECT_EQ(nsString(fw, "\xc3("), nullptr);
  EXPECT_EQ(w.TakeFaults(), std::vector<std::string>{});
}

// Bitmap contexts lay pixels out as their bitmap info says; what
// CoreGraphics refuses makes no context.
TEST(SimWorld, BitmapInfoDecidesTheBytes) {
  World w;
  const Frameworks& fw = w.fw();
  w.SetDisplays({{9, {{0, 0}, {1, 1}}, 1}}, 9);
  const auto px = PixelAt(9, 0, 0);  // R, G, B, A
  struct row {
    uint32_t info;
    std::optional<std::array<uint8_t, 4>> bytes;
  };
  for (const row& r : std::vector<row>{
           {1, std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}},            // premultiplied last: R G B A
           {0x2002, std::array<uint8_t, 4>{px[2], px[1], px[0], px[3]}},       // first, little: B G R A
           {2, std::array<uint8_t, 4>{px[3], px[0], px[1], px[2]}},            // first: A R G B
           {0x2001, std::array<uint8_t, 4>{px[3], px[2], px[1], px[0]}},       // last, little: A B G R
           {5, std::array<uint8_t, 4>{px[0], px[1], px[2], 0}},                // skip last: the fourth byte is not alpha
           {3, std::nullopt},                                                  // alpha not premultiplied
           {0, std::nullopt},                                                  // no alpha byte
       }) {
    std::array<uint8_t, 4> buf{0xAA, 0xAA, 0xAA, 0xAA};
    cfRef space = fw.CGColorSpaceCreateDeviceRGB();
    cfRef ctx = fw.CGBitmapContextCreate(buf.data(), 1, 1, 8, 4, space, r.info);
    EXPECT_EQ(ctx != nullptr, r.bytes.has_value()) << std::hex << r.info;
    if (ctx != nullptr) {
      cfRef img = fw.CGDisplayCreateImage(9);
      fw.CGContextDrawImage(ctx, cgRect{{0, 0}, {1, 1}}, img);
      fw.CGImageRelease(img);
      fw.CGContextRelease(ctx);
      EXPECT_EQ(buf, *r.bytes) << std::hex << r.info;
    }
    fw.CGColorSpaceRelease(space);
  }
}

}  // namespace
}  // namespace quillowmar::platform::mac::sim
