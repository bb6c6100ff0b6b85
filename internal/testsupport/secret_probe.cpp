#include "internal/testsupport/secret_probe.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace quillowmar::testsupport {
namespace {

constexpr unsigned char kMask = 0xA5;
// Mappings larger than this are sanitizer shadow or reserved space, not
// where a program's buffers live.
constexpr size_t kLargestMapping = size_t{1} << 30;

// countIn counts the places in chunk[0, last] where the n bytes of secret
// start, each byte compared unmasked. Not instrumented: under a sanitizer
// the scan of a whole process would take minutes.
__attribute__((no_sanitize("address", "thread", "undefined"))) size_t countIn(const unsigned char* chunk, size_t last,
                                                                             const unsigned char* secret, size_t n,
                                                                             std::vector<size_t>* at) {
  size_t found = 0;
  for (size_t i = 0; i <= last; ++i) {
    if ((chunk[i] ^ kMask) != secret[0]) continue;
    size_t j = 1;
    while (j < n && (chunk[i + j] ^ kMask) == secret[j]) ++j;
    if (j == n) {
      ++found;
      if (at) at->push_back(i);
    }
  }
  return found;
}

}  // namespace

SecretProbe::SecretProbe(unsigned seed, size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    const char c = kAlphabet[(x >> 16) % (sizeof kAlphabet - 1)];
    masked_.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ kMask));
  }
}

void SecretProbe::Use(std::string_view prefix, std::string_view suffix,
                      const std::function<void(std::string_view)>& fn) const {
  std::vector<char> buf(prefix.size() + masked_.size() + suffix.size());
  memcpy(buf.data(), prefix.data(), prefix.size());
  for (size_t i = 0; i < masked_.size(); ++i) {
    buf[prefix.size() + i] = static_cast<char>(static_cast<unsigned char>(masked_[i]) ^ kMask);
  }
  memcpy(buf.data() + prefix.size() + masked_.size(), suffix.data(), suffix.size());
  fn(std::string_view(buf.data(), buf.size()));
  explicit_bzero(buf.data(), buf.size());
}

std::string SecretProbe::JsonEscaped() const {
  std::string out;
  char esc[8];
  for (char m : masked_) {
    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(m) ^ kMask);
    out += esc;
  }
  return out;
}

size_t SecretProbe::CopiesInMemory() const { return Scan(nullptr); }

std::string SecretProbe::Where() const {
  std::string out;
  Scan(&out);
  return out;
}

size_t SecretProbe::Scan(std::string* where) const {
  struct Range {
    uintptr_t from, to;
    std::string line;
  };
  std::vector<Range> ranges;
  {
    // smaps: a mapping's line, then its figures; one with nothing resident
    // holds no copy (sanitizers reserve terabytes that are never touched).
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool wanted = false;
    while (std::getline(maps, line)) {
      if (line.starts_with("Rss:")) {
        if (wanted && std::stoull(line.substr(4)) == 0) ranges.pop_back();
        wanted = false;
        continue;
      }
      const auto dash = line.find('-');
      const auto blank = line.find(' ');
      if (dash == std::string::npos || blank == std::string::npos || dash > blank ||
          line.find_first_not_of("0123456789abcdef") != dash) {
        continue;  // a figure line
      }
      std::istringstream in(line);
      std::string span, perms;
      in >> span >> perms;
      wanted = false;
      if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
      const uintptr_t from = std::stoull(span.substr(0, dash), nullptr, 16);
      const uintptr_t to = std::stoull(span.substr(dash + 1), nullptr, 16);
      if (to - from > kLargestMapping) continue;
      ranges.push_back({from, to, line});
      wanted = true;
    }
  }
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<size_t>(-1);
  // The allocator writes its own bookkeeping over the first bytes of a
  // freed block (up to 32 on glibc), so a left-over copy is recognised by
  // the second half of the secret.
  const size_t skip = masked_.size() / 2;
  const size_t n = masked_.size() - skip;
  constexpr size_t kChunk = 1 << 16;
  // Bytes are compared unmasked on the fly, so that the scan itself never
  // writes the plain secret anywhere; chunks overlap by the secret's length.
  std::vector<unsigned char> chunk(kChunk + n);
  const auto* secret = reinterpret_cast<const unsigned char*>(masked_.data()) + skip;
  size_t found = 0;
  for (const Range& r : ranges) {
    for (uintptr_t at = r.from; at < r.to; at += kChunk) {
      const size_t want = std::min<uintptr_t>(kChunk + n - 1, r.to - at);
      const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(n)) continue;
      // Only matches that start inside this chunk count (the overlap is the
      // next chunk's).
      const size_t last = std::min(static_cast<size_t>(got) - n, kChunk - 1);
      std::vector<size_t> at_offsets;
      found += countIn(chunk.data(), last, secret, n, where ? &at_offsets : nullptr);
      for (size_t off : at_offsets) {
        char at_text[32];
        std::snprintf(at_text, sizeof at_text, "%#lx", static_cast<unsigned long>(at + off));
        *where += std::string(at_text) + " in " + r.line + "\n";
      }
    }
  }
  ::close(fd);
  explicit_bzero(chunk.data(), chunk.size());
  return found;
}

}  // namespace quillowmar::testsupport
