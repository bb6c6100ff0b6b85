// The HTML character references of device pages: named ones (the full list,
// the legacy names also without ";"), decimal and hexadecimal ones (the C1
// range read as windows-1252).
#pragma once

#include <string>
#include <string_view>

namespace quillowmar::netscan {

// htmlUnescape decodes HTML character references.
std::string htmlUnescape(std::string_view s);

}  // namespace quillowmar::netscan
