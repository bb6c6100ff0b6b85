#include "agent/cmd/quillowmar-agent/flags.hpp"
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"

namespace quillowmar::cmd {

using base::Fail;
using base::Status;

base::Result<InstallFlags> parseInstallFlags(const std::vector<std::string>& args, std::ostream& err) {
  InstallFlags f;
  FlagSet flags("install", err);
  flags.String(&f.key, "key", "", "Registrierungsschlüssel aus der Admin-Oberfläche");
  flags.Bool(&f.enroll, "enroll", false, "Registrierung im Browser bestätigen");
  flags.String(&f.provision, "provision", "",
               "Installer mit hinterlegtem Mandanten (liest Server und Schlüssel daraus)");
  flags.String(&f.server, "server", std::string(winsvc::DefaultPortalURL()), "Server-URL");
  if (auto st = flags.Parse(args); !st) return Fail(st.error());
  return f;
}

Status install(const std::vector<std::string>& args, std::ostream& err) {
  auto flags = parseInstallFlags(args, err);
  if (!flags) return Fail(flags.error());
  return Fail(base::ErrNotSupported());
}

Status uninstall() { return Fail(base::ErrNotSupported()); }

}  // namespace quillowmar::cmd
