// Wiping secrets out of memory that is going to be reused.
#pragma once

#include <cstddef>

namespace quillowmar::base {

// WipeStack overwrites the given number of bytes of the calling thread's
// stack below the caller's frame with zeros: what functions called before
// left in their frames (a decoded password in a parser's buffer, a key
// derivation's state) is gone before the stack is used for anything else.
void WipeStack(size_t bytes = 64 * 1024);

}  // namespace quillowmar::base
