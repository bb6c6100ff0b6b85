#include "agent/internal/platform/linux/x11_typing.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>

#include <xkbcommon/xkbcommon.h>

// X11's headers come last: they define macros that clash with our names.
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#undef Status

namespace quillowmar::platform {
namespace {

constexpr unsigned kMapParts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbModifierMapMask;

// keymap owns one copy of the server's keyboard map.
class keymap {
 public:
  explicit keymap(Display* dpy) : xkb_(XkbGetMap(dpy, kMapParts, XkbUseCoreKbd)) {}
  ~keymap() {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
  }
  keymap(const keymap&) = delete;
  keymap& operator=(const keymap&) = delete;
  XkbDescPtr get() const { return xkb_; }

 private:
  XkbDescPtr xkb_;
};

// The group a key uses while the keyboard is in group, or -1 for a key
// without symbols.
int keyGroup(XkbDescPtr xkb, unsigned kc, int group) {
  int n = XkbKeyNumGroups(xkb, kc);
  if (n <= 0) return -1;
  if (group < n) return group;
  unsigned char info = XkbKeyGroupInfo(xkb, kc);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return n - 1;
    case XkbRedirectIntoRange: {
      int g = XkbOutOfRangeGroupNumber(info);
      return g < n ? g : 0;
    }
    default:
      return group % n;
  }
}

// The level that the modifiers mods select in a key type.
int levelFor(const XkbKeyTypeRec* t, unsigned mods) {
  unsigned m = mods & t->mods.mask;
  for (int i = 0; i < t->map_count; ++i) {
    const XkbKTMapEntryRec& e = t->map[i];
    if (e.active && e.mods.mask == m) return e.level;
  }
  return 0;
}

// The modifiers a key sets while held (its first level's SetMods action),
// 0 for any other key.
unsigned heldMods(XkbDescPtr xkb, unsigned kc, int group) {
  int g = keyGroup(xkb, kc, group);
  if (g < 0 || !XkbKeyHasActions(xkb, kc)) return 0;
  const XkbAction* a = XkbKeyActionEntry(xkb, kc, 0, g);
  if (a == nullptr || a->type != XkbSA_SetMods) return 0;
  if (a->mods.flags & XkbSA_UseModMapMods) return xkb->map->modmap[kc];
  return a->mods.mask;
}

struct place {
  unsigned keycode = 0;
  int level = 0;
  const XkbKeyTypeRec* type = nullptr;
};

// How to reach a level: modifier keys to press, held ones to let go of.
struct plan {
  std::vector<unsigned> press, release;
  int cost = 0;
};

class typing {
 public:
  typing(Display* dpy, XkbDescPtr xkb) : dpy_(dpy), xkb_(xkb) {
    XkbStateRec st{};
    XkbGetState(dpy, XkbUseCoreKbd, &st);
    group_ = st.group;
    mods_ = st.mods;
    fixed_ = static_cast<unsigned>(st.locked_mods | st.latched_mods);
    char down[32] = {};
    XQueryKeymap(dpy, down);
    for (unsigned kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      unsigned m = heldMods(xkb, kc, group_);
      if (m == 0) continue;
      if (down[kc / 8] & (1 << (kc % 8))) held_.push_back({kc, m});
      // For each modifier the key that sets it alone, else the first that
      // sets it with others.
      for (int bit = 0; bit < 8; ++bit) {
        if (!(m & (1u << bit))) continue;
        if (setter_[bit] == 0 || (m == (1u << bit) && std::popcount(setterMods_[bit]) > 1)) {
          setter_[bit] = kc;
          setterMods_[bit] = m;
        }
      }
    }
  }

  // Every key and level that produces the code point c (Return for 0x0D).
  std::vector<place> find(char32_t c) const {
    std::vector<place> out;
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      int g = keyGroup(xkb_, kc, group_);
      if (g < 0) continue;
      const XkbKeyTypeRec* t = XkbKeyKeyType(xkb_, kc, g);
      int width = XkbKeyGroupWidth(xkb_, kc, g);
      for (int level = 0; level < width && level < t->num_levels; ++level) {
        KeySym sym = XkbKeySymEntry(xkb_, kc, level, g);
        if (sym == NoSymbol || sym == XK_KP_Enter) continue;
        if (xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == c) out.push_back({kc, level, t});
      }
    }
    return out;
  }

  // The cheapest way to bring a key type to level, or none when the
  // modifiers it needs cannot be pressed or let go of.
  std::optional<plan> reach(const place& p) const {
    const unsigned tm = p.type->mods.mask;
    const unsigned cur = mods_ & tm;
    std::optional<plan> best;
    // Every combination of the type's modifiers, locked ones kept.
    for (unsigned x = 0; x <= 0xff; ++x) {
      if ((x & ~tm) != 0 || (x & fixed_ & tm) != (fixed_ & tm)) continue;
      if (levelFor(p.type, x) != p.level) continue;
      unsigned add = x & ~cur, drop = cur & ~x;
      plan pl;
      bool ok = true;
      for (int bit = 0; bit < 8 && ok; ++bit) {
        if (add & (1u << bit)) {
          if (setter_[bit] == 0) ok = false;
          else if (std::find(pl.press.begin(), pl.press.end(), setter_[bit]) == pl.press.end())
            pl.press.push_back(setter_[bit]);
        }
      }
      if (drop != 0) {
        unsigned gone = 0;
        for (const auto& [kc, m] : held_) {
          if (m & drop) {
            pl.release.push_back(kc);
            gone |= m;
          }
        }
        if ((gone & drop) != drop) ok = false;
      }
      if (!ok) continue;
      pl.cost = static_cast<int>(pl.press.size() + pl.release.size());
      if (!best || pl.cost < best->cost) best = std::move(pl);
    }
    return best;
  }

  // Types c if the map has it within reach.
  bool tryType(char32_t c) {
    std::optional<plan> best;
    unsigned keycode = 0;
    for (const place& p : find(c)) {
      auto pl = reach(p);
      if (pl && (!best || pl->cost < best->cost)) {
        best = std::move(pl);
        keycode = p.keycode;
      }
    }
    if (!best) return false;
    for (unsigned kc : best->release) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    for (unsigned kc : best->press) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
    for (auto it = best->press.rbegin(); it != best->press.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    for (unsigned kc : best->release) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    return true;
  }

 private:
  Display* dpy_;
  XkbDescPtr xkb_;
  int group_ = 0;
  unsigned mods_ = 0;
  unsigned fixed_ = 0;
  unsigned setter_[8] = {};
  unsigned setterMods_[8] = {};
  std::vector<std::pair<unsigned, unsigned>> held_;  // keys down now and the modifiers they set
};

// Binds c to a spare keycode (the one bound longest ago when none is free,
// but never one bound during this call). False: no keysym for c, or no
// spare keycode.
bool bindSpare(Display* dpy, XkbDescPtr xkb, std::vector<X11Typer::Binding>& bound, char32_t c, uint64_t tick) {
  xkb_keysym_t sym = xkb_utf32_to_keysym(c);
  if (sym == XKB_KEY_NoSymbol) return false;
  // Bindings the server's map no longer shows (another layout) are gone.
  std::erase_if(bound, [&](const X11Typer::Binding& b) {
    int g = keyGroup(xkb, b.keycode, 0);
    return g < 0 || XkbKeySymEntry(xkb, b.keycode, 0, g) != b.keysym;
  });
  unsigned spare = 0;
  for (unsigned kc = xkb->max_key_code; kc >= xkb->min_key_code && kc > 8 && spare == 0; --kc) {
    if (XkbKeyNumGroups(xkb, kc) == 0 && xkb->map->modmap[kc] == 0) spare = kc;
  }
  if (spare == 0) {
    auto lru = std::min_element(bound.begin(), bound.end(),
                                [](const X11Typer::Binding& a, const X11Typer::Binding& b) { return a.used < b.used; });
    if (lru == bound.end() || lru->used == tick) return false;
    spare = lru->keycode;
    bound.erase(lru);
  }
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy, static_cast<int>(spare), 2, syms, 1);
  XSync(dpy, False);
  bound.push_back({spare, sym, tick});
  return true;
}

}  // namespace

std::u32string X11Typer::Type(Display* dpy, std::u32string_view text) {
  std::u32string missed;
  ++tick_;
  // The map and the keyboard's state are read once, and again after a
  // spare keycode was bound; typing a character leaves both as they were.
  auto map = std::make_unique<keymap>(dpy);
  auto t = map->get() != nullptr ? std::make_unique<typing>(dpy, map->get()) : nullptr;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    if (c == U'\n' || c == U'\r') c = 0x0D;  // what Return types
    bool typeable = c == 0x0D || c == U'\t' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0));
    bool typed = false;
    if (typeable && t) {
      typed = t->tryType(c);
      if (!typed && c >= 0x20 && bindSpare(dpy, map->get(), bound_, c, tick_)) {
        t.reset();
        map = std::make_unique<keymap>(dpy);
        if (map->get() != nullptr) t = std::make_unique<typing>(dpy, map->get());
        typed = t && t->tryType(c);
      }
      if (typed) {
        for (Binding& b : bound_) {
          if (xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(b.keysym)) == c) b.used = tick_;
        }
      }
    }
    if (!typed) missed.push_back(text[i]);
  }
  XSync(dpy, False);
  return missed;
}

void X11Typer::Restore(Display* dpy) {
  for (const Binding& b : bound_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy, static_cast<int>(b.keycode), 1, &none, 1);
  }
  if (!bound_.empty()) XSync(dpy, False);
  bound_.clear();
}

std::vector<unsigned> X11Typer::Spares() const {
  std::vector<unsigned> out;
  for (const Binding& b : bound_) out.push_back(b.keycode);
  return out;
}

}  // namespace quillowmar::platform
