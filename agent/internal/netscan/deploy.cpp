// Deployment runs commands on other machines by PowerShell remoting, which
// only a Windows host can do: on this platform every target fails.
#include "agent/internal/netscan/host.hpp"

namespace quillowmar::netscan {

bool Host::CanDeploy() { return false; }

DeployRun Host::Deploy(const base::Ctx& ctx, const DeployRequest&, DeployRun run, const deployUpdate& update) {
  for (auto& r : run.Results) {
    if (Active(r.State)) {
      r.State = kStateFailed;
      r.Message = kDeployWindowsOnly;
    }
  }
  run.State = kStateFailed;
  run.FinishedAt = std::chrono::duration_cast<std::chrono::seconds>(ctx->clock()->Now().time_since_epoch()).count();
  update(run);
  return run;
}

}  // namespace quillowmar::netscan
