#include "agent/cmd/quillowmar-agent/modes.hpp"

namespace quillowmar::cmd {

// collectFileDrag would write the dragged files as one JSON array; this
// build has no file-drag collector.
base::Status collectFileDrag(const std::vector<std::string>& args, std::ostream& /*out*/) {
  if (!args.empty()) return base::Fail(base::Error("collect-file-drag erwartet keine Argumente"));
  return base::Fail(base::ErrNotSupported());
}

}  // namespace quillowmar::cmd
