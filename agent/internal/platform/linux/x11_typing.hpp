// Typing text as characters on an X display, whatever the keyboard layout:
// each character is looked up in the server's current XKB keyboard map (the
// key, and the modifiers that select its level in the current group); a
// character the map lacks is bound to a spare keycode, which keeps it until
// the spare is needed for another character or Restore gives it back.
// X11's headers stay inside x11_typing.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace quillowmar::platform {

class X11Typer {
 public:
  // Type presses and releases the keys for text through XTest (on dpy, which
  // the caller serialises) and returns the characters it could not type.
  // "\n", "\r" and "\r\n" are one Return, "\t" a Tab; other control
  // characters are not typed. Modifiers held before are held again after
  // each character.
  std::u32string Type(_XDisplay* dpy, std::u32string_view text);
  // Restore empties the spare keycodes this typer bound.
  void Restore(_XDisplay* dpy);
  // The spare keycodes bound at the moment (for tests).
  std::vector<unsigned> Spares() const;

  struct Binding {
    unsigned keycode = 0;
    unsigned long keysym = 0;
    uint64_t used = 0;  // the Type call that used it last
  };

 private:
  std::vector<Binding> bound_;
  uint64_t tick_ = 0;
};

}  // namespace quillowmar::platform
