// The program's command line: sub-commands and run modes.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/client/api.hpp"
#include "agent/client/client.hpp"
#include "agent/cmd/quillowmar-agent/dialogs.hpp"
#include "agent/internal/winsvc/service.hpp"
#include "agent/internal/platform/desktop.hpp"
#include "agent/internal/platform/ui.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::cmd {

// ModeDeps are what the run modes build on; tests replace them.
struct ModeDeps {
  std::function<base::Result<std::shared_ptr<platform::UI>>(const std::string&, base::LoggerPtr,
                                                             platform::HostActions)>
      newUI = platform::NewUI;
  std::function<base::Result<std::shared_ptr<platform::Desktop>>(const platform::DesktopOptions&)> newDesktop =
      platform::NewDesktop;
  std::function<base::Status(const base::Ctx&, client::Options)> runClient = client::Run;

  // What the installation and the management dialogs use.
  std::shared_ptr<Dialogs> dialogs = NewDialogs();
  // Opens a confirmation page or the portal (openBrowser).
  std::function<base::Status(const std::string&)> openURL;
  // Standard error when it is a terminal (else none): where the confirmation
  // address is shown besides the browser (confirmationOpener).
  std::ostream* terminal = nullptr;
  // The server that a new installation enrolls with (the default portal URL).
  std::string portal;
  // The HTTP client's extra trust anchor (tests only).
  client::Transport transport{};
  winsvc::Backend backend = winsvc::DefaultBackend();
  // The clock of the update status refresh.
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
  // The host's inventory component (newPlatformInventory); nullptr: none.
  std::function<std::shared_ptr<client::Inventory>(base::LoggerPtr)> newInventory;

  ModeDeps();
};

struct Env {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  ModeDeps deps;
};

// run executes the command line (the arguments after the program name).
base::Status run(const std::vector<std::string>& args);
base::Status run(const std::vector<std::string>& args, const Env& env);

// reportFailure writes the two lines of a failed run to standard error.
void reportFailure(const base::Error& err);

}  // namespace quillowmar::cmd
