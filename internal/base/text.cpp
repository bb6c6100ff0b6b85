/*
 * Decodes UTF-8 one code point at a time, forwards or from the end, and builds trimming on it.
 * Malformed input does not fail: it yields kReplacementRune with a length of 1, so a loop over the
 * text always moves on. The ASCII helpers work on bytes and leave other characters as they are.
 */
#include "internal/base/text.hpp"

namespace quillowmar::base {

// Needs i < s.size(). E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, length 3.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(i + k) >= lo && b(i + k) <= hi;
  };
  // C0 and C1 are left out, as they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t(c & 0x1F) << 6 | (b(i + 1) & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a lower second byte would be overlong; after ED a higher one would be a surrogate.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {char32_t(c & 0x0F) << 12 | char32_t(b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F), 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // These bounds keep the result within 0x10000 to 0x10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {char32_t(c & 0x07) << 18 | char32_t(b(i + 1) & 0x3F) << 12 | char32_t(b(i + 2) & 0x3F) << 6 |
                  (b(i + 3) & 0x3F),
              4};
    }
  }
  return {kReplacementRune, 1};
}

std::pair<char32_t, size_t> DecodeLastRune(std::string_view s, size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto [r, n] = DecodeRune(s, start);
  // For 'a' followed by a stray 0x80, decoding from 'a' stops short of end, so the stray byte
  // alone is the last rune.
  if (start + n != end) return {kReplacementRune, 1};
  return {r, n};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s, 0);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [r, n] = DecodeLastRune(s, s.size());
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string LastPathElement(std::string_view path) {
  // A path ending in a slash gives an empty string.
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace quillowmar::base
