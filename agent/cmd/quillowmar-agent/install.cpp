#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/client/api.hpp"
#include "agent/client/host_password.hpp"
#include "agent/cmd/quillowmar-agent/flags.hpp"
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "agent/internal/winsvc/service.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/provision/provision.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::cmd {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Quillowmar Host";
constexpr base::Duration kEnrollLimit = base::minutes(10);
constexpr base::Duration kRegisterLimit = base::seconds(60);
// kCopyLimit bounds the copy of the app and the removal of its quarantine mark.
constexpr base::Duration kCopyLimit = base::minutes(5);

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status saveCredentials(const client::Credentials& c) {
  return winsvc::SaveConfig(winsvc::configPath(), c.Server, c.DeviceID, c.Token);
}

}  // namespace

base::Result<InstallFlags> parseInstallFlags(const std::vector<std::string>& args, std::ostream& err) {
  InstallFlags f;
  FlagSet flags("install", err);
  flags.String(&f.key, "key", "", "Registrierungsschlüssel aus der Admin-Oberfläche");
  flags.String(&f.keyFile, "key-file", "",
               "Datei mit dem Registrierungsschlüssel, - für die Standardeingabe (nicht in der Prozessliste sichtbar)");
  flags.Bool(&f.enroll, "enroll", false, "Registrierung im Browser bestätigen");
  flags.String(&f.provision, "provision", "",
               "Installer mit hinterlegtem Mandanten (liest Server und Schlüssel daraus)");
  flags.String(&f.server, "server", std::string(winsvc::DefaultPortalURL()), "Server-URL");
  if (auto st = flags.Parse(args); !st) return Fail(st.error());
  if (!f.key.empty() && !f.keyFile.empty()) return Fail(Error("-key und -key-file schließen einander aus"));
  return f;
}

base::Result<std::string> readKeyFile(const std::string& path, int fd) {
  constexpr size_t kMaxKeyFile = 4096;
  const bool fromStdin = path == "-";
  const std::string name = fromStdin ? "der Standardeingabe" : path;
  base::UniqueFd own;
  if (!fromStdin) {
    // O_NONBLOCK: a FIFO in the file's place must not hold the open.
    own = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!own) return Fail(Errorf("Schlüsseldatei: %w", base::FromErrno(errno, "open", path)));
    struct stat st {};
    if (::fstat(own.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Errorf("Schlüsseldatei %s: keine reguläre Datei", path));
    }
    fd = own.Get();
  }
  std::string buf(kMaxKeyFile + 1, '\0');
  size_t got = 0;
  // Up to the end of the first line, or of the input.
  while (got < buf.size() && buf.find('\n') >= got) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      client::blankSecret(buf);
      return Fail(Errorf("Schlüssel aus %s: %w", name, base::FromErrno(e, "read", fromStdin ? "-" : path)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const size_t eol = buf.find('\n');
  if (eol >= got && got > kMaxKeyFile) {
    client::blankSecret(buf);
    return Fail(Errorf("Schlüssel aus %s: länger als %d Bytes", name, kMaxKeyFile));
  }
  std::string key(base::TrimSpace(std::string_view(buf).substr(0, std::min(eol, got))));
  client::blankSecret(buf);
  if (key.empty()) return Fail(Errorf("Schlüssel aus %s: leer", name));
  return key;
}

Status install(const std::vector<std::string>& args, std::ostream& err, const ModeDeps& deps) {
  auto flags = parseInstallFlags(args, err);
  if (!flags) return Fail(flags.error());
  auto exe = executablePath();
  if (!exe) return Fail(exe.error());
  if (Status st = winsvc::ProtectDir(winsvc::ConfigDir()); !st) {
    return Fail(Errorf("Konfigurationsverzeichnis: %w", st.error()));
  }
  (void)removeStaleTemps();
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg) {
    if (!base::Is(cfg.error(), base::ErrorKind::kNotExist)) {
      return Fail(Errorf("vorhandene Geräteregistrierung: %w", cfg.error()));
    }
    std::string key = flags->key;
    if (!flags->keyFile.empty()) {
      auto read = readKeyFile(flags->keyFile, STDIN_FILENO);
      if (!read) return Fail(read.error());
      key = std::move(*read);
    }
    std::string server = flags->server;
    std::string passwordHash;
    if (!flags->provision.empty() && key.empty() && !flags->enroll) {
      auto p = provision::Read(flags->provision);
      if (!p) return Fail(p.error());
      key = p->Key;
      server = p->Server;
      passwordHash = p->PasswordHash;
    }
    if (key.empty() && !flags->enroll) return Fail(Error("Registrierungsschlüssel fehlt (--key)"));
    auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), flags->enroll ? kEnrollLimit : kRegisterLimit);
    auto creds = flags->enroll ? client::Enroll(ctx, server, hostname(), confirmationOpener(deps), deps.transport)
                               : client::Register(ctx, server, std::string(base::TrimSpace(key)), hostname(), deps.transport);
    cancel();
    client::blankSecret(key);
    if (!creds) return Fail(creds.error());
    if (Status st = saveCredentials(*creds); !st) return st;
    if (!passwordHash.empty()) {
      if (Status st = client::SaveInitialHostPasswordHash(winsvc::hostPasswordPath(), passwordHash); !st) {
        return Fail(Errorf("Host-Kennwort aus dem Installer: %w", st.error()));
      }
    }
  }
  return winsvc::Install(*exe, deps.backend);
}

Status installHost(const std::string& exe, bool resume, const ModeDeps& deps) {
  Dialogs& d = *deps.dialogs;
  const std::string text =
      resume ? "Die Installation von Quillowmar Host wurde nicht abgeschlossen. Jetzt fortsetzen?"
             : "Quillowmar Host installieren?\n\nDieser Mac ist danach für autorisierte Techniker per Fernwartung "
               "erreichbar, solange ein Benutzer angemeldet ist. Im Browser melden Sie sich mit Ihrem "
               "Quillowmar-Konto an und ordnen den Mac Ihrem Mandanten zu.";
  if (!d.Confirm(kTitle, text, "Installieren", "Abbrechen")) return Ok();
  auto target = installApp(exe, deps);
  if (!target) return Fail(target.error());
  if (Status st = winsvc::ProtectDir(winsvc::ConfigDir()); !st) {
    return Fail(Errorf("Konfigurationsverzeichnis: %w", st.error()));
  }
  if (!resume) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), kEnrollLimit);
    auto creds = client::Enroll(ctx, deps.portal, hostname(), confirmationOpener(deps), deps.transport);
    cancel();
    if (!creds) return Fail(creds.error());
    if (Status st = saveCredentials(*creds); !st) return st;
  }
  if (!exists(winsvc::hostPasswordPath())) {
    if (Status st = setHostPassword({}, deps); !st) return st;
  }
  if (Status st = winsvc::Install(*target, deps.backend); !st) {
    return Fail(Errorf("Hintergrunddienst einrichten: %w", st.error()));
  }
  d.Message(kTitle,
            "Der Host läuft jetzt.\n\nErlauben Sie Quillowmar, wenn macOS danach fragt, die „Bildschirmaufnahme“ und "
            "die „Bedienungshilfen“ (Systemeinstellungen → Datenschutz & Sicherheit). Ohne diese Berechtigungen kann "
            "ein Techniker den Bildschirm weder sehen noch bedienen. Ohne Host-Kennwort sind Fernverbindungen "
            "gesperrt; Sie können es jederzeit über dieses Programm festlegen.",
            kIconNote);
  return Ok();
}

std::string bundlePath(const std::string& exe) {
  std::string p = fs::path(exe).parent_path().string();
  if (p.empty()) p = ".";
  while (p != "/" && p != ".") {
    std::string parent = fs::path(p).parent_path().string();
    if (parent.empty()) parent = ".";
    if (parent == p) break;
    if (p.size() > 3 && p.ends_with(".app")) return p;
    p = parent;
  }
  return {};
}

base::Result<std::string> installApp(const std::string& exe, const ModeDeps& deps) {
  const std::string bundle = bundlePath(exe);
  if (bundle.empty()) return exe;
  const std::string home = winsvc::homeDir();
  if (home.empty()) return Fail(Error("kein Benutzerverzeichnis gefunden"));
  const fs::path apps = fs::path(home) / "Applications";
  const fs::path target = apps / fs::path(bundle).filename();
  if (fs::path(bundle).lexically_normal() == target.lexically_normal()) return exe;
  std::error_code ec;
  const fs::path rel = fs::relative(exe, bundle, ec);
  if (ec || rel.empty()) return Fail(Errorf("Pfad im App-Paket: %s", ec ? ec.message() : std::string("leer")));
  fs::create_directories(apps, ec);
  if (ec) return Fail(Errorf("mkdir %s: %s", apps.string(), ec.message()));
  ::chmod(apps.c_str(), 0755);
  (void)winsvc::Uninstall(deps.backend);
  fs::remove_all(target, ec);
  if (ec) return Fail(Errorf("vorhandene Installation ersetzen: %w", Error(ec.message())));
  auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), kCopyLimit);
  base::Command ditto;
  ditto.argv = {"ditto", bundle, target.string()};
  ditto.combined_output = true;
  base::ProcessResult r = base::Exec(ctx, ditto);
  if (!r.status) {
    cancel();
    return Fail(Errorf("App nach %s kopieren: %v: %s", target.string(), r.status.error(), r.out));
  }
  base::Command xattr;
  xattr.argv = {"xattr", "-dr", "com.apple.quarantine", target.string()};
  xattr.combined_output = true;
  (void)base::Exec(ctx, xattr);
  cancel();
  return (target / rel).string();
}

}  // namespace quillowmar::cmd
