// Whole-file reading with Go-style errors.
#pragma once

#include <string>

#include "internal/base/result.hpp"

namespace quillowmar::base {

// ReadFile returns the whole file at path. Errors read "open <path>: …" or
// "read <path>: …" (kNotExist when the file is missing).
Result<std::string> ReadFile(const std::string& path);

}  // namespace quillowmar::base
