// Texts that devices send (names, page titles, banners) made fit to show:
// one line of valid UTF-8 cut to a length, the test whether one looks like a
// host name, and the marking of bytes that are not UTF-8 so that the
// expression engine can read Latin-1 pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillowmar::netscan {

// clean keeps at most limit characters of text: bytes that are not UTF-8
// are dropped, each run of white space and control characters becomes one
// space (none at the ends).
std::string clean(std::string_view text, size_t limit);
// hostLike tells a host name (letters, digits, inner hyphens, dots; no
// address, nothing a device uses for "no name").
bool hostLike(std::string_view text);
// The expression engine matches only well-formed UTF-8, while device pages
// are often Latin-1: markInvalid replaces every byte that is not UTF-8 by
// one marker character (so that "." and "[^<]" match it as one character),
// dropMarks removes the markers from a match again (as clean would have
// removed the bytes).
std::string markInvalid(std::string_view s);
std::string dropMarks(std::string_view s);

}  // namespace quillowmar::netscan
