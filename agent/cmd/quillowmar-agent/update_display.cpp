#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "internal/update/update.hpp"

namespace quillowmar::cmd {

void showUpdateStatus(const base::Ctx& ctx, platform::UpdateDisplay& display, const std::string& path) {
  const auto clock = ctx->clock();
  base::MonoTime next = clock->Mono() + kUpdateRefresh;
  const auto zone = update::LocalZone();
  for (;;) {
    auto st = update::ReadStatus(path);
    update::Status status;
    if (st) {
      status = std::move(*st);
    } else {
      status.Version = std::string(winsvc::kVersion);
    }
    auto [first, second] = status.Lines(zone);
    display.ShowUpdate(first, second);
    // A tick that fell due meanwhile is taken at once, later ones are dropped.
    const base::MonoTime now = clock->Mono();
    if (now < next && !base::Sleep(ctx, next - now)) return;
    if (ctx->Done()) return;
    const base::MonoTime after = clock->Mono();
    next += kUpdateRefresh;
    while (next <= after) next += kUpdateRefresh;
  }
}

}  // namespace quillowmar::cmd
