// Build-time values of the program: its version, the default portal URL and
// the maker's domain (both set by the build's cache variables).
#pragma once

#include <string_view>

namespace quillowmar::winsvc {

inline constexpr std::string_view kVersion = "1.0.36";

// DefaultPortalURL is the server used when none is configured (https origin,
// no trailing "/").
std::string_view DefaultPortalURL();
// MakerDomain is the maker's bare domain (its www form is "www." + it).
std::string_view MakerDomain();

}  // namespace quillowmar::winsvc
