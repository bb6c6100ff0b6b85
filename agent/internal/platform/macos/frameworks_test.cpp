/*
 * Checks how the macOS binding loads its libraries, calls Objective-C through them and gets work
 * onto the main thread. The loading tests put a fake library in place of the system's, and one
 * test puts plain functions in place of objc_msgSend. The rest drive the binding against a
 * simulated world, then read back its log of calls, its reference counts and its faults. Tests
 * that need an application loop run it on a second thread, which must become the main thread
 * first; the test waits until the loop runs before it queues work, and joins the thread before it
 * reads what that work wrote.
 */
#include "agent/internal/platform/macos/frameworks.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "agent/internal/platform/macos/sim_world.hpp"

namespace quillowmar::platform::mac {
namespace {

// Passes just on a host where the system frameworks cannot be opened; where loading succeeds, the
// first assertion fails.
TEST(LoadFrameworks, FailsWithoutTheSystemFrameworks) {
  auto fw = loadFrameworks();
  ASSERT_FALSE(fw);
  const std::string prefix = "macOS-Frameworks konnten nicht geladen werden: ";
  EXPECT_EQ(fw.error().Message().substr(0, prefix.size()), prefix);
  // CoreGraphics is the first framework opened, so it is the one named when none can be.
  EXPECT_NE(fw.error().Message().find("CoreGraphics"), std::string::npos) << fw.error().Message();
  // The result is kept: the second call gives the same error.
  auto again = loadFrameworks();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), fw.error().Message());
}

// Its address stands for every symbol found. The tests compare the bound pointers with null and do
// not call through them, so the signature need not match.
void dummy() {}

// A library that has every framework and every symbol except those named.
struct fakeLibrary {
  std::set<std::string> missingSyms;
  std::string missingPath;
  std::vector<std::pair<std::string, int>> opened;
  // The functions capture this, so the fake has to outlive the Library made from it.
  Library lib() {
    Library l;
    l.open = [this](const std::string& path, int mode) -> base::Result<void*> {
      // Recorded before the failure is decided, so a path that fails to open is listed too.
      opened.emplace_back(path, mode);
      if (path == missingPath) return base::Fail(base::Error(path + ": image not found"));
      // The handle is the number of opens so far, 1 for the first. It is therefore not null and
      // differs from library to library.
      return reinterpret_cast<void*>(opened.size());
    };
    // The handle is ignored: a symbol is found whichever library it is looked up in, so these
    // tests do not show which framework a function is taken from.
    l.sym = [this](void*, const std::string& name) -> void* {
      if (missingSyms.count(name)) return nullptr;
      return reinterpret_cast<void*>(&dummy);
    };
    return l;
  }
};

TEST(BindFunctions, OpensTheFourFrameworksInOrderAndBindsEverything) {
  fakeLibrary fake;
  Frameworks fw;
  ASSERT_TRUE(bindFunctions(fw, fake.lib()));
  ASSERT_EQ(fake.opened.size(), 4u);
  const char* names[] = {"CoreGraphics", "CoreFoundation", "ApplicationServices", "AppKit"};
  for (size_t i = 0; i < 4; i++) {
    // Spelled out for the last name: /System/Library/Frameworks/AppKit.framework/AppKit.
    EXPECT_EQ(fake.opened[i].first,
              std::string("/System/Library/Frameworks/") + names[i] + ".framework/" + names[i]);
    EXPECT_EQ(fake.opened[i].second, frameworkOpenMode());
  }
  EXPECT_NE(fw.CGDisplayCreateImage, nullptr);
  EXPECT_NE(fw.CGEventPost, nullptr);
  EXPECT_NE(fw.AXIsProcessTrustedWithOptions, nullptr);
  EXPECT_NE(fw.objc_msgSend, nullptr);
  EXPECT_NE(fw.class_addMethod, nullptr);
  // The two optional functions are bound as well when the library has them.
  EXPECT_NE(fw.CGPreflightScreenCaptureAccess, nullptr);
  EXPECT_NE(fw.CGRequestScreenCaptureAccess, nullptr);
}

// Just one of the pair is missing, yet both must end up null: the fake would hand out
// CGRequestScreenCaptureAccess, but it is of no use without its partner.
TEST(BindFunctions, ScreenCaptureQueriesAreOptional) {
  fakeLibrary fake;
  fake.missingSyms = {"CGPreflightScreenCaptureAccess"};
  Frameworks fw;
  ASSERT_TRUE(bindFunctions(fw, fake.lib()));
  EXPECT_EQ(fw.CGPreflightScreenCaptureAccess, nullptr);
  EXPECT_EQ(fw.CGRequestScreenCaptureAccess, nullptr);
}

TEST(BindFunctions, MissingLibraryOrFunctionFails) {
  struct row {
    std::string missingPath;
    std::set<std::string> missingSyms;
    std::string want;
  };
  // AppKit is the last of the four, so this row fails after the other three have opened.
  const std::string appkit = "/System/Library/Frameworks/AppKit.framework/AppKit";
  for (const row& r : std::vector<row>{
           {appkit, {}, "macOS-Frameworks konnten nicht geladen werden: " + appkit + ": image not found"},
           {"", {"CGEventPost"}, "macOS-Frameworks konnten nicht geladen werden: symbol CGEventPost not found"},
           {"", {"objc_msgSend"}, "macOS-Frameworks konnten nicht geladen werden: symbol objc_msgSend not found"},
       }) {
    // A fresh fake and fresh Frameworks for each row, so that no pointer bound for an earlier row
    // is still set.
    fakeLibrary fake;
    fake.missingPath = r.missingPath;
    fake.missingSyms = r.missingSyms;
    Frameworks fw;
    auto st = bindFunctions(fw, fake.lib());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.want);
  }
}

// Without a simulated runtime send() calls objc_msgSend cast to the
// selector's signature; these stand-ins have exactly that signature and
// record what arrives.
struct received {
  id self;
  SEL op;
  cgRect rect;
  uint64_t style, backing;
  objcBool defer;
  cgPoint location;
  double timestamp;
  int16_t subtype;
  int64_t data2;
};
// A global, because objc_msgSend is replaced by plain function pointers, which cannot capture
// anything. panelInit and otherEvent overwrite it whole, so it holds the last call of either.
received got;

// Returns a marker that is compared but not dereferenced, which shows that the result comes back
// through the cast as an id.
id panelInit(id self, SEL op, cgRect r, NSUInteger style, NSUInteger backing, objcBool defer) {
  got = {self, op, r, style, backing, defer, {}, 0, 0, 0};
  return reinterpret_cast<id>(0x4242);
}
// The unnamed parameters have to stay: the type and position of each decide where the later
// arguments are passed, so leaving one out would shift what arrives.
id otherEvent(id self, SEL op, NSUInteger, cgPoint loc, NSUInteger, double ts, NSInteger, id, int16_t sub, NSInteger,
              NSInteger d2) {
  got = {self, op, {}, 0, 0, 0, loc, ts, sub, d2};
  return nullptr;
}
// Returns a small integer type instead of a pointer, to check that the cast follows the selector's
// result type too.
objcBool yes(id, SEL, id, id) { return 1; }

// Uses no simulated world: the Frameworks is filled by hand with just the one selector and
// function pointer that the calls need.
TEST(Binding, SendCastsObjcMsgSendToTheSelectorsSignature) {
  Frameworks fw;
  fw.sel.initWithContentRect_styleMask_backing_defer.sel = reinterpret_cast<SEL>(0x11);
  fw.objc_msgSend = reinterpret_cast<void*>(&panelInit);
  id self = reinterpret_cast<id>(0x99);
  // The 145 and 2 are int here while panelInit takes NSUInteger, so send() must convert each
  // argument to the selector's own type before the call.
  id r = fw.send(self, fw.sel.initWithContentRect_styleMask_backing_defer, cgRect{{1.5, 2}, {440, 170}}, 145, 2,
                 objcBool{0});
  EXPECT_EQ(r, reinterpret_cast<id>(0x4242));
  EXPECT_EQ(got.self, self);
  EXPECT_EQ(got.op, reinterpret_cast<SEL>(0x11));
  EXPECT_EQ(got.rect, (cgRect{{1.5, 2}, {440, 170}}));
  EXPECT_EQ(got.style, 145u);
  EXPECT_EQ(got.backing, 2u);
  EXPECT_EQ(got.defer, 0);

  fw.objc_msgSend = reinterpret_cast<void*>(&otherEvent);
  // The values show damage in passing: -2 needs the sign of a 16-bit argument kept, 1 << 40 is
  // lost if cut to 32 bits, and 7.25 is exact in binary, so comparing with == is sound.
  fw.send(self, fw.sel.otherEventWithType_location_modifierFlags_timestamp_windowNumber_context_subtype_data1_data2,
          15, cgPoint{3, 4}, 0, 7.25, 0, nullptr, -2, 0, int64_t{1} << 40);
  EXPECT_EQ(got.location, (cgPoint{3, 4}));
  EXPECT_EQ(got.timestamp, 7.25);
  EXPECT_EQ(got.subtype, -2);
  EXPECT_EQ(got.data2, int64_t{1} << 40);

  fw.objc_msgSend = reinterpret_cast<void*>(&yes);
  EXPECT_EQ(fw.send(self, fw.sel.setString_forType, nullptr, nullptr), 1);
}

TEST(Binding, StringsRoundTripAndNilIsEmpty) {
  sim::World w;
  const Frameworks& fw = w.fw();
  // nsString makes autoreleased strings, and the simulated world reports one made on a thread
  // without a pool as a fault.
  autoreleasePool pool(fw);
  // Not UTF-8: nil, as on a Mac.
  EXPECT_EQ(nsString(fw, "a\xff"), nullptr);
  EXPECT_EQ(nsString(fw, "\xed\xa0\x80"), nullptr);  // a surrogate's encoding
  // Holds characters of two and three bytes, so the trip there and back would show a loss or a cut
  // in the UTF-8.
  id s = nsString(fw, "Grüße „x“");
  EXPECT_EQ(w.ClassOf(s), "NSString");
  EXPECT_EQ(goString(fw, s), "Grüße „x“");
  EXPECT_EQ(goString(fw, nullptr), "");
}

TEST(Binding, AutoreleasePoolIsReleasedHoweverTheBodyEnds) {
  sim::World w;
  const Frameworks& fw = w.fw();
  // The first way out: the body returns an error, which must come back to the caller.
  base::Status st = withAutoreleasePool(fw, [&]() -> base::Status {
    (void)nsString(fw, "inside");
    return base::Fail(base::Error("failed"));
  });
  EXPECT_FALSE(st);
  // The second way out: the exception has to pass through the helper and still release the pool on
  // its way.
  EXPECT_THROW(withAutoreleasePool(fw, [&]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  auto pools = w.Instances("NSAutoreleasePool");
  // One pool for each of the two calls, and no references left on either.
  ASSERT_EQ(pools.size(), 2u);
  for (id p : pools) EXPECT_EQ(w.Refs(p), 0);
  // Without this flag the loop would also pass if no string had been made at all.
  bool insideSeen = false;
  for (const auto& c : w.Calls()) {
    if (c.what == "NSString stringWithUTF8String:") {
      EXPECT_TRUE(c.inPool);
      insideSeen = true;
    }
  }
  EXPECT_TRUE(insideSeen);
  // Without a pool an autoreleased object leaks: a fault.
  w.CollectFaults();
  (void)nsString(fw, "outside");
  EXPECT_FALSE(w.Calls().back().inPool);
  EXPECT_EQ(w.TakeFaults(), std::vector<std::string>{"stringWithUTF8String: made an autoreleased NSString on a thread "
                                                      "without an autorelease pool (it leaks)"});
}

TEST(Controller, RegistersOnceAndRunsQueuedWorkInOrderOnTheRunLoop) {
  sim::World w;
  const Frameworks& fw = w.fw();
  auto c1 = uiController(fw);
  ASSERT_TRUE(c1) << c1.error().Message();
  auto c2 = uiController(fw);
  ASSERT_TRUE(c2);
  // The second request gets the object made by the first; registering the class again is not
  // needed.
  EXPECT_EQ(*c1, *c2);
  EXPECT_EQ(w.ClassOf(*c1), "QuillowmarUIController");
  int registrations = 0;
  for (const auto& c : w.Calls()) registrations += c.what == "objc_allocateClassPair QuillowmarUIController";
  EXPECT_EQ(registrations, 1);

  // The main thread runs NSApplication run; work queued from another task
  // runs there in order; stop: and a posted event end the loop.
  cocoaThreads(fw);  // other threads use Cocoa
  // Written on the main thread and read here after join(), which orders the two, so no lock is
  // needed. The same goes for ranOn and mainThread.
  std::vector<int> ran;
  std::thread::id mainThread;
  std::thread main([&] {
    // Comes before the first Cocoa call on this thread, so that the world takes it for the main
    // thread from the start.
    w.BecomeMainThread();
    mainThread = std::this_thread::get_id();
    id app = fw.send(fw.cls.NSApplication, fw.sel.sharedApplication);
    fw.send(app, fw.sel.setActivationPolicy, 1);
    fw.send(app, fw.sel.run);
  });
  ASSERT_TRUE(w.WaitRunning(true));
  std::vector<std::thread::id> ranOn;
  for (int i = 0; i < 3; i++) {
    // i is captured by value because the work may run after the loop has moved on; the rest is
    // captured by reference and outlives the join.
    ASSERT_TRUE(onMain(fw, [&, i] {
      ran.push_back(i);
      ranOn.push_back(std::this_thread::get_id());
    }));
  }
  // Queued last, so the three numbered pieces run before the loop is told to stop.
  ASSERT_TRUE(onMain(fw, [&] {
    id app = fw.send(fw.cls.NSApplication, fw.sel.sharedApplication);
    fw.send(app, fw.sel.stop, nullptr);
    id ev = fw.send(fw.cls.NSEvent,
                    fw.sel.otherEventWithType_location_modifierFlags_timestamp_windowNumber_context_subtype_data1_data2,
                    15, cgPoint{0, 0}, 0, 0.0, 0, nullptr, 0, 0, 0);
    fw.send(app, fw.sel.postEvent_atStart, ev, objcBool{1});
  }));
  main.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  for (auto t : ranOn) EXPECT_EQ(t, mainThread);
  ASSERT_EQ(w.PostedEvents().size(), 1u);
  // The log keeps the 15 passed above as the event's type.
  EXPECT_EQ(std::get<uint64_t>(*w.Prop(w.PostedEvents()[0], "type")), 15u);
  EXPECT_EQ(std::get<int64_t>(*w.Prop(w.Application(), "activationPolicy")), 1);
  EXPECT_TRUE(w.Unknown().empty());
}

TEST(Controller, StopAloneDoesNotEndTheLoopUntilAnEventArrives) {
  sim::World w;
  const Frameworks& fw = w.fw();
  cocoaThreads(fw);  // other threads use Cocoa
  // Fetched before the thread starts, since both the loop and the queued work use it.
  id app = fw.send(fw.cls.NSApplication, fw.sel.sharedApplication);
  std::thread main([&] {
    w.BecomeMainThread();
    fw.send(app, fw.sel.run);
  });
  ASSERT_TRUE(w.WaitRunning(true));
  std::promise<void> stopped;
  ASSERT_TRUE(onMain(fw, [&] { fw.send(app, fw.sel.stop, nullptr); }));
  // Queued behind stop:, so the promise can be kept just if the loop goes on after it.
  ASSERT_TRUE(onMain(fw, [&] { stopped.set_value(); }));
  stopped.get_future().wait();
  EXPECT_TRUE(w.Running());
  // The event is made on this thread and not in queued work, so this thread needs a pool of its
  // own.
  autoreleasePool pool(fw);
  id ev = fw.send(fw.cls.NSEvent,
                  fw.sel.otherEventWithType_location_modifierFlags_timestamp_windowNumber_context_subtype_data1_data2,
                  15, cgPoint{0, 0}, 0, 0.0, 0, nullptr, 0, 0, 0);
  // With the event posted, the earlier stop: takes effect and the thread can be joined.
  fw.send(app, fw.sel.postEvent_atStart, ev, objcBool{1});
  main.join();
  EXPECT_FALSE(w.Running());
}

TEST(Controller, RegistrationErrorIsKeptForEveryLaterUse) {
  sim::World w;
  w.FailClassRegistration(true);
  auto c = uiController(w.fw());
  ASSERT_FALSE(c);
  // Registration would succeed from here on, so the same error can come just from the kept result.
  w.FailClassRegistration(false);
  auto again = uiController(w.fw());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), c.error().Message());
  bool ran = false;
  // onMain needs the controller, so it fails too and queues nothing: there is no pending work to
  // run.
  EXPECT_FALSE(onMain(w.fw(), [&] { ran = true; }));
  EXPECT_EQ(w.RunPending(), 0u);
  EXPECT_FALSE(ran);
}

// What onMain runs has an autorelease pool of its own, also where the main
// thread has none.
TEST(Controller, QueuedWorkRunsInAPoolOfItsOwn) {
  sim::World w;
  const Frameworks& fw = w.fw();
  ASSERT_TRUE(onMain(fw, [&] { (void)nsString(fw, "queued"); }));
  // Runs the queued work without an application loop and returns how many pieces ran.
  EXPECT_EQ(w.RunPending(), 1u);
  int seen = 0;
  for (const auto& c : w.Calls()) {
    if (c.what != "NSString stringWithUTF8String:") continue;
    EXPECT_TRUE(c.inPool);
    seen++;
  }
  EXPECT_EQ(seen, 1);
  for (id pool : w.Instances("NSAutoreleasePool")) EXPECT_EQ(w.Refs(pool), 0);
  w.CollectFaults();
  (void)nsString(fw, "after");
  // The same call after the work has ended is outside any pool, so the work's pool did not outlast
  // it.
  EXPECT_FALSE(w.Calls().back().inPool);
  EXPECT_EQ(w.TakeFaults().size(), 1u);
}

// One NSThread, once per binding, that sends NSObject self and ends.
TEST(Binding, OneNoOpThreadPutsCocoaInItsMultithreadedMode) {
  sim::World w;
  cocoaThreads(w.fw());
  cocoaThreads(w.fw());
  EXPECT_EQ(w.DetachedThreads(), 1);
  std::vector<sim::Call> detach, self;
  for (const auto& c : w.Calls()) {
    if (c.what == "NSThread detachNewThreadSelector:toTarget:withObject:") detach.push_back(c);
    if (c.what == "NSObject self") self.push_back(c);
  }
  ASSERT_EQ(detach.size(), 1u);
  ASSERT_EQ(self.size(), 1u);
  // The message must be sent on the new thread, not on the one that detached it.
  EXPECT_NE(self[0].thread, detach[0].thread);
  EXPECT_TRUE(w.Unknown().empty());
}

struct recordingUI : ActiveUI {
  std::atomic<int> calls{0};
  void disconnectAll() override { calls++; }
};

TEST(Controller, PanelButtonReachesTheActiveInterface) {
  sim::World w;
  const Frameworks& fw = w.fw();
  auto ctl = uiController(fw);
  ASSERT_TRUE(ctl);
  autoreleasePool pool(fw);
  // The controller is the button's target and disconnectAll its action, so a click travels from
  // the button through the controller to the active interface.
  id button = fw.send(fw.cls.NSButton, fw.sel.buttonWithTitle_target_action, nsString(fw, "Trennen"), *ctl,
                      fw.sel.disconnectAll.sel);
  w.Click(button);  // no interface yet: nothing happens
  auto ui = std::make_shared<recordingUI>();
  setActiveUI(fw, ui);
  w.Click(button);
  EXPECT_EQ(ui->calls.load(), 1);
  setActiveUI(fw, nullptr);
  // With the interface taken away the click reaches nobody and the count stays at 1.
  w.Click(button);
  EXPECT_EQ(ui->calls.load(), 1);
  EXPECT_TRUE(w.Unknown().empty());
}

TEST(Binding, PanelsAndControlsKeepWhatTheyAreTold) {
  sim::World w;
  const Frameworks& fw = w.fw();
  // Optional, so that the pool can be ended halfway through the test to see which reference goes
  // with it.
  std::optional<autoreleasePool> pool(fw);
  id panel = fw.send(fw.send(fw.cls.NSPanel, fw.sel.alloc), fw.sel.initWithContentRect_styleMask_backing_defer,
                     cgRect{{0, 0}, {440, 170}}, 145, 2, objcBool{0});
  ASSERT_NE(panel, nullptr);
  fw.send(panel, fw.sel.setLevel, 25);
  fw.send(panel, fw.sel.setCollectionBehavior, 257);
  fw.send(panel, fw.sel.setTitle, nsString(fw, "Titel"));
  // The label comes autoreleased; the extra retain is what keeps our own reference once the pool
  // is gone.
  id label = fw.send(fw.send(fw.cls.NSTextField, fw.sel.labelWithString, nsString(fw, "")), fw.sel.retain);
  fw.send(label, fw.sel.setFrame, cgRect{{20, 62}, {400, 86}});
  fw.send(fw.send(panel, fw.sel.contentView), fw.sel.addSubview, label);
  fw.send(panel, fw.sel.center);
  fw.send(panel, fw.sel.orderFrontRegardless);
  EXPECT_EQ(std::get<cgRect>(*w.Prop(panel, "contentRect")), (cgRect{{0, 0}, {440, 170}}));
  // std::get throws when the property holds another type, so these lines also check whether a
  // value arrived signed or unsigned.
  EXPECT_EQ(std::get<uint64_t>(*w.Prop(panel, "styleMask")), 145u);
  EXPECT_EQ(std::get<int64_t>(*w.Prop(panel, "Level")), 25);
  EXPECT_EQ(std::get<uint64_t>(*w.Prop(panel, "CollectionBehavior")), 257u);
  EXPECT_EQ(w.StringOf(std::get<id>(*w.Prop(panel, "Title"))), "Titel");
  EXPECT_EQ(w.PropString(panel, "Title"), "Titel");
  fw.send(label, fw.sel.setStringValue, nsString(fw, "Fernwartung aktiv"));
  EXPECT_EQ(w.PropString(label, "StringValue"), "Fernwartung aktiv");
  EXPECT_EQ(std::get<cgRect>(*w.Prop(label, "Frame")), (cgRect{{20, 62}, {400, 86}}));
  EXPECT_EQ(w.Items(fw.send(panel, fw.sel.contentView)), std::vector<id>{label});
  EXPECT_EQ(std::get<objcBool>(*w.Prop(panel, "visible")), 1);
  fw.send(panel, fw.sel.orderOut, nullptr);
  EXPECT_EQ(std::get<objcBool>(*w.Prop(panel, "visible")), 0);
  EXPECT_EQ(w.Refs(label), 3);  // its pool's, ours and its view's
  // Takes the pool's reference away, 3 to 2; ours and the view's remain.
  pool.reset();
  EXPECT_EQ(w.Refs(label), 2);
  pool.emplace(fw);
  EXPECT_TRUE(w.Unknown().empty());

  w.FailPanels(true);
  EXPECT_EQ(fw.send(fw.send(fw.cls.NSPanel, fw.sel.alloc), fw.sel.initWithContentRect_styleMask_backing_defer,
                    cgRect{{0, 0}, {440, 170}}, 145, 2, objcBool{0}),
            nullptr);
}

}  // namespace
}  // namespace quillowmar::platform::mac
