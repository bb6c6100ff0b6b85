/*
 * Reads the update status from a file and shows it as two lines, at once and again after each
 * tick, blocking the caller until the context ends.
 */
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "internal/base/ticker.hpp"
#include "internal/update/update.hpp"

namespace quillowmar::cmd {

void showUpdateStatus(const base::Ctx& ctx, platform::UpdateDisplay& display, const std::string& path) {
  base::Ticker tick(ctx->clock(), kUpdateRefresh);
  const auto zone = update::LocalZone();
  for (;;) {
    auto st = update::ReadStatus(path);
    update::Status status;
    if (st) {
      status = std::move(*st);
    } else {
      // Without a readable status, the running version is still shown.
      status.Version = std::string(winsvc::kVersion);
    }
    auto [first, second] = status.Lines(zone);
    display.ShowUpdate(first, second);
    if (!tick.Wait(ctx) || ctx->Done()) return;
  }
}

}  // namespace quillowmar::cmd
