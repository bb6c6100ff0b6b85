// Small text helpers shared by every package: white space trimming (ASCII
// or Unicode), UTF-8 decoding one character at a time, ASCII lower case and
// the last element of a slash-separated path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quillowmar::base {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// DecodeRune reads one UTF-8 character at s[i] (i < s.size()): its code
// point and length, or U+FFFD with length 1 for a byte that does not start
// a valid character (overlong forms, surrogates, values above U+10FFFF and
// cut sequences included).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// DecodeLastRune reads the character that ends at s[end-1] (0 < end <=
// s.size()); U+FFFD with length 1 when those bytes do not end a valid one.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s, size_t end);

// IsUnicodeSpace tells Unicode's white space (ASCII's six, NEL, NBSP and
// the space separators).
bool IsUnicodeSpace(char32_t r);

// TrimSpace drops ASCII white space (" \t\n\v\f\r") from both ends.
std::string_view TrimSpace(std::string_view s);

// TrimUnicodeSpace drops Unicode white space from both ends; bytes that are
// not UTF-8 are kept.
std::string_view TrimUnicodeSpace(std::string_view s);

// LowerASCII lowers the letters A to Z and keeps every other byte.
std::string LowerASCII(std::string_view s);

// LastPathElement is what follows the last '/' of path (all of it without
// one; "" when it ends in '/').
std::string LastPathElement(std::string_view path);

}  // namespace quillowmar::base
