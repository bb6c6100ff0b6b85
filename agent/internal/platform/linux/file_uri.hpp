// File lists on a Linux clipboard: file:// URIs (percent-encoded bytes of
// the path) in a text/uri-list (one URI a line, lines ending in CR LF, "#"
// comments) or in the file managers' x-special/gnome-copied-files ("copy" or
// "cut" on the first line, then one URI a line). No X11 here, so the parsers
// can be tested and fuzzed on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace quillowmar::platform {

// FileURI is the file:// URI of an absolute path; every byte outside the
// unreserved characters and "/" is percent-encoded.
std::string FileURI(std::string_view path);

// PathOfFileURI gives the local path of a file URI ("file:///p",
// "file://localhost/p" or "file:/p"). Not a file URI, or one naming another
// host: an empty path, no error. A broken escape, a NUL byte or a path that
// is not absolute: an error.
base::Result<std::string> PathOfFileURI(std::string_view uri);

// ParseURIList takes the local paths of a text/uri-list in their order;
// comments, blank lines and URIs that are not local files are skipped. Any
// broken entry fails the whole list.
base::Result<std::vector<std::string>> ParseURIList(std::string_view text);

// ParseGnomeCopiedFiles takes the paths of an x-special/gnome-copied-files
// text, whose first line must be "copy" or "cut".
base::Result<std::vector<std::string>> ParseGnomeCopiedFiles(std::string_view text);

// FormatURIList and FormatGnomeCopiedFiles write the paths in those forms
// (the latter as a copy).
std::string FormatURIList(const std::vector<std::string>& paths);
std::string FormatGnomeCopiedFiles(const std::vector<std::string>& paths);

}  // namespace quillowmar::platform
