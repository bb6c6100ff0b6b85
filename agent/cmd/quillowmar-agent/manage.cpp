#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::cmd {

using base::Fail;
using base::Status;

// The management menu needs an installed host, which this platform does not
// have yet; started without a mode, the agent says what to run instead.
Status manageHost(const std::string& /*exe*/) {
  return Fail(base::Errorf("%w – ohne Modus gibt es hier nichts zu verwalten. Starten Sie den Agenten mit "
                           "„-mode quicksupport -server URL“ für die Soforthilfe oder mit „-mode host“ für einen "
                           "eingerichteten Host; alle Optionen zeigt „-help“.",
                           base::ErrNotSupported()));
}

Status setHostPassword(const std::vector<std::string>& /*args*/) { return Fail(base::ErrNotSupported()); }

Status configureHostAccess(const std::vector<std::string>& /*args*/) { return Fail(base::ErrNotSupported()); }

}  // namespace quillowmar::cmd
