// Key names and pointer scaling for the technician's input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quillowmar::input {

// Scan is a PC scan code (set 1) with its E0 prefix flag.
struct Scan {
  uint16_t Code = 0;
  bool Extended = false;
  friend bool operator==(Scan, Scan) = default;
  friend auto operator<=>(Scan, Scan) = default;
};

// Lookup gives the scan code of a browser key code name ("KeyA", "ArrowLeft", …).
std::optional<Scan> Lookup(std::string_view name);
// KeyNames is the number of names in the table.
size_t KeyNames();

// Button accepts the mouse buttons 0 (left), 1 (middle) and 2 (right).
inline bool Button(int64_t b) { return b >= 0 && b <= 2; }

inline constexpr int64_t kMaxWheel = 1200;
// Wheel clamps both deltas to -1200…1200.
std::pair<int, int> Wheel(int64_t dx, int64_t dy);

// scale maps a fraction 0…1 onto 0…size-1, rounding halves away from zero;
// 0 for a size below 1 or a fraction that is not a number.
int scale(int64_t size, double f);
// Point scales a pointer position given as fractions of the monitor.
std::pair<int, int> Point(int64_t width, int64_t height, double x, double y);

}  // namespace quillowmar::input
