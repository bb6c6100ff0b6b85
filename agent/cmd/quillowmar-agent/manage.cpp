#include "agent/cmd/quillowmar-agent/modes.hpp"

namespace quillowmar::cmd {

using base::Fail;
using base::Status;

Status manageHost(const std::string& /*exe*/) { return Fail(base::ErrNotSupported()); }

Status setHostPassword(const std::vector<std::string>& /*args*/) { return Fail(base::ErrNotSupported()); }

Status configureHostAccess(const std::vector<std::string>& /*args*/) { return Fail(base::ErrNotSupported()); }

}  // namespace quillowmar::cmd
