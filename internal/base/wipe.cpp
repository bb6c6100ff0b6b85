#include "internal/base/wipe.hpp"

#include <alloca.h>
#include <string.h>

namespace quillowmar::base {

[[gnu::noinline]] void WipeStack(size_t bytes) {
  auto* p = static_cast<unsigned char*>(alloca(bytes));
  explicit_bzero(p, bytes);
  // The compiler must not see the buffer as unused.
  asm volatile("" : : "r"(p) : "memory");
}

}  // namespace quillowmar::base
