// The binding to the macOS frameworks: the C functions of CoreGraphics,
// CoreFoundation and ApplicationServices, the Objective-C classes and
// selectors the desktop and the interface use, and the one class this
// program registers (the interface's controller).
//
// Everything is reached through a Frameworks value. On a Mac loadFrameworks
// fills it from the system libraries; tests fill it with a simulated world
// (sim_world.hpp). Objective-C messages go through send(), which casts
// objc_msgSend to the exact signature of the selector (so arguments travel
// the way the platform's calling convention passes them), or hands the
// message to a simulated runtime when one is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/result.hpp"

namespace quillowmar::platform::mac {

// Objective-C values. Ids are opaque 64-bit handles, nullptr is nil; they are
// never dereferenced by this program.
struct objcObject;
struct objcSelector;
using id = objcObject*;
using SEL = objcSelector*;
using Class = id;
using IMP = void (*)();
using objcBool = signed char;  // the runtime's BOOL: YES 1, NO 0
using NSInteger = int64_t;
using NSUInteger = uint64_t;
// A CoreGraphics or CoreFoundation object (image, colour space, context,
// event); nullptr is a failed creation.
using cfRef = void*;

// 64-bit floats in the platform's own layout, passed by value.
struct cgPoint {
  double X = 0, Y = 0;
  bool operator==(const cgPoint&) const = default;
};
struct cgSize {
  double Width = 0, Height = 0;
  bool operator==(const cgSize&) const = default;
};
struct cgRect {
  cgPoint Origin;
  cgSize Size;
  bool operator==(const cgRect&) const = default;
};

// A message argument or result as a simulated runtime sees it.
using MsgValue = std::variant<std::monostate, id, SEL, int64_t, uint64_t, double, objcBool, int16_t, cgPoint,
                              cgRect, const char*>;

// MsgDispatch answers Objective-C messages in place of objc_msgSend.
class MsgDispatch {
 public:
  virtual ~MsgDispatch() = default;
  virtual MsgValue Send(id self, SEL op, std::span<const MsgValue> args) = 0;
};

// Msg is a selector together with the signature of its method (without the
// receiver and the selector), fixed once in Selectors below.
template <class Sig>
struct Msg;
template <class R, class... A>
struct Msg<R(A...)> {
  SEL sel = nullptr;
};

// The selectors, named after the selector with "_" for every inner colon.
struct Selectors {
  // Objects and values.
  Msg<id()> alloc;
  Msg<id()> init;
  Msg<void()> release;
  Msg<id()> retain;
  Msg<id()> self;
  Msg<id(const char*)> stringWithUTF8String;
  Msg<const char*()> UTF8String;
  Msg<id(objcBool)> numberWithBool;
  Msg<id(id, id)> dictionaryWithObject_forKey;
  Msg<id(id)> arrayWithObject;
  Msg<NSUInteger()> count;
  Msg<id(NSUInteger)> objectAtIndex;
  Msg<id()> array;
  Msg<void(id)> addObject;
  Msg<id(id)> fileURLWithPath;
  Msg<id()> path;
  Msg<void(SEL, id, objcBool)> performSelectorOnMainThread_withObject_waitUntilDone;
  Msg<void(SEL, id, id)> detachNewThreadSelector_toTarget_withObject;
  // The controller's own methods.
  Msg<void(id)> runQueued;
  Msg<void(id)> disconnectAll;
  // NSPasteboard.
  Msg<id()> generalPasteboard;
  Msg<NSInteger()> changeCount;
  Msg<id(id)> stringForType;
  Msg<NSInteger()> clearContents;
  Msg<objcBool(id, id)> setString_forType;
  Msg<id(id, id)> readObjectsForClasses_options;
  Msg<objcBool(id)> writeObjects;
  // NSApplication, NSEvent.
  Msg<id()> sharedApplication;
  Msg<objcBool(NSInteger)> setActivationPolicy;
  Msg<void()> run;
  Msg<void(id)> stop;
  Msg<id(NSUInteger, cgPoint, NSUInteger, double, NSInteger, id, int16_t, NSInteger, NSInteger)>
      otherEventWithType_location_modifierFlags_timestamp_windowNumber_context_subtype_data1_data2;
  Msg<void(id, objcBool)> postEvent_atStart;
  // NSPanel, NSTextField, NSButton and their views.
  Msg<id(cgRect, NSUInteger, NSUInteger, objcBool)> initWithContentRect_styleMask_backing_defer;
  Msg<void(objcBool)> setReleasedWhenClosed;
  Msg<void(objcBool)> setFloatingPanel;
  Msg<void(objcBool)> setHidesOnDeactivate;
  Msg<void(NSInteger)> setLevel;
  Msg<void(NSUInteger)> setCollectionBehavior;
  Msg<void(id)> setTitle;
  Msg<id(id)> labelWithString;
  Msg<id(id, id, SEL)> buttonWithTitle_target_action;
  Msg<void(cgRect)> setFrame;
  Msg<id()> contentView;
  Msg<void(id)> addSubview;
  Msg<void()> center;
  Msg<void(id)> orderOut;
  Msg<void()> orderFrontRegardless;
  Msg<void(id)> setStringValue;
};

// The classes.
struct Classes {
  Class NSObject = nullptr;
  Class NSAutoreleasePool = nullptr;
  Class NSString = nullptr;
  Class NSNumber = nullptr;
  Class NSDictionary = nullptr;
  Class NSArray = nullptr;
  Class NSMutableArray = nullptr;
  Class NSURL = nullptr;
  Class NSPasteboard = nullptr;
  Class NSApplication = nullptr;
  Class NSEvent = nullptr;
  Class NSPanel = nullptr;
  Class NSTextField = nullptr;
  Class NSButton = nullptr;
  Class NSThread = nullptr;
};

// What an interface registers to be reached by the controller's
// disconnectAll: method (the banner's button).
class ActiveUI {
 public:
  virtual ~ActiveUI() = default;
  virtual void disconnectAll() = 0;
};

struct controllerState;

struct Frameworks {
  // CoreGraphics: displays and capture.
  int32_t (*CGGetActiveDisplayList)(uint32_t maxDisplays, uint32_t* displays, uint32_t* count) = nullptr;
  uint32_t (*CGMainDisplayID)() = nullptr;
  cgRect (*CGDisplayBounds)(uint32_t display) = nullptr;
  cfRef (*CGDisplayCreateImage)(uint32_t display) = nullptr;
  void (*CGImageRelease)(cfRef image) = nullptr;
  cfRef (*CGColorSpaceCreateDeviceRGB)() = nullptr;
  void (*CGColorSpaceRelease)(cfRef space) = nullptr;
  cfRef (*CGBitmapContextCreate)(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                 size_t bytesPerRow, cfRef space, uint32_t bitmapInfo) = nullptr;
  void (*CGContextSetInterpolationQuality)(cfRef context, int32_t quality) = nullptr;
  void (*CGContextDrawImage)(cfRef context, cgRect rect, cfRef image) = nullptr;
  void (*CGContextRelease)(cfRef context) = nullptr;
  // Optional: bound only when the system has the first.
  bool (*CGPreflightScreenCaptureAccess)() = nullptr;
  bool (*CGRequestScreenCaptureAccess)() = nullptr;
  // CoreGraphics: input.
  cfRef (*CGEventCreateMouseEvent)(cfRef source, uint32_t type, cgPoint position, uint32_t button) = nullptr;
  cfRef (*CGEventCreateKeyboardEvent)(cfRef source, uint16_t key, bool down) = nullptr;
  cfRef (*CGEventCreateScrollWheelEvent2)(cfRef source, uint32_t units, uint32_t wheelCount, int32_t wheel1,
                                          int32_t wheel2, int32_t wheel3) = nullptr;
  void (*CGEventSetFlags)(cfRef event, uint64_t flags) = nullptr;
  void (*CGEventSetType)(cfRef event, uint32_t type) = nullptr;
  void (*CGEventSetIntegerValueField)(cfRef event, uint32_t field, int64_t value) = nullptr;
  void (*CGEventKeyboardSetUnicodeString)(cfRef event, unsigned long length, const uint16_t* string) = nullptr;
  void (*CGEventPost)(uint32_t tap, cfRef event) = nullptr;
  // CoreFoundation, ApplicationServices.
  void (*CFRelease)(cfRef object) = nullptr;
  uint8_t (*AXIsProcessTrusted)() = nullptr;
  uint8_t (*AXIsProcessTrustedWithOptions)(id options) = nullptr;
  // The Objective-C runtime.
  void* objc_msgSend = nullptr;  // called only through send(), cast per signature
  SEL (*sel_registerName)(const char* name) = nullptr;
  Class (*objc_getClass)(const char* name) = nullptr;
  Class (*objc_allocateClassPair)(Class superclass, const char* name, size_t extraBytes) = nullptr;
  void (*objc_registerClassPair)(Class cls) = nullptr;
  objcBool (*class_addMethod)(Class cls, SEL name, IMP imp, const char* types) = nullptr;

  Classes cls;
  Selectors sel;

  // A simulated runtime answers every message when set.
  MsgDispatch* dispatch = nullptr;
  // The controller (uiController), its main-thread queue and activeUI.
  std::shared_ptr<controllerState> controller;

  // send sends the message m to self with the selector's own signature.
  template <class R, class... A>
  R send(id self, Msg<R(A...)> m, std::type_identity_t<A>... args) const {
    if (dispatch != nullptr) {
      const MsgValue argv[sizeof...(A) + 1] = {MsgValue(args)..., MsgValue()};
      MsgValue r = dispatch->Send(self, m.sel, std::span<const MsgValue>(argv, sizeof...(A)));
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        if (const R* v = std::get_if<R>(&r)) return *v;
        return R{};
      }
    } else {
      // Results wider than two registers would need the struct-return entry;
      // none of the selectors above returns one.
      if constexpr (std::is_class_v<R>) static_assert(sizeof(R) <= 16, "struct results need objc_msgSend_stret");
      return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(self, m.sel, args...);
    }
  }
};

// Library is what loading needs of the system's dynamic linker.
struct Library {
  // open gives a handle or the linker's error text.
  std::function<base::Result<void*>(const std::string& path, int mode)> open;
  // sym gives the address of a symbol of the handle, or nullptr.
  std::function<void*(void* handle, const std::string& name)> sym;
};

// The four framework paths, in the order they are opened.
const std::vector<std::string>& frameworkPaths();
// The mode frameworks are opened with: lazy binding, global symbols (9).
int frameworkOpenMode();

// bindFunctions opens the frameworks through lib and binds every C function;
// its error is the "macOS-Frameworks konnten nicht geladen werden: %v" one.
base::Status bindFunctions(Frameworks& fw, const Library& lib);
// bindObjc looks up the classes and registers the selectors through the
// bound runtime functions.
base::Status bindObjc(Frameworks& fw);

// loadFrameworks loads the system's frameworks once per process; later calls
// return the stored result.
base::Result<const Frameworks*> loadFrameworks();

// nsString is NSString stringWithUTF8String:; goString copies UTF8String (nil
// gives "").
id nsString(const Frameworks& fw, const std::string& s);
std::string goString(const Frameworks& fw, id s);

// autoreleasePool is an NSAutoreleasePool for the lifetime of the object:
// objects autoreleased on this thread meanwhile are released at its end.
class autoreleasePool {
 public:
  explicit autoreleasePool(const Frameworks& fw)
      : fw_(fw), pool_(fw.send(fw.send(fw.cls.NSAutoreleasePool, fw.sel.alloc), fw.sel.init)) {}
  ~autoreleasePool() {
    if (pool_ != nullptr) fw_.send(pool_, fw_.sel.release);
  }
  autoreleasePool(const autoreleasePool&) = delete;
  autoreleasePool& operator=(const autoreleasePool&) = delete;

 private:
  const Frameworks& fw_;
  id pool_;
};

// withAutoreleasePool runs fn inside an NSAutoreleasePool that is released
// however fn ends. (Every task is a thread of its own, so the calling task
// stays on its OS thread for the whole call.)
template <class F>
auto withAutoreleasePool(const Frameworks& fw, F&& fn) -> decltype(fn()) {
  autoreleasePool pool(fw);
  return fn();
}

// uiController registers "QuillowmarUIController" (subclass of NSObject with
// runQueued: and disconnectAll:) once per binding and makes its one
// instance; a failed registration is kept and returned at every later use.
base::Result<id> uiController(const Frameworks& fw);
// cocoaThreads detaches one NSThread that does nothing (it sends NSObject
// self), once per binding, so that Cocoa runs in its multithreaded mode
// before threads of our own use it.
void cocoaThreads(const Frameworks& fw);
// onMain queues fn for the main thread's event loop (runQueued:); fn runs
// inside an autorelease pool of its own.
base::Status onMain(const Frameworks& fw, std::function<void()> fn);
// setActiveUI records the interface that the controller's disconnectAll:
// reaches (nullptr forgets it).
void setActiveUI(const Frameworks& fw, std::shared_ptr<ActiveUI> ui);

}  // namespace quillowmar::platform::mac
