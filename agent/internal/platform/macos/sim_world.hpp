// A simulated macOS for tests: a Frameworks binding whose functions and
// messages act on an in-memory world of displays with pixels, permission
// answers, input events, a pasteboard, an application with its run loop and
// panels, and an Objective-C runtime with classes, selectors and the one
// class the program registers. Every call is recorded.
//
// The world is strict where a Mac would crash, raise or leak: a double
// release, a release of an autoreleased object, CFRelease(NULL), a message to
// a deallocated object, an autoreleased object made on a thread without a
// pool, AppKit's windows and controls or the run loop used off the main
// thread, Objective-C used on a second thread before an NSThread was
// detached, nil passed where the frameworks raise, and what is still alive
// when the world ends (leaks). Each such fault fails the running test
// (gtest's ADD_FAILURE) unless the test collects them (CollectFaults).
// stringWithUTF8String: gives nil for invalid UTF-8, as on a Mac; bitmap
// contexts lay pixels out as their bitmap info says and refuse what
// CoreGraphics refuses.
//
// One world is installed at a time (the C functions find it through a
// process-wide pointer); it is installed by its constructor and removed by
// its destructor. All members may be called from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/platform/macos/frameworks.hpp"

namespace quillowmar::platform::mac::sim {

struct Display {
  uint32_t ID = 0;
  cgRect Bounds;  // in global points
  int Scale = 1;  // pixels per point (2 on a Retina display)
};

// The colour of pixel (x, y) of a display's image: R = x, G = y (low 8 bits),
// B = the display ID's low 8 bits, A = 255.
std::array<uint8_t, 4> PixelAt(uint32_t display, int x, int y);

// An input event as it was made and what happened to it afterwards.
struct Event {
  enum class Kind { Mouse, Keyboard, Scroll };
  Kind kind = Kind::Mouse;
  uint32_t type = 0;  // the creation type, changed by CGEventSetType
  cgPoint position;
  uint32_t button = 0;
  uint16_t key = 0;
  bool down = false;
  uint32_t units = 0;
  uint32_t wheelCount = 0;
  std::array<int32_t, 3> wheel{};
  bool flagsSet = false;
  uint64_t flags = 0;
  bool typeSet = false;
  std::map<uint32_t, int64_t> fields;
  std::u16string unicode;  // set by CGEventKeyboardSetUnicodeString
  bool posted = false;
  uint32_t tap = 0;
  bool released = false;
};

// What capture did: made and released objects and the last context.
struct CaptureStats {
  int imagesMade = 0, imagesReleased = 0;
  int spacesMade = 0, spacesReleased = 0;
  int contextsMade = 0, contextsReleased = 0;
  int draws = 0;
  int32_t interpolation = -1;
  uint32_t bitmapInfo = 0;
  size_t width = 0, height = 0, bitsPerComponent = 0, bytesPerRow = 0;
  void* data = nullptr;
  cgRect drawRect;
  int imageWidth = 0, imageHeight = 0;  // pixels of the last drawn image
};

// One message sent or C function called, in order.
struct Call {
  std::string what;  // "CGMainDisplayID" or "NSPasteboard clearContents"
  bool inPool = false;  // an autorelease pool was open on the calling thread
  std::thread::id thread;
};

class World : public MsgDispatch {
 public:
  World();
  ~World() override;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const Frameworks& fw() const { return fw_; }
  // Without the screen-recording queries (older systems).
  void RemoveScreenCaptureQueries();

  // Displays and capture.
  void SetDisplays(std::vector<Display> displays, uint32_t mainID);
  void SetDisplayListError(int32_t code);
  void SetImageFails(bool fails);
  void SetContextFails(bool fails);
  CaptureStats Capture() const;

  // Permissions.
  void SetScreenRecording(bool allowed);
  void SetAccessibility(bool trusted);
  int PreflightCalls() const;
  int ScreenPrompts() const;  // CGRequestScreenCaptureAccess calls
  int AXChecks() const;       // AXIsProcessTrusted calls
  int AXPrompts() const;      // AXIsProcessTrustedWithOptions with the prompt option true

  // Input events, in the order they were made.
  void SetEventsFail(bool fails);
  std::vector<Event> Events() const;
  std::vector<Event> Posted() const;  // in the order they were posted

  // The general pasteboard.
  int64_t ChangeCount() const;
  void CopyText(const std::string& text);  // as another application copies
  void CopyFiles(const std::vector<std::string>& paths);
  void CopyImage();
  std::string Text() const;
  std::vector<std::string> Files() const;
  std::vector<std::string> Types() const;
  void RefuseWrites(bool refuse);

  // The application and its run loop. The thread inside NSApplication run
  // is the main thread; RunPending runs what waits for it on the caller's
  // thread instead (for tests without a running loop).
  id Application() const;
  bool Running() const;
  bool WaitRunning(bool running, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  size_t RunPending();
  size_t PendingPerforms() const;
  std::vector<id> PostedEvents() const;  // NSEvents posted to the application
  // Click sends the button's action to its target, as the main thread would.
  void Click(id button);
  void FailPanels(bool fail);
  // The main thread is the one inside NSApplication run, else the one in
  // RunPending, else the one that made the world or last called
  // BecomeMainThread (a test's stand-in for the process's first thread).
  void BecomeMainThread();
  // NSThreads detached (each has run its selector and ended).
  int DetachedThreads() const;
  void FailClassRegistration(bool fail);

  // Objects.
  std::string ClassOf(id obj) const;
  std::string StringOf(id obj) const;  // NSString text, NSURL path
  // Prop is what an object was told: a one-argument setter "setX:" keeps its
  // argument as "X" ("Level", "Title", "StringValue", "Frame" …); panels keep
  // "contentRect", "styleMask", "backing", "defer", "visible" (objcBool),
  // "centered", "fronted" (int64_t count); buttons "Title", "target",
  // "action"; labels "StringValue"; NSEvents their nine arguments by name
  // ("type", "location", … "data2"); the application "activationPolicy" and
  // "stopped".
  std::optional<MsgValue> Prop(id obj, const std::string& name) const;
  // PropString is the text of the NSString a property holds ("" if none).
  std::string PropString(id obj, const std::string& name) const;
  std::vector<id> Items(id obj) const;                                 // array elements, subviews
  std::vector<id> Instances(const std::string& cls) const;             // made with alloc or a factory
  int Refs(id obj) const;

  // Faults: CollectFaults keeps them for TakeFaults instead of failing the
  // test; EndFaults adds the leak check of the world's end and takes all.
  void CollectFaults();
  std::vector<std::string> TakeFaults();
  std::vector<std::string> EndFaults();

  std::vector<Call> Calls() const;
  std::vector<std::string> Unknown() const;  // selectors the world does not answer
  void ClearCalls();

  MsgValue Send(id self, SEL op, std::span<const MsgValue> args) override;

  struct impl;  // the C functions' view

 private:
  Frameworks fw_;
  std::unique_ptr<impl> impl_;
};

}  // namespace quillowmar::platform::mac::sim
