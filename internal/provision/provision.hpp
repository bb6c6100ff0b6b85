// The tenant assignment an installer file may carry at its very end: a JSON
// payload, its length (4 bytes, big-endian) and the magic "QUILLOWMAR-PROV1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/json.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::provision {

inline constexpr std::string_view kMagic = "QUILLOWMAR-PROV1";
inline constexpr size_t kMaxPayload = 4096;

struct Payload {
  std::string Server{};
  std::string Key{};
  std::string PasswordHash{};
  bool Silent = false;

  bool operator==(const Payload&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{Always("server", &Payload::Server), Always("key", &Payload::Key),
                      OmitEmpty("password_hash", &Payload::PasswordHash), OmitEmpty("silent", &Payload::Silent)};
  }
};

// ReadAt fills n bytes from offset off of the file, or fails.
using ReadAt = std::function<base::Status(int64_t off, char* buf, size_t n)>;

// Has reports whether a file of the size ends with the magic.
bool Has(const ReadAt& readAt, int64_t size);

// ReadFrom reads and checks the trailer of a file of the size; the server
// comes back as "https://host[:port]".
base::Result<Payload> ReadFrom(const ReadAt& readAt, int64_t size);

// Read is ReadFrom on the file at path; file errors pass through unchanged.
base::Result<Payload> Read(const std::string& path);

// Parse is ReadFrom on a file held in memory.
base::Result<Payload> Parse(std::string_view file);

// Trailer appends the trailer for the payload's JSON text (tests, tools).
std::string Trailer(std::string_view json);

}  // namespace quillowmar::provision
