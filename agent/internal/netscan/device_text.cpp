#include "agent/internal/netscan/device_text.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>

#include "internal/base/text.hpp"

namespace quillowmar::netscan {

namespace {

// decodeRune reads one code point at s[i]; it returns its length, or 0 for
// an invalid sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto [rune, n] = base::DecodeRune(s, i);
  if (rune == base::kReplacementRune && n == 1) return 0;
  r = rune;
  return n;
}

const RE2& hostRE() {
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$");
  return re;
}

}  // namespace

std::string clean(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  size_t runes = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size() && runes < limit;) {
    char32_t r = 0;
    size_t n = decodeRune(text, i, r);
    if (n == 0) {  // not UTF-8: dropped
      ++i;
      continue;
    }
    std::string_view piece = text.substr(i, n);
    i += n;
    if (r < 32 || r == 127 || base::IsUnicodeSpace(r)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      ++runes;
      pendingSpace = false;
      if (runes >= limit) break;
    }
    out += piece;
    ++runes;
  }
  return out;
}

bool hostLike(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), hostRE())) return false;
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return false;
  std::string l = base::LowerASCII(text);
  for (const char* reserved : {"default", "unknown", "localhost", "example.com", "localhost.localdomain"})
    if (l == reserved) return false;
  return true;
}

// U+FDD0, a noncharacter that no device text has reason to carry.
constexpr std::string_view kMark = "\xEF\xB7\x90";

std::string markInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += kMark;
      ++i;
    } else {
      out += s.substr(i, n);
      i += n;
    }
  }
  return out;
}

std::string dropMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at; (at = s.find(kMark)) != std::string_view::npos;) {
    out += s.substr(0, at);
    s.remove_prefix(at + kMark.size());
  }
  out += s;
  return out;
}

}  // namespace quillowmar::netscan
