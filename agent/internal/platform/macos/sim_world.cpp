/*
 * Simulates in memory the CoreGraphics, CoreFoundation, accessibility, Objective-C runtime and
 * AppKit calls the program makes, so its macOS code can run inside a GoogleTest test. World's
 * constructor fills a table of function pointers with the functions here, which reach the one live
 * world through a global pointer; messages to objects go through World::Send to program methods,
 * the run loop or a table of answers. State sits in World::impl under one mutex, released while
 * program methods run because they send messages themselves. Tests set that state and read back
 * what was recorded. Misuse and leaks become faults, which fail the test unless collected.
 */
#include "agent/internal/platform/macos/sim_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "internal/base/format.hpp"

namespace quillowmar::platform::mac::sim {

// What a display shows is computed from display and position, so a test can work out the expected
// pixel anywhere. The casts keep the low eight bits: display 2 at (300, 5) gives {44, 5, 2, 255},
// since 300 - 256 = 44.
std::array<uint8_t, 4> PixelAt(uint32_t display, int x, int y) {
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(display), 255};
}

namespace {

// One simulated object, either a class or an instance; only the fields its kind uses are filled. A
// deallocated object is marked dead and stays in objs, so a late message to it can be told from
// one to an unknown handle, and tests can still read it.
struct obj {
  std::string cls;  // a class object's own name, or an instance's class
  bool isClass = false;
  bool registered = true;  // classes made with objc_allocateClassPair start unregistered
  std::string superclass;
  // Filled on class objects only, by simAddMethod; an instance reaches them through its class
  // name, see methodOf.
  std::map<SEL, IMP> methods;
  std::string str;  // NSString text, NSURL path
  int64_t num = 0;  // NSNumber
  std::vector<id> items;
  std::vector<std::pair<id, id>> dict;
  // The creator's own reference. Autoreleasing hands this same reference to a pool instead of
  // adding one.
  int refs = 1;
  bool dead = false;       // deallocated: every later message is a fault
  bool permanent = false;  // classes and objects the frameworks own (singletons, content views)
  // What setters and some init methods were given, for tests to read. Objects stored here are not
  // retained, but checkLeaks follows them from an object that is kept.
  std::map<std::string, MsgValue> props;
};

// A captured screen, sized in pixels. It holds no pixel data: drawing asks PixelAt for each one.
struct image {
  uint32_t display;
  int width, height;
};

// data is the caller's buffer, not a copy, so it must stay valid for as long as the context is
// drawn into.
struct context {
  void* data;
  size_t width, height, bpc, bpr;
  uint32_t info;
  int32_t interpolation = -1;
};

// One method call queued for the main thread. The queue and a waiting sender share it, so it
// outlives its removal from the queue; done is read and written under mu.
struct perform {
  id target;
  SEL op;
  id arg;
  bool done = false;
};

// The C functions take no context argument, so this is how they find their world. It is set for
// the life of a World, which is why two cannot exist at once.
std::atomic<World::impl*> active{nullptr};

}  // namespace

struct World::impl {
  // Not recursive: whoever holds it must not call Send, a simulated C function or a program
  // method, each of which would lock it again.
  mutable std::mutex mu;
  // Notified when a perform is queued or finished, an event is posted, or the run loop starts or
  // ends. Each wait has a predicate, so one variable can serve them together.
  mutable std::condition_variable cv;

  // Objective-C runtime.
  std::vector<std::string> selNames;
  // Name to handle. The reverse is selNames, indexed by the handle less 0x100.
  std::map<std::string, SEL> sels;
  std::map<uintptr_t, std::unique_ptr<obj>> objs;
  std::map<std::string, id> classes;
  // Handles are counted up in steps of 16 and are not addresses, so they must not be dereferenced.
  // None is given out twice, so a stale one still names its old object.
  uintptr_t nextObj = 0x10000;
  std::map<std::thread::id, std::vector<id>> pools;  // each thread's open pools, innermost last
  std::map<id, std::vector<id>> poolItems;             // what each pool releases when it goes
  std::vector<Call> calls;
  // Messages and performs that found no answer or method. They are listed here instead of becoming
  // faults, so a test has to look at Unknown() to notice them.
  std::vector<std::string> unknown;
  bool failClassRegistration = false;

  // Displays and capture.
  std::vector<Display> displays;
  uint32_t mainID = 0;
  int32_t listError = 0;
  bool imageFails = false, contextFails = false;
  // Holds live images only, as a release erases the entry; what is left when the world ends is a
  // leak. contexts and spaces work the same way.
  std::map<uintptr_t, image> images;
  std::map<uintptr_t, context> contexts;
  std::map<uintptr_t, bool> spaces;
  std::set<uintptr_t> releasedRefs;  // CoreGraphics and CoreFoundation objects already released
  uintptr_t nextRef = 0x1000000;
  CaptureStats stats;

  // Permissions.
  bool screenRecording = true, accessibility = true;
  int preflightCalls = 0, screenPrompts = 0, axChecks = 0, axPrompts = 0;

  // Events.
  bool eventsFail = false;
  // Handle to position in events. Entries stay after CFRelease, so use after release is recognised
  // and a test can still read the event.
  std::map<uintptr_t, size_t> eventIndex;
  std::vector<Event> events;
  // Positions in events in the order of posting; an event posted twice is listed twice.
  std::vector<size_t> postedOrder;

  // Pasteboard.
  id pasteboard = nullptr;
  int64_t changeCount = 0;
  std::map<std::string, std::string> pbTypes;  // type → data
  std::vector<std::string> pbFiles;
  bool refuseWrites = false;

  // Application.
  id app = nullptr;
  bool running = false;
  // Set by stop: but looked at only after the loop has taken an event, so stop: alone does not end
  // a waiting loop.
  bool stopRequested = false;
  std::thread::id mainThread;
  std::deque<std::shared_ptr<perform>> performs;
  std::deque<id> eventQueue;
  std::vector<id> postedEvents;
  bool failPanels = false;
  int detached = 0;  // NSThreads detached
  // Keeps the single-thread fault to one report per world, as otherwise each later message from
  // that thread would repeat it.
  bool singleThreadReported = false;
  std::thread::id designatedMain = std::this_thread::get_id();  // the process's main thread
  std::thread::id pendingThread;                       // the thread inside RunPending

  // Faults: what would crash, raise or leak on a Mac.
  bool collect = false;
  std::vector<std::string> faults;

  // --- helpers, called with mu held ---

  void fault(const std::string& what) {
    // Kept in the list in either mode, so TakeFaults also returns faults that have already failed
    // the test.
    faults.push_back(what);
    if (!collect) ADD_FAILURE() << "simulated macOS: " << what;
  }
  // isMain: the thread inside the application's run loop, else the one
  // running pending work for it, else the one that made the world.
  bool isMain() const {
    const auto me = std::this_thread::get_id();
    // While the loop runs, its thread alone counts as main, even if another thread made the world
    // or is inside RunPending.
    if (running) return me == mainThread;
    if (pendingThread != std::thread::id()) return me == pendingThread;
    return me == designatedMain;
  }
  // autoreleased puts o into the calling thread's innermost pool.
  id autoreleased(id o, const std::string& how) {
    auto it = pools.find(std::this_thread::get_id());
    if (it == pools.end() || it->second.empty()) {
      fault(how + " made an autoreleased " + get(o)->cls + " on a thread without an autorelease pool (it leaks)");
      get(o)->permanent = true;  // reported once, not again as a leak
      return o;
    }
    // The pool takes over the creator's reference and nothing is retained. An object with one
    // reference therefore goes with its pool unless someone retains it first.
    poolItems[it->second.back()].push_back(o);
    return o;
  }
  // Nil, unknown handles and permanent objects pass without effect; retaining a dead object is a
  // fault and does not revive it.
  void retainObj(id o) {
    if (obj* p = get(o)) {
      if (p->permanent) return;
      if (p->dead) {
        fault("retain of a deallocated " + p->cls);
        return;
      }
      p->refs++;
    }
  }
  // why is appended to the fault's text to say who released. held marks a release made by a
  // collection: retaining a permanent object counted nothing, so giving it back must do nothing
  // either, whereas a direct release of one is a fault.
  void releaseObj(id self, const std::string& why, bool held = false) {
    obj* o = get(self);
    if (o == nullptr) return;
    if (held && o->permanent) return;  // a class or a framework object in a collection
    if (o->dead) {
      fault("release of a deallocated " + o->cls + why);
      return;
    }
    if (o->permanent) {
      fault("release of " + o->cls + ", which the caller does not own" + why);
      return;
    }
    // For example, a new string has 1 reference, adding it to an array makes 2, its pool going
    // leaves 1, and the array going leaves 0 and deallocates it here.
    if (--o->refs == 0) dealloc(self, o);
  }
  // Marks the object dead before releasing what it holds, so a chain of releases that leads back
  // to it reports a fault instead of deallocating it again. Its text, items and properties are
  // left in place for tests.
  void dealloc(id self, obj* o) {
    o->dead = true;
    if (o->cls == "NSAutoreleasePool") {
      // The stacks of all threads are searched, because a pool released on the wrong thread is
      // still listed under the thread that initialised it.
      for (auto& [thread, stack] : pools) {
        auto at = std::find(stack.begin(), stack.end(), self);
        if (at == stack.end()) continue;
        if (thread != std::this_thread::get_id()) fault("autorelease pool released on another thread");
        // Only reported: this pool alone leaves the stack, and the ones opened inside it stay
        // open.
        if (at + 1 != stack.end()) fault("autorelease pool released before a pool inside it");
        stack.erase(at);
        break;
      }
      // The list is taken out of the map before any item is released, since an item's release can
      // deallocate further objects and change poolItems.
      std::vector<id> items = std::move(poolItems[self]);
      poolItems.erase(self);
      for (id it : items) releaseObj(it, " (autoreleased: its pool released it once more)");
    }
    // Works on a copy, so the dead object's own lists stay readable through Items().
    std::vector<id> held = o->items;
    for (const auto& [k, v] : o->dict) {
      held.push_back(k);
      held.push_back(v);
    }
    for (id h : held) releaseObj(h, " (held by a collection that went)", true);
  }

  // The result has one reference and is in no pool. The caller must autorelease it, hand it to an
  // owner or mark it permanent, or checkLeaks may report it.
  id newObj(const std::string& cls) {
    uintptr_t key = nextObj;
    nextObj += 16;
    auto o = std::make_unique<obj>();
    o->cls = cls;
    objs[key] = std::move(o);
    return reinterpret_cast<id>(key);
  }
  // Null for nil and for handles not made here. The pointer stays valid as long as the world,
  // because objects are not erased from objs; a dead object is returned too, so callers that care
  // must check dead.
  obj* get(id o) {
    auto it = objs.find(reinterpret_cast<uintptr_t>(o));
    return it == objs.end() ? nullptr : it->second.get();
  }
  const obj* get(id o) const {
    auto it = objs.find(reinterpret_cast<uintptr_t>(o));
    return it == objs.end() ? nullptr : it->second.get();
  }
  // A class object's cls is its own name, which is how alloc knows what kind of instance to make.
  // It enters classes even when unregistered, so the name is taken from then on.
  id newClass(const std::string& name, const std::string& super, bool registered) {
    id c = newObj(name);
    obj* o = get(c);
    o->isClass = true;
    o->permanent = true;
    o->registered = registered;
    o->superclass = super;
    classes[name] = c;
    return c;
  }
  id newString(const std::string& s) {
    id o = newObj("NSString");
    get(o)->str = s;
    return o;
  }
  // Empty for nil, unknown handles and objects without text alike; it also answers for a dead
  // string.
  std::string strOf(id o) const {
    const obj* p = get(o);
    return p ? p->str : "";
  }
  bool inPool() {
    auto it = pools.find(std::this_thread::get_id());
    return it != pools.end() && !it->second.empty();
  }
  // Notes the calling thread and whether it has an open pool at this moment, so a test can check
  // afterwards that a call was made inside one.
  void record(std::string what) { calls.push_back(Call{std::move(what), inPool(), std::this_thread::get_id()}); }
  uintptr_t newRef() {
    uintptr_t r = nextRef;
    nextRef += 16;
    return r;
  }
  // The pointer goes into the events vector, so it is good only until the next addEvent, which may
  // move the elements.
  Event* event(cfRef e) {
    auto it = eventIndex.find(reinterpret_cast<uintptr_t>(e));
    return it == eventIndex.end() ? nullptr : &events[it->second];
  }
  // liveEvent is the event a call uses; a released one is a fault.
  Event* liveEvent(cfRef e, const char* fn) {
    Event* ev = event(e);
    if (ev != nullptr && ev->released) {
      fault(std::string(fn) + " on an event released already");
      return nullptr;
    }
    return ev;
  }
  // The handle is mapped to the current size before the push, which is the position the event then
  // takes. With eventsFail set, nothing is stored and the creator gets null.
  cfRef addEvent(Event ev) {
    if (eventsFail) return nullptr;
    uintptr_t r = newRef();
    eventIndex[r] = events.size();
    events.push_back(ev);
    return reinterpret_cast<cfRef>(r);
  }
  const Display* display(uint32_t id) const {
    for (const auto& d : displays)
      if (d.ID == id) return &d;
    return nullptr;
  }
  // Looks in the object's own class only; methods of a superclass are not searched. Null means
  // there is no program method for the selector.
  IMP methodOf(id target, SEL op) {
    const obj* t = get(target);
    if (t == nullptr) return nullptr;
    auto c = classes.find(t->cls);
    if (c == classes.end()) return nullptr;
    const obj* co = get(c->second);
    auto m = co->methods.find(op);
    return m == co->methods.end() ? nullptr : m->second;
  }
  // Undoes simRegisterName: handle 0x102 gives selNames[2]. Null and other values below 0x100, or
  // beyond the names registered, give "?".
  std::string selName(SEL op) const {
    auto i = reinterpret_cast<uintptr_t>(op);
    if (i < 0x100 || i - 0x100 >= selNames.size()) return "?";
    return selNames[i - 0x100];
  }

  // runPerform calls a queued method without the lock.
  void runPerform(std::unique_lock<std::mutex>& lock, const std::shared_ptr<perform>& p) {
    // Looked up while the lock is still held, as classes and objs belong to it.
    IMP m = methodOf(p->target, p->op);
    if (m == nullptr) unknown.push_back("performed " + selName(p->op));
    // The method will send messages, which take this mutex; calling it with the lock held would
    // deadlock.
    lock.unlock();
    if (m != nullptr) reinterpret_cast<void (*)(id, SEL, id)>(m)(p->target, p->op, p->arg);
    lock.lock();
    // Set even when no method was found, so a sender waiting for the perform is not left blocked.
    p->done = true;
    cv.notify_all();
  }

  void checkLeaks();

  // The answers of the messages, with mu held. run and waiting performs,
  // which must let go of the lock, are handled in Send itself.
  MsgValue answer(id self, obj* o, const std::string& s, std::span<const MsgValue> a);
  // The parts of Send: the faults of a message on the wrong thread, a
  // perform for the main thread (waited for when asked), and the
  // application's event loop (queued performs and posted events, until an
  // event arrives after stop:).
  void checkThread(const obj* o, const std::string& s);
  MsgValue performOnMain(std::unique_lock<std::mutex>& lock, id self, std::span<const MsgValue> args);
  MsgValue runApplication(std::unique_lock<std::mutex>& lock);
};

namespace {

// The stored type must match T exactly. A missing argument or one of another type gives T{}, so an
// int64_t read as uint64_t comes out as 0 rather than converted.
template <class T>
T arg(std::span<const MsgValue> a, size_t i) {
  if (i < a.size())
    if (const T* v = std::get_if<T>(&a[i])) return *v;
  return T{};
}

// The C functions of the simulated frameworks.
World::impl& W() { return *active.load(); }

// Declares w and holds its lock to the end of the function, so a function that uses this must not
// call another one that does.
#define QM_LOCK                  \
  World::impl& w = W();          \
  std::lock_guard lock_(w.mu)

// With out null it counts the displays; otherwise it writes at most max of them. Three displays
// with max 2 give two ids and a count of 2. On an error neither output is touched.
int32_t simGetActiveDisplayList(uint32_t max, uint32_t* out, uint32_t* count) {
  QM_LOCK;
  w.record("CGGetActiveDisplayList");
  if (w.listError != 0) return w.listError;
  uint32_t n = 0;
  for (const auto& d : w.displays) {
    if (out != nullptr && n >= max) break;
    if (out != nullptr) out[n] = d.ID;
    n++;
  }
  if (count) *count = n;
  return 0;
}
uint32_t simMainDisplayID() {
  QM_LOCK;
  w.record("CGMainDisplayID");
  return w.mainID;
}
cgRect simDisplayBounds(uint32_t id) {
  QM_LOCK;
  w.record("CGDisplayBounds");
  const Display* d = w.display(id);
  return d ? d->Bounds : cgRect{};
}
cfRef simDisplayCreateImage(uint32_t id) {
  QM_LOCK;
  w.record("CGDisplayCreateImage");
  const Display* d = w.display(id);
  if (w.imageFails || d == nullptr) return nullptr;
  uintptr_t r = w.newRef();
  // Bounds are in points and are cut to whole numbers before scaling: 1440 by 900 at scale 2 makes
  // an image of 2880 by 1800 pixels.
  w.images[r] = image{id, static_cast<int>(d->Bounds.Size.Width) * d->Scale,
                      static_cast<int>(d->Bounds.Size.Height) * d->Scale};
  w.stats.imagesMade++;
  return reinterpret_cast<cfRef>(r);
}
// cfReleased checks a release of a CoreGraphics object: NULL is allowed
// where the function says so, a second release or an unknown object is not.
bool cfReleased(World::impl& w, const char* fn, cfRef ref, bool known) {
  // known says whether the caller's erase found a live object. Remembering released handles, which
  // are not reused, tells a double release from a handle that never was one of these objects.
  auto r = reinterpret_cast<uintptr_t>(ref);
  if (known) {
    w.releasedRefs.insert(r);
    return true;
  }
  if (w.releasedRefs.count(r)) {
    w.fault(std::string(fn) + " of an object released already");
  } else {
    w.fault(std::string(fn) + " of an object it did not make");
  }
  return false;
}
void simImageRelease(cfRef img) {
  QM_LOCK;
  w.record("CGImageRelease");
  if (img == nullptr) return;  // NULL is allowed
  // The erase does two jobs: it ends the image's life and tells cfReleased whether there was one
  // to end. The counter goes up only for a valid release.
  if (cfReleased(w, "CGImageRelease", img, w.images.erase(reinterpret_cast<uintptr_t>(img)) != 0))
    w.stats.imagesReleased++;
}
cfRef simColorSpaceCreateDeviceRGB() {
  QM_LOCK;
  w.record("CGColorSpaceCreateDeviceRGB");
  uintptr_t r = w.newRef();
  w.spaces[r] = true;
  w.stats.spacesMade++;
  return reinterpret_cast<cfRef>(r);
}
void simColorSpaceRelease(cfRef s) {
  QM_LOCK;
  w.record("CGColorSpaceRelease");
  if (s == nullptr) return;  // NULL is allowed
  if (cfReleased(w, "CGColorSpaceRelease", s, w.spaces.erase(reinterpret_cast<uintptr_t>(s)) != 0))
    w.stats.spacesReleased++;
}
cfRef simBitmapContextCreate(void* data, size_t width, size_t height, size_t bpc, size_t bpr, cfRef space,
                             uint32_t info) {
  QM_LOCK;
  w.record("CGBitmapContextCreate");
  if (w.contextFails || !w.spaces.count(reinterpret_cast<uintptr_t>(space))) return nullptr;
  // The combinations CoreGraphics supports for 8-bit RGB: alpha
  // premultiplied or skipped, first or last, in either 32-bit byte order.
  // Others (no alpha byte, alpha not premultiplied) make no context.
  const uint32_t alpha = info & 0x1F, order = info & 0x7000;
  const bool alphaOK = alpha == 1 || alpha == 2 || alpha == 5 || alpha == 6;
  const bool orderOK = order == 0 || order == 0x2000 || order == 0x4000;
  // Rows may be longer than width * 4 bytes but not shorter. Drawing relies on this check for
  // keeping each pixel inside its own row.
  if (!alphaOK || !orderOK || bpc != 8 || bpr < width * 4 || data == nullptr) return nullptr;
  uintptr_t r = w.newRef();
  w.contexts[r] = context{data, width, height, bpc, bpr, info};
  w.stats.contextsMade++;
  // These stats describe the latest context made and are overwritten by the next one, while the
  // made and released counts add up.
  w.stats.data = data;
  w.stats.width = width;
  w.stats.height = height;
  w.stats.bitsPerComponent = bpc;
  w.stats.bytesPerRow = bpr;
  w.stats.bitmapInfo = info;
  return reinterpret_cast<cfRef>(r);
}
void simContextSetInterpolationQuality(cfRef ctx, int32_t q) {
  QM_LOCK;
  w.record("CGContextSetInterpolationQuality");
  auto it = w.contexts.find(reinterpret_cast<uintptr_t>(ctx));
  if (it != w.contexts.end()) it->second.interpolation = q;
  w.stats.interpolation = q;
}
// Drawing scales the image into the rectangle by taking the nearest pixel;
// the rectangle is in the context's coordinates, origin at the bottom left.
void simContextDrawImage(cfRef ctxRef, cgRect rect, cfRef imgRef) {
  QM_LOCK;
  w.record("CGContextDrawImage");
  auto c = w.contexts.find(reinterpret_cast<uintptr_t>(ctxRef));
  auto i = w.images.find(reinterpret_cast<uintptr_t>(imgRef));
  // An unknown context or image, or an empty rectangle, draws nothing and is not counted. The size
  // check also keeps the divisions below from dividing by zero.
  if (c == w.contexts.end() || i == w.images.end() || rect.Size.Width <= 0 || rect.Size.Height <= 0) return;
  const context& cx = c->second;
  const image& im = i->second;
  w.stats.draws++;
  w.stats.drawRect = rect;
  w.stats.imageWidth = im.width;
  w.stats.imageHeight = im.height;
  auto* base = static_cast<uint8_t*>(cx.data);
  for (size_t row = 0; row < cx.height; row++) {
    // Row 0 of the buffer is the top, but y grows upwards, so rows are turned over and taken at
    // their centre: with height 4, row 0 is y = 3.5 and row 3 is y = 0.5.
    double y = static_cast<double>(cx.height - row) - 0.5;  // from the bottom
    if (y < rect.Origin.Y || y >= rect.Origin.Y + rect.Size.Height) continue;
    // Measured from the rectangle's top, as image rows count downwards. Drawing 8 image rows into
    // a rectangle of height 4 at origin 0, y = 3.5 gives 0.5 / 4 * 8 = row 1, and y = 0.5 gives
    // row 7.
    int iy = static_cast<int>((rect.Origin.Y + rect.Size.Height - y) / rect.Size.Height * im.height);
    for (size_t col = 0; col < cx.width; col++) {
      double x = static_cast<double>(col) + 0.5;
      if (x < rect.Origin.X || x >= rect.Origin.X + rect.Size.Width) continue;
      int ix = static_cast<int>((x - rect.Origin.X) / rect.Size.Width * im.width);
      auto px = PixelAt(im.display, ix, iy);  // R, G, B, A; opaque, so premultiplied alike
      // The pixel as a 32-bit word: alpha (or the skipped byte, left 0)
      // first or last; its bytes in memory big-endian unless the context
      // asked for little-endian words.
      const uint32_t alphaInfo = cx.info & 0x1F;
      const bool alphaFirst = alphaInfo == 2 || alphaInfo == 6;
      const bool skip = alphaInfo == 5 || alphaInfo == 6;
      const uint8_t a = skip ? 0 : px[3];
      std::array<uint8_t, 4> word = alphaFirst ? std::array<uint8_t, 4>{a, px[0], px[1], px[2]}
                                               : std::array<uint8_t, 4>{px[0], px[1], px[2], a};
      // For info 0x2002 and pixel {10, 20, 1, 255} the word is {255, 10, 20, 1}, and reversing it
      // puts {1, 20, 10, 255} in memory: blue, green, red, alpha.
      if ((cx.info & 0x7000) == 0x2000) std::reverse(word.begin(), word.end());
      std::memcpy(base + row * cx.bpr + col * 4, word.data(), 4);
    }
  }
}
// Ends the context only; the pixel buffer belongs to the caller and is left as drawn.
void simContextRelease(cfRef ctx) {
  QM_LOCK;
  w.record("CGContextRelease");
  if (ctx == nullptr) return;  // NULL is allowed
  if (cfReleased(w, "CGContextRelease", ctx, w.contexts.erase(reinterpret_cast<uintptr_t>(ctx)) != 0))
    w.stats.contextsReleased++;
}
bool simPreflight() {
  QM_LOCK;
  w.record("CGPreflightScreenCaptureAccess");
  w.preflightCalls++;
  return w.screenRecording;
}
// Counts a prompt on each call, whether or not access is granted, and answers at once with the
// permission as set.
bool simRequest() {
  QM_LOCK;
  w.record("CGRequestScreenCaptureAccess");
  w.screenPrompts++;
  return w.screenRecording;
}
cfRef simCreateMouseEvent(cfRef, uint32_t type, cgPoint pos, uint32_t button) {
  QM_LOCK;
  w.record("CGEventCreateMouseEvent");
  Event e;
  e.kind = Event::Kind::Mouse;
  e.type = type;
  e.position = pos;
  e.button = button;
  return w.addEvent(e);
}
cfRef simCreateKeyboardEvent(cfRef, uint16_t key, bool down) {
  QM_LOCK;
  w.record("CGEventCreateKeyboardEvent");
  Event e;
  e.kind = Event::Kind::Keyboard;
  // The type follows from down, but simSetType may replace it later, so a test should expect type
  // to hold the last value set.
  e.type = down ? 10 : 11;
  e.key = key;
  e.down = down;
  return w.addEvent(e);
}
cfRef simCreateScrollWheelEvent2(cfRef, uint32_t units, uint32_t count, int32_t w1, int32_t w2, int32_t w3) {
  QM_LOCK;
  w.record("CGEventCreateScrollWheelEvent2");
  Event e;
  e.kind = Event::Kind::Scroll;
  e.type = 22;
  e.units = units;
  e.wheelCount = count;
  // All three values are kept whatever count says; wheelCount tells how many the caller meant to
  // be used.
  e.wheel = {w1, w2, w3};
  return w.addEvent(e);
}
void simSetFlags(cfRef ev, uint64_t flags) {
  QM_LOCK;
  w.record("CGEventSetFlags");
  if (Event* e = w.liveEvent(ev, "CGEventSetFlags")) {
    e->flagsSet = true;
    e->flags = flags;
  }
}
void simSetType(cfRef ev, uint32_t type) {
  QM_LOCK;
  w.record("CGEventSetType");
  if (Event* e = w.liveEvent(ev, "CGEventSetType")) {
    e->typeSet = true;
    e->type = type;
  }
}
void simSetIntegerValueField(cfRef ev, uint32_t field, int64_t v) {
  QM_LOCK;
  w.record("CGEventSetIntegerValueField");
  if (Event* e = w.liveEvent(ev, "CGEventSetIntegerValueField")) e->fields[field] = v;
}
void simSetUnicodeString(cfRef ev, unsigned long length, const uint16_t* str) {
  QM_LOCK;
  w.record("CGEventKeyboardSetUnicodeString");
  // Copies length UTF-16 units, so the caller's buffer can go afterwards. A character outside the
  // basic plane takes two units.
  if (Event* e = w.liveEvent(ev, "CGEventKeyboardSetUnicodeString")) e->unicode.assign(str, str + length);
}
void simPost(uint32_t tap, cfRef ev) {
  QM_LOCK;
  w.record("CGEventPost");
  // Looks the event up by position instead of through liveEvent, because postedOrder needs the
  // position. An unknown handle or null is ignored.
  auto it = w.eventIndex.find(reinterpret_cast<uintptr_t>(ev));
  if (it == w.eventIndex.end()) return;
  if (w.events[it->second].released) {
    w.fault("CGEventPost of an event released already");
    return;
  }
  // Posting does not take the event over: the caller still has to release it, or it is reported as
  // leaked.
  w.events[it->second].posted = true;
  w.events[it->second].tap = tap;
  w.postedOrder.push_back(it->second);
}
void simCFRelease(cfRef ref) {
  QM_LOCK;
  w.record("CFRelease");
  if (ref == nullptr) {
    w.fault("CFRelease(NULL) (a crash on a Mac)");
    return;
  }
  // Only events are known here. An image, context or colour space has its own release function,
  // and passing one to CFRelease is a fault.
  Event* e = w.event(ref);
  if (e == nullptr) {
    w.fault("CFRelease of an object it did not make");
    return;
  }
  if (e->released) {
    w.fault("CFRelease of an event released already");
    return;
  }
  // The event is only marked, not removed, so Events() and Posted() still show it to the test.
  e->released = true;
}
uint8_t simAXIsProcessTrusted() {
  QM_LOCK;
  w.record("AXIsProcessTrusted");
  w.axChecks++;
  return w.accessibility ? 1 : 0;
}
uint8_t simAXIsProcessTrustedWithOptions(id options) {
  QM_LOCK;
  w.record("AXIsProcessTrustedWithOptions");
  // A prompt is counted only if the dictionary has the prompt key with a non-zero NSNumber as its
  // value; nil options just answer the permission. These calls do not add to axChecks.
  if (const obj* d = w.get(options)) {
    for (const auto& [k, v] : d->dict) {
      const obj* val = w.get(v);
      if (w.strOf(k) == "AXTrustedCheckOptionPrompt" && val && val->cls == "NSNumber" && val->num != 0)
        w.axPrompts++;
    }
  }
  return w.accessibility ? 1 : 0;
}
// The same name gets the same handle each time, so selectors can be compared as values. Handles
// begin at 0x100 and go up by one, which keeps them apart from null.
SEL simRegisterName(const char* name) {
  QM_LOCK;
  auto it = w.sels.find(name);
  if (it != w.sels.end()) return it->second;
  SEL s = reinterpret_cast<SEL>(static_cast<uintptr_t>(0x100 + w.selNames.size()));
  w.selNames.push_back(name);
  w.sels[name] = s;
  return s;
}
Class simGetClass(const char* name) {
  QM_LOCK;
  auto it = w.classes.find(name);
  // A class that was allocated but not yet registered is not found, just like one that does not
  // exist.
  if (it == w.classes.end() || !w.get(it->second)->registered) return nullptr;
  return it->second;
}
Class simAllocateClassPair(Class super, const char* name, size_t) {
  QM_LOCK;
  w.record(std::string("objc_allocateClassPair ") + name);
  // A name can be used once per world, even while its first class is still unregistered, and the
  // superclass must exist.
  if (w.failClassRegistration || w.classes.count(name) || w.get(super) == nullptr) return nullptr;
  return w.newClass(name, w.get(super)->cls, false);
}
void simRegisterClassPair(Class c) {
  QM_LOCK;
  if (obj* o = w.get(c)) {
    o->registered = true;
    w.record("objc_registerClassPair " + o->cls);
  }
}
objcBool simAddMethod(Class c, SEL op, IMP imp, const char* types) {
  QM_LOCK;
  w.record("class_addMethod " + w.selName(op) + " " + (types ? types : ""));
  obj* o = w.get(c);
  // Methods can be added only between allocating and registering the class, and a selector keeps
  // its first method; anything else answers 0.
  if (o == nullptr || o->registered || o->methods.count(op)) return 0;
  o->methods[op] = imp;
  return 1;
}

#undef QM_LOCK

MsgValue idv(id o) { return MsgValue(o); }

}  // namespace

namespace {

// msg is a message as the answers see it: the receiver, its object, the
// selector's name and the arguments.
struct msg {
  id self;
  obj* o;
  // A reference and a span into the sender's data, so a msg must not be kept beyond the answer.
  const std::string& s;
  std::span<const MsgValue> a;
};

// nilArg: the frameworks raise an exception for nil here.
bool nilArg(World::impl& w, const msg& m, size_t i) {
  // True means the fault has been reported and the caller must return without using the argument.
  if (arg<id>(m.a, i) != nullptr) return false;
  w.fault("nil passed to " + m.o->cls + " " + m.s + " (an exception on a Mac)");
  return true;
}

using answerFn = MsgValue (*)(World::impl& w, const msg& m);

MsgValue objectAtIndex(World::impl& w, const msg& m) {
  uint64_t i = arg<uint64_t>(m.a, 0);
  // The index is unsigned, so this one check also covers a negative index, should one arrive as a
  // large number.
  if (i >= m.o->items.size()) {
    w.fault("NSArray objectAtIndex: beyond its end (an exception on a Mac)");
    return MsgValue();
  }
  return idv(m.o->items[i]);
}

// readFileURLs answers file URLs only when only they are asked for: the
// classes hold NSURL, the options say file URLs only.
MsgValue readFileURLs(World::impl& w, const msg& m) {
  const obj* classesArr = w.get(arg<id>(m.a, 0));
  const obj* opts = w.get(arg<id>(m.a, 1));
  bool urls = false, fileOnly = false;
  if (classesArr)
    for (id k : classesArr->items) urls = urls || k == w.classes["NSURL"];
  if (opts)
    for (const auto& [k, v] : opts->dict) {
      const obj* vo = w.get(v);
      if (w.strOf(k) == "NSPasteboardURLReadingFileURLsOnlyKey" && vo && vo->cls == "NSNumber" && vo->num)
        fileOnly = true;
    }
  // Nil, not an empty array, when there are no files or the request was not for file URLs alone.
  if (!urls || !fileOnly || w.pbFiles.empty()) return MsgValue();
  id arr = w.newObj("NSArray");
  for (const auto& f : w.pbFiles) {
    id u = w.newObj("NSURL");  // held by the array alone
    w.get(u)->str = f;
    w.get(arr)->items.push_back(u);
  }
  return idv(w.autoreleased(arr, m.s));
}

// answerRow is the answer of one selector: to a class (classSide) or to an
// instance, of the class named (every class when cls is empty).
struct answerRow {
  bool classSide;
  const char* cls;
  const char* sel;
  answerFn fn;
};

// Rows match a class by its exact name, without inheritance, so NSMutableArray repeats the rows it
// shares with NSArray. For two rows with the same key the first one counts.
const answerRow kAnswers[] = {
    // Class methods.
    {true, "", "alloc",
     [](World::impl& w, const msg& m) {
       // Not autoreleased: alloc gives the caller a reference of its own, to be balanced by
       // release.
       id n = w.newObj(m.o->cls);
       // Stays 0 until an init message, so a test can tell an object that was allocated but not
       // initialised.
       w.get(n)->props["initialized"] = objcBool{0};
       return idv(n);
     }},
    {true, "NSString", "stringWithUTF8String:",
     [](World::impl& w, const msg& m) {
       const char* p = arg<const char*>(m.a, 0);
       if (p == nullptr) {
         w.fault("NULL passed to NSString stringWithUTF8String: (an exception on a Mac)");
         return MsgValue();
       }
       if (!base::ValidUTF8(p)) return MsgValue();  // nil, as on a Mac
       return idv(w.autoreleased(w.newString(p), m.s));
     }},
    {true, "NSNumber", "numberWithBool:",
     [](World::impl& w, const msg& m) {
       id n = w.newObj("NSNumber");
       w.get(n)->num = arg<objcBool>(m.a, 0) != 0;
       return idv(w.autoreleased(n, m.s));
     }},
    {true, "NSDictionary", "dictionaryWithObject:forKey:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0) || nilArg(w, m, 1)) return MsgValue();
       id n = w.newObj("NSDictionary");
       // Each stored object is retained before the collection holds it, to match the release in
       // dealloc when the collection goes.
       w.retainObj(arg<id>(m.a, 1));
       w.retainObj(arg<id>(m.a, 0));
       // The message names the object first and the key second, while the pair is stored key
       // first.
       w.get(n)->dict.emplace_back(arg<id>(m.a, 1), arg<id>(m.a, 0));
       return idv(w.autoreleased(n, m.s));
     }},
    {true, "NSArray", "arrayWithObject:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0)) return MsgValue();
       id n = w.newObj("NSArray");
       w.retainObj(arg<id>(m.a, 0));
       w.get(n)->items.push_back(arg<id>(m.a, 0));
       return idv(w.autoreleased(n, m.s));
     }},
    {true, "NSMutableArray", "array",
     [](World::impl& w, const msg& m) { return idv(w.autoreleased(w.newObj("NSMutableArray"), m.s)); }},
    {true, "NSURL", "fileURLWithPath:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0)) return MsgValue();
       id n = w.newObj("NSURL");
       w.get(n)->str = w.strOf(arg<id>(m.a, 0));
       return idv(w.autoreleased(n, m.s));
     }},
    {true, "NSPasteboard", "generalPasteboard",
     [](World::impl& w, const msg&) {
       if (w.pasteboard == nullptr) {
         w.pasteboard = w.newObj("NSPasteboard");
         // There is one pasteboard per world, made on first use. Marked permanent, it can be
         // retained freely, and a release by the program is a fault.
         w.get(w.pasteboard)->permanent = true;
       }
       return idv(w.pasteboard);
     }},
    {true, "NSApplication", "sharedApplication",
     [](World::impl& w, const msg&) {
       if (w.app == nullptr) {
         w.app = w.newObj("NSApplication");
         w.get(w.app)->permanent = true;
       }
       return idv(w.app);
     }},
    {true, "NSEvent", "otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:",
     [](World::impl& w, const msg& m) {
       id n = w.newObj("NSEvent");
       auto& p = w.get(n)->props;
       // The nine arguments are read by position without a check, so the sender must pass every
       // one.
       p["type"] = m.a[0];
       p["location"] = m.a[1];
       p["modifierFlags"] = m.a[2];
       p["timestamp"] = m.a[3];
       p["windowNumber"] = m.a[4];
       p["context"] = m.a[5];
       p["subtype"] = m.a[6];
       p["data1"] = m.a[7];
       p["data2"] = m.a[8];
       return idv(w.autoreleased(n, m.s));
     }},
    {true, "NSTextField", "labelWithString:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0)) return MsgValue();
       id n = w.newObj("NSTextField");
       // The same property name that setStringValue: writes, so a test reads the current text in
       // one place. The button's Title below matches setTitle: in the same way.
       w.get(n)->props["StringValue"] = m.a[0];
       return idv(w.autoreleased(n, m.s));
     }},
    {true, "NSButton", "buttonWithTitle:target:action:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0)) return MsgValue();
       id n = w.newObj("NSButton");
       auto& p = w.get(n)->props;
       p["Title"] = m.a[0];
       // Target and action are only stored here; World::Click reads them to call the method.
       p["target"] = m.a[1];
       p["action"] = m.a[2];
       return idv(w.autoreleased(n, m.s));
     }},

    // Instance methods of every class.
    {false, "", "init",
     [](World::impl& w, const msg& m) {
       m.o->props["initialized"] = objcBool{1};
       // A pool opens at init, not at alloc, and goes on top of the calling thread's stack, where
       // autoreleased finds it.
       if (m.o->cls == "NSAutoreleasePool") w.pools[std::this_thread::get_id()].push_back(m.self);
       return idv(m.self);
     }},
    {false, "", "release",
     [](World::impl& w, const msg& m) {
       w.releaseObj(m.self, "");
       return MsgValue();
     }},
    {false, "", "retain",
     [](World::impl& w, const msg& m) {
       w.retainObj(m.self);
       return idv(m.self);
     }},

    // Foundation.
    {false, "NSString", "UTF8String", [](World::impl&, const msg& m) { return MsgValue(m.o->str.c_str()); }},
    {false, "NSArray", "count", [](World::impl&, const msg& m) { return MsgValue(uint64_t{m.o->items.size()}); }},
    {false, "NSMutableArray", "count",
     [](World::impl&, const msg& m) { return MsgValue(uint64_t{m.o->items.size()}); }},
    {false, "NSArray", "objectAtIndex:", objectAtIndex},
    {false, "NSMutableArray", "objectAtIndex:", objectAtIndex},
    {false, "NSMutableArray", "addObject:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0)) return MsgValue();
       w.retainObj(arg<id>(m.a, 0));
       m.o->items.push_back(arg<id>(m.a, 0));
       return MsgValue();
     }},
    {false, "NSURL", "path",
     [](World::impl& w, const msg& m) { return idv(w.autoreleased(w.newString(m.o->str), m.s)); }},

    // The pasteboard.
    {false, "NSPasteboard", "changeCount", [](World::impl& w, const msg&) { return MsgValue(int64_t{w.changeCount}); }},
    {false, "NSPasteboard", "clearContents",
     [](World::impl& w, const msg&) {
       // Of the messages here only clearContents raises the count; setString:forType: and
       // writeObjects: fill the pasteboard without changing it. Text and files are both dropped.
       w.changeCount++;
       w.pbTypes.clear();
       w.pbFiles.clear();
       return MsgValue(int64_t{w.changeCount});
     }},
    {false, "NSPasteboard", "stringForType:",
     [](World::impl& w, const msg& m) {
       auto it = w.pbTypes.find(w.strOf(arg<id>(m.a, 0)));
       return it == w.pbTypes.end() ? MsgValue() : idv(w.autoreleased(w.newString(it->second), m.s));
     }},
    {false, "NSPasteboard", "setString:forType:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0) || nilArg(w, m, 1)) return MsgValue(objcBool{0});
       if (w.refuseWrites) return MsgValue(objcBool{0});
       // Replaces text of the same type and leaves the other types alone, so a writer that wants
       // only its own content must send clearContents first.
       w.pbTypes[w.strOf(arg<id>(m.a, 1))] = w.strOf(arg<id>(m.a, 0));
       return MsgValue(objcBool{1});
     }},
    {false, "NSPasteboard", "writeObjects:",
     [](World::impl& w, const msg& m) {
       if (w.refuseWrites) return MsgValue(objcBool{0});
       const obj* arr = w.get(arg<id>(m.a, 0));
       if (arr == nullptr) return MsgValue(objcBool{0});
       for (id u : arr->items) {
         const obj* uo = w.get(u);
         if (uo == nullptr || uo->cls != "NSURL") return MsgValue(objcBool{0});
         w.pbFiles.push_back(uo->str);
       }
       // The type is listed so that Types() shows files are present; the paths themselves are in
       // pbFiles.
       if (!w.pbFiles.empty()) w.pbTypes["public.file-url"] = "";
       return MsgValue(objcBool{1});
     }},
    {false, "NSPasteboard", "readObjectsForClasses:options:", readFileURLs},

    // The application.
    {false, "NSApplication", "setActivationPolicy:",
     [](World::impl&, const msg& m) {
       m.o->props["activationPolicy"] = m.a[0];
       return MsgValue(objcBool{1});
     }},
    {false, "NSApplication", "stop:",
     [](World::impl& w, const msg& m) {
       // Only sets the flag and does not wake the loop, so the sender has to post an event as well
       // for run to return.
       w.stopRequested = true;
       m.o->props["stopped"] = objcBool{1};
       return MsgValue();
     }},
    {false, "NSApplication", "postEvent:atStart:",
     [](World::impl& w, const msg& m) {
       id ev = arg<id>(m.a, 0);
       // postedEvents is the history a test reads and is not emptied, while the loop uses up
       // eventQueue.
       w.postedEvents.push_back(ev);
       if (arg<objcBool>(m.a, 1)) {
         w.eventQueue.push_front(ev);
       } else {
         w.eventQueue.push_back(ev);
       }
       w.cv.notify_all();
       return MsgValue();
     }},

    // Panels and views.
    {false, "NSPanel", "initWithContentRect:styleMask:backing:defer:",
     [](World::impl& w, const msg& m) {
       if (w.failPanels) {
         // A failing init releases its receiver.
         w.releaseObj(m.self, " (a failed init released it)");
         return MsgValue();
       }
       m.o->props["contentRect"] = m.a[0];
       m.o->props["styleMask"] = m.a[1];
       m.o->props["backing"] = m.a[2];
       m.o->props["defer"] = m.a[3];
       m.o->props["initialized"] = objcBool{1};
       return idv(m.self);
     }},
    {false, "NSPanel", "contentView",
     [](World::impl& w, const msg& m) {
       auto it = m.o->props.find("contentView");
       if (it != m.o->props.end()) return it->second;
       id v = w.newObj("NSView");
       w.get(v)->permanent = true;  // the panel's own
       m.o->props["contentView"] = idv(v);
       return idv(v);
     }},
    {false, "NSPanel", "center",
     [](World::impl&, const msg& m) {
       m.o->props["centered"] = objcBool{1};
       return MsgValue();
     }},
    {false, "NSPanel", "orderOut:",
     [](World::impl&, const msg& m) {
       m.o->props["visible"] = objcBool{0};
       return MsgValue();
     }},
    {false, "NSPanel", "orderFrontRegardless",
     [](World::impl&, const msg& m) {
       m.o->props["visible"] = objcBool{1};
       auto it = m.o->props.find("fronted");
       // Counts how often the panel was brought to the front, starting from 0 when it has not been
       // shown before.
       m.o->props["fronted"] = int64_t{(it == m.o->props.end() ? 0 : std::get<int64_t>(it->second)) + 1};
       return MsgValue();
     }},
    {false, "NSView", "addSubview:",
     [](World::impl& w, const msg& m) {
       if (nilArg(w, m, 0)) return MsgValue();
       // Subviews are kept in items and retained, so a label or button lives on after its pool
       // goes, and checkLeaks finds it through the view.
       w.retainObj(arg<id>(m.a, 0));
       m.o->items.push_back(arg<id>(m.a, 0));
       return MsgValue();
     }},
};

// findAnswer is the row for the message: the receiver's class's own, else
// the one for every class.
const answerRow* findAnswer(bool classSide, const std::string& cls, const std::string& sel) {
  using key = std::tuple<bool, std::string_view, std::string_view>;
  static const std::map<key, const answerRow*> kIndex = [] {
    // Built once, on the first message. The keys view string literals in kAnswers, so they need no
    // storage of their own.
    std::map<key, const answerRow*> m;
    for (const answerRow& r : kAnswers) m.emplace(key{r.classSide, r.cls, r.sel}, &r);
    return m;
  }();
  if (auto it = kIndex.find(key{classSide, cls, sel}); it != kIndex.end()) return it->second;
  if (auto it = kIndex.find(key{classSide, "", sel}); it != kIndex.end()) return it->second;
  return nullptr;
}

}  // namespace

// Tries the answers in order: self, then the table, then the general setter for instances. A
// program's own methods do not come here, as Send has called them before.
MsgValue World::impl::answer(id self, obj* o, const std::string& s, std::span<const MsgValue> a) {
  if (s == "self") return idv(self);
  const msg m{self, o, s, a};
  if (const answerRow* r = findAnswer(o->isClass, o->cls, s)) return r->fn(*this, m);
  if (o->isClass) {
    unknown.push_back("+[" + o->cls + " " + s + "]");
    return MsgValue();
  }
  if ((s == "setStringValue:" || s == "setTitle:") && nilArg(*this, m, 0)) return MsgValue();
  // Setters with one argument keep it as a property named after them
  // ("setLevel:" → "Level", "setFrame:" → "Frame").
  if (s.size() > 4 && s.rfind("set", 0) == 0 && s.back() == ':' && s.find(':') == s.size() - 1 && a.size() == 1) {
    // Stored without a retain, so the property may name an object that has since been deallocated;
    // its text can still be read.
    o->props[s.substr(3, s.size() - 4)] = a[0];
    return MsgValue();
  }
  // A setter with more than one argument ends here as well: setFrame:display: has two colons and
  // is not taken as a property.
  unknown.push_back("-[" + o->cls + " " + s + "]");
  return MsgValue();
}

void World::impl::checkThread(const obj* o, const std::string& s) {
  // AppKit's windows, views and controls, and the application's loop, are
  // the main thread's.
  static const std::set<std::string> kAppKit = {"NSPanel", "NSTextField", "NSButton", "NSView"};
  // retain is allowed on any thread, but release is not, since it may be the one that destroys a
  // view. Of the application's messages only these three are bound to the main thread;
  // postEvent:atStart: may come from another.
  const bool appKit = (kAppKit.count(o->cls) && s != "retain") ||
                      (o->cls == "NSApplication" && !o->isClass && (s == "run" || s == "stop:" || s == "setActivationPolicy:"));
  if (appKit && !isMain()) fault(o->cls + " " + s + " off the main thread");
  // Cocoa guards its own state for threads other than the main one only
  // once an NSThread has been detached (its multithreaded mode).
  const bool detaching = o->isClass && o->cls == "NSThread";
  // The message that detaches the first NSThread is exempt, as it is the one that ends this state.
  if (detached == 0 && !detaching && !isMain() && !singleThreadReported) {
    singleThreadReported = true;
    fault(o->cls + " " + s + " on a second thread before an NSThread was detached (Cocoa not in its multithreaded mode)");
  }
}

// Takes the selector, the object to pass and whether to wait. A caller that waits while no loop
// runs stays blocked until some thread enters run or calls RunPending.
MsgValue World::impl::performOnMain(std::unique_lock<std::mutex>& lock, id self, std::span<const MsgValue> args) {
  auto p = std::make_shared<perform>(perform{self, arg<SEL>(args, 0), arg<id>(args, 1)});
  bool wait = arg<objcBool>(args, 2) != 0;
  // On the loop's own thread, waiting for the queue would mean waiting for itself, so the method
  // runs right here.
  if (wait && running && mainThread == std::this_thread::get_id()) {
    runPerform(lock, p);
    return MsgValue();
  }
  performs.push_back(p);
  cv.notify_all();
  // The wait lets go of mu, which the main thread needs to take the perform from the queue.
  if (wait) cv.wait(lock, [&] { return p->done; });
  return MsgValue();
}

MsgValue World::impl::runApplication(std::unique_lock<std::mutex>& lock) {
  // The event loop: queued performs and posted events, until an event
  // arrives after stop:.
  running = true;
  mainThread = std::this_thread::get_id();
  // Wakes a test in WaitRunning.
  cv.notify_all();
  for (;;) {
    cv.wait(lock, [&] { return !performs.empty() || !eventQueue.empty(); });
    // Performs go before events, so work that is queued when the stopping event arrives still runs
    // before the loop ends.
    if (!performs.empty()) {
      auto p = performs.front();
      performs.pop_front();
      runPerform(lock, p);
      continue;
    }
    // The event's content is not looked at; its only effect is to wake the loop so that
    // stopRequested is checked.
    eventQueue.pop_front();
    if (stopRequested) {
      // Cleared so that a later run does not end at its first event. A stop: sent before run stays
      // set, and the first event then ends the loop.
      stopRequested = false;
      break;
    }
  }
  // From here on isMain falls back to the thread in RunPending or the designated one.
  running = false;
  mainThread = std::thread::id();
  cv.notify_all();
  return MsgValue();
}

MsgValue World::Send(id self, SEL op, std::span<const MsgValue> args) {
  impl& w = *impl_;
  std::unique_lock lock(w.mu);
  std::string s = w.selName(op);
  obj* o = w.get(self);
  // Recorded before any check, so messages to nil and to dead objects also appear in Calls().
  w.record((o ? o->cls : std::string("nil")) + " " + s);
  if (self == nullptr) return MsgValue();  // messages to nil answer 0
  if (o == nullptr) {
    w.unknown.push_back("message to an unknown object: " + s);
    return MsgValue();
  }
  // Checked ahead of everything that reads the object, so a dead receiver gives one fault and its
  // message has no further effect.
  if (o->dead) {
    w.fault(s + " sent to a deallocated " + o->cls + " (a crash on a Mac)");
    return MsgValue();
  }
  w.checkThread(o, s);
  // A method of a registered class, called as the runtime would.
  if (!o->isClass) {
    if (IMP m = w.methodOf(self, op)) {
      // The method sends messages of its own, so the lock must go first. It is called with the
      // first argument only, and its result is not passed on: the sender gets an empty value.
      lock.unlock();
      reinterpret_cast<void (*)(id, SEL, id)>(m)(self, op, arg<id>(args, 0));
      return MsgValue();
    }
  }
  if (o->isClass && o->cls == "NSThread" && s == "detachNewThreadSelector:toTarget:withObject:") {
    // The new thread sends the selector to the target and ends.
    SEL sel = arg<SEL>(args, 0);
    id target = arg<id>(args, 1), with = arg<id>(args, 2);
    // Counted before the thread starts, so the message it sends is not itself reported as coming
    // from a second thread too early.
    w.detached++;
    // Must come before the join: the new thread's Send takes the same mutex and would otherwise
    // never finish.
    lock.unlock();
    std::thread t([&] {
      const MsgValue a[1] = {MsgValue(with)};
      Send(target, sel, std::span<const MsgValue>(a, 1));
    });
    // The sender waits for the thread to end, so its effects are complete when the message
    // returns, and the lambda may refer to locals here.
    t.join();
    return MsgValue();
  }
  if (s == "performSelectorOnMainThread:withObject:waitUntilDone:") return w.performOnMain(lock, self, args);
  if (o->cls == "NSApplication" && s == "run") return w.runApplication(lock);
  return w.answer(self, o, s, args);
}

World::World() : impl_(std::make_unique<impl>()) {
  World::impl* expected = nullptr;
  // Done before the table is bound, as the simulated functions reach the world through active.
  if (!active.compare_exchange_strong(expected, impl_.get())) std::abort();  // one world at a time
  for (const char* c : {"NSObject", "NSAutoreleasePool", "NSString", "NSNumber", "NSDictionary", "NSArray",
                        "NSMutableArray", "NSURL", "NSPasteboard", "NSApplication", "NSEvent", "NSPanel",
                        "NSTextField", "NSButton", "NSView", "NSThread"}) {
    impl_->newClass(c, "NSObject", true);
  }
  fw_.CGGetActiveDisplayList = simGetActiveDisplayList;
  fw_.CGMainDisplayID = simMainDisplayID;
  fw_.CGDisplayBounds = simDisplayBounds;
  fw_.CGDisplayCreateImage = simDisplayCreateImage;
  fw_.CGImageRelease = simImageRelease;
  fw_.CGColorSpaceCreateDeviceRGB = simColorSpaceCreateDeviceRGB;
  fw_.CGColorSpaceRelease = simColorSpaceRelease;
  fw_.CGBitmapContextCreate = simBitmapContextCreate;
  fw_.CGContextSetInterpolationQuality = simContextSetInterpolationQuality;
  fw_.CGContextDrawImage = simContextDrawImage;
  fw_.CGContextRelease = simContextRelease;
  fw_.CGPreflightScreenCaptureAccess = simPreflight;
  fw_.CGRequestScreenCaptureAccess = simRequest;
  fw_.CGEventCreateMouseEvent = simCreateMouseEvent;
  fw_.CGEventCreateKeyboardEvent = simCreateKeyboardEvent;
  fw_.CGEventCreateScrollWheelEvent2 = simCreateScrollWheelEvent2;
  fw_.CGEventSetFlags = simSetFlags;
  fw_.CGEventSetType = simSetType;
  fw_.CGEventSetIntegerValueField = simSetIntegerValueField;
  fw_.CGEventKeyboardSetUnicodeString = simSetUnicodeString;
  fw_.CGEventPost = simPost;
  fw_.CFRelease = simCFRelease;
  fw_.AXIsProcessTrusted = simAXIsProcessTrusted;
  fw_.AXIsProcessTrustedWithOptions = simAXIsProcessTrustedWithOptions;
  fw_.sel_registerName = simRegisterName;
  fw_.objc_getClass = simGetClass;
  fw_.objc_allocateClassPair = simAllocateClassPair;
  fw_.objc_registerClassPair = simRegisterClassPair;
  fw_.class_addMethod = simAddMethod;
  // Makes the world itself the receiver of messages sent through the table.
  fw_.dispatch = this;
  if (!bindObjc(fw_)) std::abort();
  // Drops whatever the binding recorded, so a test's list of calls starts empty.
  impl_->calls.clear();
}

// checkLeaks: what is still alive when the world ends. The objects a
// process keeps (classes, the frameworks' own, the program's controller,
// panels and what they hold) are not leaks; anything else alive is.
void World::impl::checkLeaks() {
  std::set<id> kept;
  std::vector<id> todo;
  for (const auto& [k, o] : objs) {
    id self = reinterpret_cast<id>(k);
    if (o->dead) continue;
    const obj* cls = o->isClass ? nullptr : get(classes.count(o->cls) ? classes[o->cls] : nullptr);
    const bool program = cls != nullptr && !cls->methods.empty();  // a class this program registered
    // The starting points of the walk: permanent objects, instances of classes the program gave
    // methods to, and panels. Only live ones count.
    if (o->permanent || program || o->cls == "NSPanel") todo.push_back(self);
  }
  // Follows everything reachable from the starting points, as a garbage collector's marking does.
  while (!todo.empty()) {
    id x = todo.back();
    todo.pop_back();
    // An object already seen is skipped, which ends the walk when objects refer to each other.
    if (!kept.insert(x).second) continue;
    const obj* o = get(x);
    if (o == nullptr) continue;
    for (id i : o->items) todo.push_back(i);
    for (const auto& [k, v] : o->dict) {
      todo.push_back(k);
      todo.push_back(v);
    }
    // Properties are followed although they hold no reference, so a live title or label text still
    // in use by a kept object is not called a leak.
    for (const auto& [name, v] : o->props)
      if (const id* i = std::get_if<id>(&v)) todo.push_back(*i);
  }
  std::map<std::string, int> leaked;
  // For example, a string allocated and never released or stored is alive and not kept, and gives
  // one NSString. A pool left open counts as well, along with what is waiting in it.
  for (const auto& [k, o] : objs)
    if (!o->dead && !kept.count(reinterpret_cast<id>(k))) leaked[o->cls]++;
  for (const auto& [cls, n] : leaked) fault(base::Format("%d %s leaked (alive when the world ended)", n, cls));
  if (!images.empty()) fault(base::Format("%d CGImage leaked", images.size()));
  if (!spaces.empty()) fault(base::Format("%d CGColorSpace leaked", spaces.size()));
  if (!contexts.empty()) fault(base::Format("%d CGContext leaked", contexts.size()));
  int events = 0;
  for (const auto& e : this->events) events += e.released ? 0 : 1;
  if (events) fault(base::Format("%d CGEvent leaked", events));
}

World::~World() {
  {
    // The leak check runs while the world is still active. Only after it is the pointer cleared,
    // which lets the next test make a world.
    std::lock_guard lock(impl_->mu);
    impl_->checkLeaks();
  }
  active.store(nullptr);
}

// Leaves both entries null, so a test can run the code as if these functions could not be found.
void World::RemoveScreenCaptureQueries() {
  fw_.CGPreflightScreenCaptureAccess = nullptr;
  fw_.CGRequestScreenCaptureAccess = nullptr;
}

// For World's own methods, which have impl_ at hand and do not need the global pointer. Const
// methods can use it because mu is mutable.
#define QM_LOCKED std::lock_guard lock_(impl_->mu)

void World::SetDisplays(std::vector<Display> displays, uint32_t mainID) {
  QM_LOCKED;
  impl_->displays = std::move(displays);
  impl_->mainID = mainID;
}
void World::SetDisplayListError(int32_t code) {
  QM_LOCKED;
  impl_->listError = code;
}
void World::SetImageFails(bool f) {
  QM_LOCKED;
  impl_->imageFails = f;
}
void World::SetContextFails(bool f) {
  QM_LOCKED;
  impl_->contextFails = f;
}
// Returns a copy, so later drawing does not change what the test holds.
CaptureStats World::Capture() const {
  QM_LOCKED;
  return impl_->stats;
}
void World::SetScreenRecording(bool a) {
  QM_LOCKED;
  impl_->screenRecording = a;
}
void World::SetAccessibility(bool t) {
  QM_LOCKED;
  impl_->accessibility = t;
}
int World::PreflightCalls() const {
  QM_LOCKED;
  return impl_->preflightCalls;
}
int World::ScreenPrompts() const {
  QM_LOCKED;
  return impl_->screenPrompts;
}
int World::AXChecks() const {
  QM_LOCKED;
  return impl_->axChecks;
}
int World::AXPrompts() const {
  QM_LOCKED;
  return impl_->axPrompts;
}
void World::SetEventsFail(bool f) {
  QM_LOCKED;
  impl_->eventsFail = f;
}
std::vector<Event> World::Events() const {
  QM_LOCKED;
  return impl_->events;
}
std::vector<Event> World::Posted() const {
  QM_LOCKED;
  std::vector<Event> out;
  // Copies each event as it is now, not as it was when posted: a flag set after posting shows up
  // too.
  for (size_t i : impl_->postedOrder) out.push_back(impl_->events[i]);
  return out;
}
int64_t World::ChangeCount() const {
  QM_LOCKED;
  return impl_->changeCount;
}
// Stands for a copy made by another program: it raises the count and replaces the whole content in
// one step, and refuseWrites does not affect it.
void World::CopyText(const std::string& text) {
  QM_LOCKED;
  impl_->changeCount++;
  impl_->pbTypes = {{"public.utf8-plain-text", text}};
  impl_->pbFiles.clear();
}
void World::CopyFiles(const std::vector<std::string>& paths) {
  QM_LOCKED;
  impl_->changeCount++;
  impl_->pbTypes = {{"public.file-url", ""}};
  impl_->pbFiles = paths;
}
void World::CopyImage() {
  QM_LOCKED;
  impl_->changeCount++;
  // Neither text nor files, so reading either from the pasteboard finds nothing although the count
  // has changed.
  impl_->pbTypes = {{"public.png", "\x89PNG"}, {"public.tiff", "II*"}};
  impl_->pbFiles.clear();
}
std::string World::Text() const {
  QM_LOCKED;
  auto it = impl_->pbTypes.find("public.utf8-plain-text");
  // Empty both for no text and for empty text; Types() tells the two apart.
  return it == impl_->pbTypes.end() ? "" : it->second;
}
std::vector<std::string> World::Files() const {
  QM_LOCKED;
  return impl_->pbFiles;
}
std::vector<std::string> World::Types() const {
  QM_LOCKED;
  std::vector<std::string> out;
  // Comes out sorted by type name, the order of the map, not in the order of writing.
  for (const auto& [t, _] : impl_->pbTypes) out.push_back(t);
  return out;
}
void World::RefuseWrites(bool r) {
  QM_LOCKED;
  impl_->refuseWrites = r;
}
id World::Application() const {
  QM_LOCKED;
  return impl_->app;
}
bool World::Running() const {
  QM_LOCKED;
  return impl_->running;
}
bool World::WaitRunning(bool running, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Returns at once if the state already fits, and false if the limit passes first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->running == running; });
}
size_t World::RunPending() {
  std::unique_lock lock(impl_->mu);
  size_t n = 0;
  const auto before = impl_->pendingThread;
  // Lets the calling thread count as main while it runs the queue, so methods that touch AppKit
  // raise no fault when no loop is running.
  impl_->pendingThread = std::this_thread::get_id();
  // The queue is looked at again after each method, so performs queued by the methods themselves
  // run and are counted too. Posted events are left alone.
  while (!impl_->performs.empty()) {
    auto p = impl_->performs.front();
    impl_->performs.pop_front();
    impl_->runPerform(lock, p);
    n++;
  }
  // Puts back the earlier value rather than none, so a call from within a perform leaves the outer
  // one as it was.
  impl_->pendingThread = before;
  return n;
}
size_t World::PendingPerforms() const {
  QM_LOCKED;
  return impl_->performs.size();
}
std::vector<id> World::PostedEvents() const {
  QM_LOCKED;
  return impl_->postedEvents;
}
void World::Click(id button) {
  id target = nullptr;
  SEL action = nullptr;
  IMP m = nullptr;
  {
    // Held only while target and action are looked up; the method below sends messages and has to
    // run without the lock.
    QM_LOCKED;
    const obj* b = impl_->get(button);
    if (b == nullptr) return;
    impl_->record("click " + b->cls);
    auto t = b->props.find("target");
    auto a = b->props.find("action");
    // A button that was not given a target and action does nothing when clicked.
    if (t == b->props.end() || a == b->props.end()) return;
    target = std::get<id>(t->second);
    action = std::get<SEL>(a->second);
    m = impl_->methodOf(target, action);
    if (m == nullptr) {
      impl_->unknown.push_back("button action " + impl_->selName(action));
      return;
    }
  }
  // Runs on the calling thread and passes the button as sender, so a test must click from the
  // thread that counts as main if the action touches AppKit.
  reinterpret_cast<void (*)(id, SEL, id)>(m)(target, action, button);
}
// For a test whose program runs the interface on another thread than the one that made the world.
// It has no effect while the loop runs or RunPending is active.
void World::BecomeMainThread() {
  QM_LOCKED;
  impl_->designatedMain = std::this_thread::get_id();
}
int World::DetachedThreads() const {
  QM_LOCKED;
  return impl_->detached;
}
void World::FailPanels(bool f) {
  QM_LOCKED;
  impl_->failPanels = f;
}
void World::FailClassRegistration(bool f) {
  QM_LOCKED;
  impl_->failClassRegistration = f;
}
std::string World::ClassOf(id o) const {
  QM_LOCKED;
  const obj* p = impl_->get(o);
  return p ? p->cls : "";
}
std::string World::StringOf(id o) const {
  QM_LOCKED;
  return impl_->strOf(o);
}
// No value for an unknown object or a property that was never set, which keeps these apart from a
// property set to nil or 0.
std::optional<MsgValue> World::Prop(id o, const std::string& name) const {
  QM_LOCKED;
  const obj* p = impl_->get(o);
  if (p == nullptr) return std::nullopt;
  auto it = p->props.find(name);
  if (it == p->props.end()) return std::nullopt;
  return it->second;
}
std::string World::PropString(id o, const std::string& name) const {
  QM_LOCKED;
  const obj* p = impl_->get(o);
  if (p == nullptr) return "";
  auto it = p->props.find(name);
  if (it == p->props.end()) return "";
  // A property that holds something other than an object, such as a number, gives empty text.
  const id* s = std::get_if<id>(&it->second);
  return s ? impl_->strOf(*s) : "";
}
std::vector<id> World::Items(id o) const {
  QM_LOCKED;
  const obj* p = impl_->get(o);
  return p ? p->items : std::vector<id>{};
}
std::vector<id> World::Instances(const std::string& cls) const {
  QM_LOCKED;
  std::vector<id> out;
  // In order of creation, as handles only go up, and including deallocated instances; Refs() gives
  // 0 for those.
  for (const auto& [k, o] : impl_->objs)
    if (!o->isClass && o->cls == cls) out.push_back(reinterpret_cast<id>(k));
  return out;
}
int World::Refs(id o) const {
  QM_LOCKED;
  const obj* p = impl_->get(o);
  // A permanent object stays at 1 whatever is retained, and an unknown handle gives 0 like a
  // deallocated one.
  return p ? p->refs : 0;
}
std::vector<Call> World::Calls() const {
  QM_LOCKED;
  return impl_->calls;
}
std::vector<std::string> World::Unknown() const {
  QM_LOCKED;
  return impl_->unknown;
}
void World::ClearCalls() {
  QM_LOCKED;
  impl_->calls.clear();
}
void World::CollectFaults() {
  QM_LOCKED;
  // Cannot be switched off again: from here on faults are only listed, and the test has to read
  // them itself.
  impl_->collect = true;
}
std::vector<std::string> World::TakeFaults() {
  QM_LOCKED;
  return std::exchange(impl_->faults, {});
}
// Checks for leaks early so that a test can read them. The destructor checks again, so a test that
// expects leaks must call CollectFaults first or it fails.
std::vector<std::string> World::EndFaults() {
  QM_LOCKED;
  impl_->checkLeaks();
  return std::exchange(impl_->faults, {});
}

#undef QM_LOCKED

}  // namespace quillowmar::platform::mac::sim
