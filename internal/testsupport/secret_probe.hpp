// SecretProbe: a test secret that the test itself never holds in plain form
// except for the moment it is handed over, and a scan of the whole process's
// writable memory (heap, arenas, every thread's stack, data segments) for
// left-over plain copies of it. Tests use it to show that code which
// received the secret wiped every buffer it kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillowmar::testsupport {

class SecretProbe {
 public:
  // The secret is `length` printable characters derived from seed; it is
  // kept masked.
  explicit SecretProbe(unsigned seed, size_t length = 64);

  size_t size() const { return masked_.size(); }

  // Use builds text around the plain secret (prefix + secret + suffix) in a
  // buffer of its own, calls fn with it and wipes the buffer again. fn must
  // not keep a copy.
  void Use(std::string_view prefix, std::string_view suffix, const std::function<void(std::string_view)>& fn) const;

  // JsonEscaped is the secret written as JSON \u escapes only: a message
  // carrying it holds no plain copy; only a decoder makes one.
  std::string JsonEscaped() const;

  // CopiesInMemory counts the plain copies of the secret in the process's
  // writable memory mappings (read through /proc/self/mem, so freed or
  // poisoned memory is read too). A copy counts when the secret's second
  // half is there: a freed block's first bytes belong to the allocator.
  size_t CopiesInMemory() const;
  // Where lists the copies' addresses and mappings, for a failure message.
  std::string Where() const;

 private:
  size_t Scan(std::string* where) const;
  std::string masked_;
};

}  // namespace quillowmar::testsupport
