#include "agent/internal/platform/macos/frameworks.hpp"

#include <dlfcn.h>

#include <map>

#include "internal/base/format.hpp"

namespace quillowmar::platform::mac {

// The controller of a binding: its registration, the main thread's queue of
// work and the interface its disconnectAll: reaches.
struct controllerState {
  std::mutex regMu;  // guards tried, err, instance
  bool tried = false;
  base::Error err;
  bool failed = false;
  id instance = nullptr;

  std::mutex mainMu;  // guards mainQueue
  std::vector<std::function<void()>> mainQueue;

  std::mutex uiMu;  // guards activeUI
  std::weak_ptr<ActiveUI> activeUI;

  std::once_flag threadsOnce;  // cocoaThreads
};

namespace {

constexpr const char* kControllerClass = "QuillowmarUIController";

base::Error loadError(const base::Error& cause) {
  return base::Errorf("macOS-Frameworks konnten nicht geladen werden: %v", cause);
}

// The controller instances this process made, so that the methods, which
// receive only the instance, find their state.
std::mutex instancesMu;
std::map<id, std::weak_ptr<controllerState>>& instances() {
  static auto* m = new std::map<id, std::weak_ptr<controllerState>>();
  return *m;
}

std::shared_ptr<controllerState> stateOf(id self) {
  std::lock_guard lock(instancesMu);
  auto it = instances().find(self);
  if (it == instances().end()) return nullptr;
  return it->second.lock();
}

// runQueued: takes what the queue holds and runs it in order.
void runQueuedImp(id self, SEL, id) {
  auto st = stateOf(self);
  if (!st) return;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(st->mainMu);
    work.swap(st->mainQueue);
  }
  for (auto& fn : work) fn();
}

// disconnectAll: reaches the active interface's disconnectAll.
void disconnectAllImp(id self, SEL, id) {
  auto st = stateOf(self);
  if (!st) return;
  std::shared_ptr<ActiveUI> ui;
  {
    std::lock_guard lock(st->uiMu);
    ui = st->activeUI.lock();
  }
  if (ui) ui->disconnectAll();
}

template <class F>
bool bindSym(const Library& lib, const std::vector<void*>& handles, const char* name, F*& out) {
  for (void* h : handles) {
    if (void* p = lib.sym(h, name)) {
      out = reinterpret_cast<F*>(p);
      return true;
    }
  }
  return false;
}

Library systemLibrary() {
  Library lib;
  lib.open = [](const std::string& path, int mode) -> base::Result<void*> {
    void* h = ::dlopen(path.c_str(), mode);
    if (h == nullptr) {
      const char* e = ::dlerror();
      return base::Fail(base::Error(e ? e : path + ": cannot open"));
    }
    return h;
  };
  lib.sym = [](void* h, const std::string& name) -> void* { return ::dlsym(h, name.c_str()); };
  return lib;
}

}  // namespace

const std::vector<std::string>& frameworkPaths() {
  static const std::vector<std::string> paths = {
      "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
      "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
      "/System/Library/Frameworks/AppKit.framework/AppKit",
  };
  return paths;
}

int frameworkOpenMode() {
#if defined(__APPLE__)
  static_assert((RTLD_LAZY | RTLD_GLOBAL) == 9);
#endif
  return RTLD_LAZY | RTLD_GLOBAL;
}

base::Status bindFunctions(Frameworks& fw, const Library& lib) {
  std::vector<void*> handles;
  for (const auto& path : frameworkPaths()) {
    auto h = lib.open(path, frameworkOpenMode());
    if (!h) return base::Fail(loadError(h.error()));
    handles.push_back(*h);
  }
  // Functions come from CoreGraphics, CoreFoundation and ApplicationServices
  // (and the runtime they load); AppKit is opened for its classes only.
  handles.pop_back();

  bool ok = true;
  const char* missing = nullptr;
#define QM_BIND(name)                                             \
  if (ok && !bindSym(lib, handles, #name, fw.name)) {             \
    ok = false;                                                   \
    missing = #name;                                              \
  }
  QM_BIND(CGGetActiveDisplayList)
  QM_BIND(CGMainDisplayID)
  QM_BIND(CGDisplayBounds)
  QM_BIND(CGDisplayCreateImage)
  QM_BIND(CGImageRelease)
  QM_BIND(CGColorSpaceCreateDeviceRGB)
  QM_BIND(CGColorSpaceRelease)
  QM_BIND(CGBitmapContextCreate)
  QM_BIND(CGContextSetInterpolationQuality)
  QM_BIND(CGContextDrawImage)
  QM_BIND(CGContextRelease)
  QM_BIND(CGEventCreateMouseEvent)
  QM_BIND(CGEventCreateKeyboardEvent)
  QM_BIND(CGEventCreateScrollWheelEvent2)
  QM_BIND(CGEventSetFlags)
  QM_BIND(CGEventSetType)
  QM_BIND(CGEventSetIntegerValueField)
  QM_BIND(CGEventKeyboardSetUnicodeString)
  QM_BIND(CGEventPost)
  QM_BIND(CFRelease)
  QM_BIND(AXIsProcessTrusted)
  QM_BIND(AXIsProcessTrustedWithOptions)
  QM_BIND(sel_registerName)
  QM_BIND(objc_getClass)
  QM_BIND(objc_allocateClassPair)
  QM_BIND(objc_registerClassPair)
  QM_BIND(class_addMethod)
  if (ok && !bindSym(lib, handles, "objc_msgSend", fw.objc_msgSend)) {
    ok = false;
    missing = "objc_msgSend";
  }
  // Screen-recording permission queries exist only on newer systems.
  if (ok && bindSym(lib, handles, "CGPreflightScreenCaptureAccess", fw.CGPreflightScreenCaptureAccess)) {
    QM_BIND(CGRequestScreenCaptureAccess)
  }
#undef QM_BIND
  if (!ok) return base::Fail(loadError(base::Error(base::Format("symbol %s not found", missing))));
  return base::Ok();
}

namespace {

// bindClasses looks up the classes the program uses.
base::Status bindClasses(Frameworks& fw) {
  struct classRow {
    const char* name;
    Class* out;
  };
  Classes& c = fw.cls;
  for (const classRow& r : std::initializer_list<classRow>{
           {"NSObject", &c.NSObject},
           {"NSAutoreleasePool", &c.NSAutoreleasePool},
           {"NSString", &c.NSString},
           {"NSNumber", &c.NSNumber},
           {"NSDictionary", &c.NSDictionary},
           {"NSArray", &c.NSArray},
           {"NSMutableArray", &c.NSMutableArray},
           {"NSURL", &c.NSURL},
           {"NSPasteboard", &c.NSPasteboard},
           {"NSApplication", &c.NSApplication},
           {"NSEvent", &c.NSEvent},
           {"NSPanel", &c.NSPanel},
           {"NSTextField", &c.NSTextField},
           {"NSButton", &c.NSButton},
           {"NSThread", &c.NSThread},
       }) {
    *r.out = fw.objc_getClass(r.name);
    if (*r.out == nullptr) return base::Fail(loadError(base::Error(base::Format("class %s not found", r.name))));
  }
  return base::Ok();
}

// bindSelectors registers the selectors the program sends.
base::Status bindSelectors(Frameworks& fw) {
  struct selRow {
    const char* name;
    SEL* out;
  };
  Selectors& s = fw.sel;
  for (const selRow& r : std::initializer_list<selRow>{
           {"alloc", &s.alloc.sel},
           {"init", &s.init.sel},
           {"release", &s.release.sel},
           {"retain", &s.retain.sel},
           {"self", &s.self.sel},
           {"stringWithUTF8String:", &s.stringWithUTF8String.sel},
           {"UTF8String", &s.UTF8String.sel},
           {"numberWithBool:", &s.numberWithBool.sel},
           {"dictionaryWithObject:forKey:", &s.dictionaryWithObject_forKey.sel},
           {"arrayWithObject:", &s.arrayWithObject.sel},
           {"count", &s.count.sel},
           {"objectAtIndex:", &s.objectAtIndex.sel},
           {"array", &s.array.sel},
           {"addObject:", &s.addObject.sel},
           {"fileURLWithPath:", &s.fileURLWithPath.sel},
           {"path", &s.path.sel},
           {"performSelectorOnMainThread:withObject:waitUntilDone:",
            &s.performSelectorOnMainThread_withObject_waitUntilDone.sel},
           {"detachNewThreadSelector:toTarget:withObject:", &s.detachNewThreadSelector_toTarget_withObject.sel},
           {"runQueued:", &s.runQueued.sel},
           {"disconnectAll:", &s.disconnectAll.sel},

           {"generalPasteboard", &s.generalPasteboard.sel},
           {"changeCount", &s.changeCount.sel},
           {"stringForType:", &s.stringForType.sel},
           {"clearContents", &s.clearContents.sel},
           {"setString:forType:", &s.setString_forType.sel},
           {"readObjectsForClasses:options:", &s.readObjectsForClasses_options.sel},
           {"writeObjects:", &s.writeObjects.sel},
           {"sharedApplication", &s.sharedApplication.sel},
           {"setActivationPolicy:", &s.setActivationPolicy.sel},
           {"run", &s.run.sel},
           {"stop:", &s.stop.sel},
           {"otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:",
            &s.otherEventWithType_location_modifierFlags_timestamp_windowNumber_context_subtype_data1_data2.sel},
           {"postEvent:atStart:", &s.postEvent_atStart.sel},
           {"initWithContentRect:styleMask:backing:defer:", &s.initWithContentRect_styleMask_backing_defer.sel},
           {"setReleasedWhenClosed:", &s.setReleasedWhenClosed.sel},
           {"setFloatingPanel:", &s.setFloatingPanel.sel},
           {"setHidesOnDeactivate:", &s.setHidesOnDeactivate.sel},
           {"setLevel:", &s.setLevel.sel},
           {"setCollectionBehavior:", &s.setCollectionBehavior.sel},
           {"setTitle:", &s.setTitle.sel},
           {"labelWithString:", &s.labelWithString.sel},
           {"buttonWithTitle:target:action:", &s.buttonWithTitle_target_action.sel},
           {"setFrame:", &s.setFrame.sel},
           {"contentView", &s.contentView.sel},
           {"addSubview:", &s.addSubview.sel},
           {"center", &s.center.sel},
           {"orderOut:", &s.orderOut.sel},
           {"orderFrontRegardless", &s.orderFrontRegardless.sel},
           {"setStringValue:", &s.setStringValue.sel},
       }) {
    *r.out = fw.sel_registerName(r.name);
    if (*r.out == nullptr) return base::Fail(loadError(base::Error(base::Format("selector %s not registered", r.name))));
  }
  return base::Ok();
}

}  // namespace

base::Status bindObjc(Frameworks& fw) {
  if (auto st = bindClasses(fw); !st) return st;
  if (auto st = bindSelectors(fw); !st) return st;
  fw.controller = std::make_shared<controllerState>();
  return base::Ok();
}

base::Result<const Frameworks*> loadFrameworks() {
  static std::once_flag once;
  static Frameworks* fw = nullptr;
  static base::Error* err = nullptr;
  std::call_once(once, [] {
    auto* f = new Frameworks();
    base::Status st = bindFunctions(*f, systemLibrary());
    if (st) st = bindObjc(*f);
    if (st) {
      fw = f;
    } else {
      err = new base::Error(st.error());
      delete f;
    }
  });
  if (fw == nullptr) return base::Fail(*err);
  return static_cast<const Frameworks*>(fw);
}

id nsString(const Frameworks& fw, const std::string& s) {
  return fw.send(fw.cls.NSString, fw.sel.stringWithUTF8String, s.c_str());
}

std::string goString(const Frameworks& fw, id s) {
  if (s == nullptr) return "";
  const char* p = fw.send(s, fw.sel.UTF8String);
  return p != nullptr ? std::string(p) : std::string();
}

base::Result<id> uiController(const Frameworks& fw) {
  controllerState& st = *fw.controller;
  std::lock_guard lock(st.regMu);
  if (!st.tried) {
    st.tried = true;
    auto fail = [&](std::string msg) {
      st.failed = true;
      st.err = base::Error(std::move(msg));
    };
    Class c = fw.objc_allocateClassPair(fw.cls.NSObject, kControllerClass, 0);
    if (c == nullptr) {
      fail(base::Format("objc_allocateClassPair %s failed", kControllerClass));
    } else if (!fw.class_addMethod(c, fw.sel.runQueued.sel, reinterpret_cast<IMP>(&runQueuedImp), "v@:@") ||
               !fw.class_addMethod(c, fw.sel.disconnectAll.sel, reinterpret_cast<IMP>(&disconnectAllImp),
                                   "v@:@")) {
      fail(base::Format("class_addMethod on %s failed", kControllerClass));
    } else {
      fw.objc_registerClassPair(c);
      id obj = fw.send(fw.send(c, fw.sel.alloc), fw.sel.init);
      if (obj == nullptr) {
        fail(base::Format("%s instance not made", kControllerClass));
      } else {
        st.instance = obj;
        std::lock_guard ilock(instancesMu);
        instances()[obj] = fw.controller;
      }
    }
  }
  if (st.failed) return base::Fail(st.err);
  return st.instance;
}

void cocoaThreads(const Frameworks& fw) {
  std::call_once(fw.controller->threadsOnce, [&] {
    // The thread sends self to the NSObject class (the argument is ignored)
    // and ends.
    fw.send(fw.cls.NSThread, fw.sel.detachNewThreadSelector_toTarget_withObject, fw.sel.self.sel, fw.cls.NSObject,
            id{nullptr});
  });
}

base::Status onMain(const Frameworks& fw, std::function<void()> fn) {
  auto ctl = uiController(fw);
  if (!ctl) return base::Fail(ctl.error());
  {
    std::lock_guard lock(fw.controller->mainMu);
    fw.controller->mainQueue.push_back([&fw, fn = std::move(fn)] {
      autoreleasePool pool(fw);
      fn();
    });
  }
  fw.send(*ctl, fw.sel.performSelectorOnMainThread_withObject_waitUntilDone, fw.sel.runQueued.sel, nullptr,
          objcBool{0});
  return base::Ok();
}

void setActiveUI(const Frameworks& fw, std::shared_ptr<ActiveUI> ui) {
  std::lock_guard lock(fw.controller->uiMu);
  fw.controller->activeUI = ui;
}

}  // namespace quillowmar::platform::mac
