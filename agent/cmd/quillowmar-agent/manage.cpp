/*
 * Runs the dialogs through which a user manages the installed host on a Mac: password, access
 * grants, tenant links, restart and removal. manageHost decides from the stored registration and
 * the service state whether to install or to show manageMenu, which hands each choice to a
 * function here and loops until it is cancelled or the host is removed. The device's server, ID
 * and token are read from the config file again by the functions that need them. A cancelled
 * dialog travels as a kAborted failure, which the outer functions turn into success, so that
 * cancelling shows no error.
 */
#include <unistd.h>

#include <cerrno>

#include "agent/client/api.hpp"
#include "agent/client/host_password.hpp"
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "agent/internal/winsvc/service.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::cmd {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

constexpr const char* kTitle = "Quillowmar Host";
constexpr const char* kPasswordTitle = "Quillowmar Host-Kennwort";
constexpr const char* kAccessTitle = "Quillowmar Host – Freigaben";
// The deadline covers the whole linking call, which is also given a confirmation opener, hence
// minutes here and seconds for the other calls.
constexpr base::Duration kLinkLimit = base::minutes(10);
constexpr base::Duration kAccessLimit = base::seconds(30);
constexpr base::Duration kUnregisterLimit = base::seconds(30);
constexpr base::Duration kOpenLimit = base::seconds(30);

// These labels are also the keys manageMenu compares the choice with, so two entries must not
// share a text.
constexpr const char* kEntryPassword = "Host-Kennwort festlegen oder ändern";
constexpr const char* kEntryAccess = "Freigaben verwalten …";
constexpr const char* kEntryLink = "Mit weiterem Mandanten teilen …";
constexpr const char* kEntryPortal = "Quillowmar-Portal öffnen";
constexpr const char* kEntryScreen = "Berechtigung „Bildschirmaufnahme“ öffnen";
constexpr const char* kEntryAccessibility = "Berechtigung „Bedienungshilfen“ öffnen";
constexpr const char* kEntryRestart = "Host neu starten";
constexpr const char* kEntryUninstall = "Host deinstallieren …";

// Each text names the present state first and then what choosing it does. showHostAccess
// recognises the choice by these texts, so neither may start with kRevoke.
constexpr std::string_view kDirectOn = "Direktzugriff per Host-ID: ein – ausschalten";
constexpr std::string_view kDirectOff = "Direktzugriff per Host-ID: aus – einschalten";
constexpr std::string_view kRevoke = "Freigabe widerrufen: ";

bool aborted(const Status& st) { return !st && base::Is(st.error(), base::ErrorKind::kAborted); }

Status notInstalled(const base::Error& e) {
  return Fail(Errorf("zuerst muss der Quillowmar Host installiert und registriert sein: %w", e));
}

// Only ENOENT counts as missing; a file that cannot be reached for another reason, such as a
// closed directory, is taken as present.
bool fileMissing(const std::string& path) { return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT; }

// openSettings opens a pane of the system settings; the result does not matter.
void openSettings(const std::string& anchor, const ModeDeps& deps) {
  base::Command cmd;
  cmd.argv = {kOpenCommand, "x-apple.systempreferences:com.apple.preference.security?" + anchor};
  cmd.discard_output = true;
  // The menu runs this call in line, so it gets a deadline rather than an open-ended wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), kOpenLimit);
  (void)base::Exec(ctx, cmd);
  cancel();
}

// A file that is already gone counts as removed, so a removal that stopped halfway can be run
// again.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::FromErrno(errno, "remove", path));
  return Ok();
}

}  // namespace

// Three states lead on: no registration means a first installation, a registration with the
// service installed means the menu, and a registration without the service means installing with
// the flag set to true.
Status manageHost(const std::string& exe, const ModeDeps& deps) {
  (void)removeStaleTemps();
  Status result;
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg && base::Is(cfg.error(), base::ErrorKind::kNotExist)) {
    result = installHost(exe, false, deps);
  } else if (!cfg) {
    // A registration that exists but cannot be loaded stops here, so that no installation is
    // started over it.
    result = Fail(Errorf("vorhandene Geräteregistrierung: %w", cfg.error()));
  } else if (winsvc::Installed(deps.backend)) {
    result = manageMenu(exe, deps);
  } else {
    result = installHost(exe, true, deps);
  }
  // Failures from all branches are shown here once; the callees on these paths hand them up.
  // Cancelling falls through to Ok.
  if (!result && !aborted(result)) {
    deps.dialogs->Message(kTitle, result.error().Message(), kIconStop);
    return result;
  }
  return Ok();
}

Status manageMenu(const std::string& /*exe*/, const ModeDeps& deps) {
  Dialogs& d = *deps.dialogs;
  const std::vector<std::string> entries{kEntryPassword, kEntryAccess,        kEntryLink,    kEntryPortal,
                                         kEntryScreen,   kEntryAccessibility, kEntryRestart, kEntryUninstall};
  for (;;) {
    auto choice = d.Choose(kTitle, "Quillowmar Host ist installiert. Was möchten Sie tun?", entries);
    // Cancelling the menu comes back as a failure too; manageHost tells it from a real one.
    if (!choice) return Fail(choice.error());
    const std::string& c = *choice;
    if (c == kEntryPassword) {
      (void)setHostPassword({}, deps);
    } else if (c == kEntryAccess) {
      (void)configureHostAccess({}, deps);
    } else if (c == kEntryLink) {
      linkTenant(deps);
    } else if (c == kEntryPortal) {
      (void)deps.openURL(deps.portal + "/");
    } else if (c == kEntryScreen) {
      openSettings("Privacy_ScreenCapture", deps);
    } else if (c == kEntryAccessibility) {
      openSettings("Privacy_Accessibility", deps);
    } else if (c == kEntryRestart) {
      winsvc::RestartResult r = winsvc::RestartHost(deps.backend);
      if (!r.status) {
        d.Message(kTitle, base::Format("Der Host konnte nicht neu gestartet werden: %v %s", r.status.error(), r.output),
                  kIconStop);
      }
    } else if (c == kEntryUninstall) {
      if (!d.Confirm(kTitle, "Quillowmar Host von diesem Mac entfernen und das Gerät im Portal abmelden?",
                     "Deinstallieren", "Abbrechen")) {
        continue;
      }
      // A failed removal returns to the menu, where it can be chosen again; success must leave the
      // loop, since the other entries need an installed host.
      if (Status st = uninstall(deps); !st) {
        d.Message(kTitle, st.error().Message(), kIconStop);
        continue;
      }
      d.Message(kTitle, "Der Host wurde entfernt. Sie können die App „Quillowmar Host“ jetzt in den Papierkorb legen.",
                kIconNote);
      return Ok();
    }
  }
}

// Refuses arguments, so a password never arrives on the command line, and requires a loadable
// registration first. The two entries are asked for again until they pass the check and match;
// cancelling either one ends the function with nothing saved.
Status configureHostPassword(const std::vector<std::string>& args, const ModeDeps& deps) {
  if (!args.empty()) return Fail(Error("das Host-Kennwort wird ausschließlich im Einrichtungsdialog eingegeben"));
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg) return notInstalled(cfg.error());
  Dialogs& d = *deps.dialogs;
  const std::string path = winsvc::hostPasswordPath();
  const std::string prompt =
      std::string(fileMissing(path) ? "Neues Host-Kennwort festlegen" : "Host-Kennwort ändern") +
      "\n\nTechniker benötigen dieses Kennwort für den unbeaufsichtigten Zugriff auf diesen Mac. "
      "Mindestens 12 Zeichen. Verwenden Sie nicht Ihr Mac- oder Quillowmar-Anmeldekennwort.";
  std::string first;
  for (;;) {
    auto a = d.PromptSecret(kPasswordTitle, prompt);
    if (!a) return Fail(a.error());
    auto b = d.PromptSecret(kPasswordTitle, "Host-Kennwort zur Bestätigung erneut eingeben.");
    if (!b) {
      // The first entry is already in memory when the second prompt is cancelled, so it is blanked
      // before leaving.
      client::blankSecret(*a);
      return Fail(b.error());
    }
    // The entry's own check comes first, so a password it refuses gets that message even if the
    // repetition differs as well.
    Status check = client::CheckHostPasswordEntry(*a);
    if (check && *a != *b) check = Fail(Error("Die beiden Kennwörter stimmen nicht überein."));
    // Must follow the comparison above; from here on the second copy is not needed, whatever the
    // outcome.
    client::blankSecret(*b);
    if (check) {
      first = std::move(*a);
      break;
    }
    client::blankSecret(*a);
    d.Message(kPasswordTitle, check.error().Message(), kIconStop);
  }
  Status saved = client::SaveHostPassword(path, first);
  // Blanked before the result is looked at, so that the failure path does not keep the password
  // either.
  client::blankSecret(first);
  if (!saved) return Fail(Errorf("Host-Kennwort konnte nicht gespeichert werden: %w", saved.error()));
  d.Message(kPasswordTitle, "Host-Kennwort gespeichert. Es gilt ab der nächsten Fernwartungsverbindung.", kIconNote);
  return Ok();
}

// Wraps configureHostPassword for callers that show nothing themselves: real failures are
// displayed here and still returned, cancelling becomes Ok.
Status setHostPassword(const std::vector<std::string>& args, const ModeDeps& deps) {
  Status st = configureHostPassword(args, deps);
  if (st || aborted(st)) return Ok();
  deps.dialogs->Message(kPasswordTitle, st.error().Message(), kIconStop);
  return st;
}

// Has no successful end: the loop is left by cancelling the list, reported as kAborted, or by a
// failed call. configureHostAccess sorts the two apart.
Status showHostAccess(const std::vector<std::string>& args, const ModeDeps& deps) {
  if (!args.empty()) return Fail(Error("Host-Freigaben werden ausschließlich im lokalen Einstellungsdialog verwaltet"));
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg) return notInstalled(cfg.error());
  Dialogs& d = *deps.dialogs;
  for (;;) {
    // The state is fetched anew on each round, so the list shows what the server holds after a
    // change.
    auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), kAccessLimit);
    auto access = client::GetHostAccess(ctx, cfg->Server, cfg->DeviceID, cfg->Token, deps.transport);
    cancel();
    if (!access) return Fail(access.error());
    std::vector<std::string> entries{std::string(access->Direct ? kDirectOn : kDirectOff)};
    for (const std::string& t : access->Tenants) entries.push_back(std::string(kRevoke) + t);
    auto choice = d.Choose(kAccessTitle, "Das Host-Kennwort bleibt erforderlich. Änderungen gelten für neue Verbindungen.",
                           entries);
    if (!choice) return Fail(choice.error());
    std::optional<bool> direct;
    std::string remove;
    if (*choice == kDirectOn || *choice == kDirectOff) {
      // The new value is the opposite of the fetched one: with Direct true the list offers
      // kDirectOn, and choosing it sends false.
      direct = !access->Direct;
    } else if (choice->starts_with(kRevoke)) {
      // The tenant is what follows the prefix: "Freigabe widerrufen: Muster" gives "Muster".
      // direct stays empty then, so the request carries just the revocation.
      remove = choice->substr(kRevoke.size());
      if (!d.Confirm(kAccessTitle, "Freigabe für „" + remove + "“ wirklich widerrufen?", "Widerrufen", "Abbrechen")) {
        continue;
      }
    } else {
      continue;
    }
    // A new deadline is needed because the dialogs may have stood open longer than the 30 seconds
    // of the first one.
    auto [cctx, ccancel] = base::WithTimeout(base::Background(deps.clock), kAccessLimit);
    Status st = client::ChangeHostAccess(cctx, cfg->Server, cfg->DeviceID, cfg->Token, direct, remove, deps.transport);
    ccancel();
    if (!st) return st;
  }
}

Status configureHostAccess(const std::vector<std::string>& args, const ModeDeps& deps) {
  Status st = showHostAccess(args, deps);
  if (st || aborted(st)) return Ok();
  deps.dialogs->Message(kAccessTitle, st.error().Message(), kIconStop);
  return st;
}

// Returns nothing because it shows both success and failure itself; the menu simply continues
// afterwards.
void linkTenant(const ModeDeps& deps) {
  Dialogs& d = *deps.dialogs;
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg) {
    d.Message(kTitle, cfg.error().Message(), kIconStop);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), kLinkLimit);
  auto tenant = client::LinkTenant(ctx, cfg->Server, cfg->DeviceID, cfg->Token, confirmationOpener(deps), nullptr, deps.transport);
  cancel();
  if (!tenant) {
    d.Message(kTitle, tenant.error().Message(), kIconStop);
    return;
  }
  d.Message(kTitle, "Der Mac ist jetzt für den Mandanten „" + *tenant + "“ freigegeben.", kIconNote);
}

// The order matters: unregistering needs the token from the config, so that file goes after the
// service and the password. If an earlier step fails, the registration stays on disk for another
// attempt. Without a config file the server call is skipped and the local parts are still removed.
Status uninstall(const ModeDeps& deps) {
  (void)removeStaleTemps();
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg && !base::Is(cfg.error(), base::ErrorKind::kNotExist)) {
    return Fail(Errorf("Geräteregistrierung: %w", cfg.error()));
  }
  if (cfg) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(deps.clock), kUnregisterLimit);
    Status st = client::Unregister(ctx, cfg->Server, cfg->DeviceID, cfg->Token, deps.transport);
    cancel();
    if (!st) return st;
  }
  if (Status st = winsvc::Uninstall(deps.backend); !st) return st;
  if (Status st = removeFile(winsvc::hostPasswordPath()); !st) {
    return Fail(Errorf("Host-Kennwort entfernen: %w", st.error()));
  }
  if (Status st = removeFile(winsvc::configPath()); !st) {
    return Fail(Errorf("Geräteregistrierung entfernen: %w", st.error()));
  }
  (void)removeFile(winsvc::UpdateStatusPath());
  return Ok();
}

}  // namespace quillowmar::cmd
