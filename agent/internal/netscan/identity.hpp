// What device identification learnt about one host, and the function type
// through which the scan engine asks for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"

namespace quillowmar::netscan {

// identity holds three texts, each empty when nothing was learnt.
struct identity {
  std::string Name;
  std::string Vendor;
  std::string Info;
};

using identifyFunc =
    std::function<identity(const base::Ctx&, const std::string& ip, const std::vector<int>& ports)>;

}  // namespace quillowmar::netscan
