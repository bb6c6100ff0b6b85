// Host is the scanner the entry point hands the client: scans through the
// engine with the real probes; deployments are not possible on this
// platform.
#pragma once

#include <string>

#include "internal/netscan/netscan.hpp"

namespace quillowmar::netscan {

inline constexpr const char* kDeployWindowsOnly =
    "Die Verteilung per PowerShell ist nur von einem Windows-Host aus möglich";

class Host : public NetScan {
 public:
  std::string Dir;  // the agent's configuration directory

  bool CanDeploy() override;
  DeployRun Deploy(const base::Ctx& ctx, const DeployRequest& req, DeployRun run,
                   const deployUpdate& update) override;
  ScanRun Scan(const base::Ctx& ctx, const Request& req, ScanRun run, const scanUpdate& update) override;
};

}  // namespace quillowmar::netscan
