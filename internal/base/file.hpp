// Whole-file reading with Go-style errors.
#pragma once

#include <sys/stat.h>

#include <chrono>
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

// ModTime is the modification time of a stat result (the field is st_mtim
// on Linux and st_mtimespec on the Mac).
inline std::chrono::system_clock::time_point ModTime(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace quillowmar::base
