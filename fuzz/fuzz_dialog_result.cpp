// The dialog tool's output is read back with parseDialogResult and the
// dialog texts are cleaned with dialogText: any bytes must give a result
// that holds to their rules and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/platform/dialogs/dialog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto r = platform::parseDialogResult(in);
  // The button is a part of the input, and giving up needs a bar.
  if (r.button.size() > in.size()) std::abort();
  if (!r.button.empty() && in.find(r.button) == std::string_view::npos) std::abort();
  if (r.gaveUp && in.find('|') == std::string_view::npos) std::abort();
  const std::string clean = platform::dialogText(in);
  for (unsigned char c : clean) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
  return 0;
}
