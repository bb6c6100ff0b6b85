/*
 * Decodes HTML character references into UTF-8 in one pass. htmlUnescape copies text up to an
 * ampersand and hands the rest to unescapeAt, which appends the decoded characters and tells how
 * many bytes it took; 0 leaves the ampersand as plain text. Decoded output is not scanned again,
 * so "&amp;lt;" becomes "&lt;".
 */
#include "agent/internal/netscan/html_entities.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/base/format.hpp"

namespace quillowmar::netscan {

namespace {

struct entity {
  std::string_view name;
  // second is 0 when the name stands for a single code point.
  char32_t first, second;
};

constexpr entity kEntities[] = {
#include "agent/internal/netscan/html_entities.inc"
};

// What numeric references to the C1 range mean in pages (windows-1252).
constexpr char32_t kC1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                              0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Binary search: the table must stay sorted by name in byte order, or names are missed. Null means
// no exact match.
const entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// unescapeAt decodes the reference at s[0] == '&' into out and returns how
// many bytes it took; 0 when there is none.
size_t unescapeAt(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t digits = i;
    uint32_t v = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9'                ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) break;
      // Held at 0x110000, one past the last code point, so that a long run of digits cannot wrap
      // round to a valid value.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    if (i == digits) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r = v;
    // "&#150;" is 0x96, index 22 of the table, and gives 0x2013, an en dash.
    if (v >= 0x80 && v <= 0x9F) {
      r = kC1[v - 0x80];
    } else if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      r = 0xFFFD;
    }
    base::AppendRune(out, r);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && i <= 33 && isAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  // The name keeps its semicolon, so "amp;" and "amp" are separate keys.
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) return 0;
  if (const entity* e = findEntity(name)) {
    base::AppendRune(out, e->first);
    if (e->second) base::AppendRune(out, e->second);
    return i;
  }
  // The legacy names also stand without ";", before any other text.
  for (size_t j = std::min<size_t>(name.size() - 1, 6); j > 1; --j) {
    // Longest prefix first: "&notit;" tries "notit", "noti", then finds "not". The result j + 1
    // counts the ampersand, so "it;" stays as text.
    if (const entity* e = findEntity(name.substr(0, j))) {
      base::AppendRune(out, e->first);
      if (e->second) base::AppendRune(out, e->second);
      return j + 1;
    }
  }
  return 0;
}

}  // namespace

std::string htmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t amp = s.find('&');
    out += s.substr(0, amp);
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp);
    size_t n = unescapeAt(s, out);
    if (n == 0) {
      out += '&';
      n = 1;
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace quillowmar::netscan
