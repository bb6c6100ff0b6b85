// Whole-file reading with Go-style errors.
#pragma once

#include <string>

#include "internal/base/fd.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base {

// ReadFile returns the whole file at path. Errors read "open <path>: …" or
// "read <path>: …" (kNotExist when the file is missing).
Result<std::string> ReadFile(const std::string& path);

// OpenRegularFile opens path for reading without blocking on what it names
// (a FIFO or a device would hold a plain open or read) and refuses anything
// but a regular file: "open <path>: not a regular file".
Result<UniqueFd> OpenRegularFile(const std::string& path);

}  // namespace quillowmar::base
