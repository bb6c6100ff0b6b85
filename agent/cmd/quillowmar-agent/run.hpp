// The program's command line: sub-commands and run modes.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/client/client.hpp"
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
