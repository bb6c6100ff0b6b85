// The CLIPBOARD selection of an X11 display, for the X11 desktop. It keeps a
// connection and a small unmapped window of its own, served by one task (the
// clipboard's X event loop): that task counts changes of the selection's
// owner (XFixes), converts the selection when asked (text and file lists,
// large contents through INCR) and, after SetText or SetFiles, owns the
// selection and answers other clients' requests until another client takes
// it. Callers hand their request to the task and wait for its answer; a
// conversion the owner does not answer fails after the time-out, which
// every piece of an INCR transfer renews, and a whole conversion fails after
// its overall limit, so an owner that trickles its answer costs little. A
// SetText or SetFiles that comes while a conversion runs does not wait for
// it: the conversion is dropped and its caller answered with the new
// contents. X11's headers stay in the .cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::platform {

// The error text of a read whose owner does not answer in time.
// A conversion that timed out fails with this text, of kind kDeadline.
inline constexpr const char* kClipboardTimeoutText = "Die Zwischenablage antwortet nicht";

class X11Clipboard {
 public:
  struct Options {
    std::string display;                                          // empty: $DISPLAY
    base::Duration timeout = std::chrono::seconds(1);             // a conversion without answer or progress
    // A whole conversion may take `total`, plus one second for every
    // `total_rate` bytes taken in so far (16 MiB, the most taken in, buy 16 s).
    base::Duration total = std::chrono::seconds(3);
    size_t total_rate = 1 << 20;
    size_t max_property = 0;  // largest property written at once (more goes by INCR); 0: the server's request limit
  };
  static base::Result<std::unique_ptr<X11Clipboard>> Open(const Options& opts);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Close ends the event loop and waits for it; later calls fail.
  void Close();

  // Sequence counts the changes of the selection's owner seen so far.
  uint32_t Sequence();
  // Text is the selection as UTF-8 (UTF8_STRING, else STRING or TEXT);
  // empty when nobody owns it or it holds no text.
  base::Result<std::string> Text();
  // Files are the local paths of a text/uri-list (else of
  // x-special/gnome-copied-files); empty when it offers neither.
  base::Result<std::vector<std::string>> Files();
  // SetText and SetFiles make the agent the selection's owner. When they
  // return, Sequence already counts the change.
  base::Status SetText(const std::string& text);
  base::Status SetFiles(const std::vector<std::string>& paths);

  // What went through INCR so far (for tests and logs).
  struct Counters {
    uint64_t incr_read = 0;  // conversions received in pieces
    uint64_t incr_sent = 0;  // answers sent in pieces, completed
  };
  Counters Stats();

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillowmar::platform
