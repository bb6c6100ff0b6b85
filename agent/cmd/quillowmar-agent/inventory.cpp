// The platform's inventory component for host mode: on Linux the system's
// own inventory (sysinfo), none on the Mac.
#include "agent/cmd/quillowmar-agent/modes.hpp"

#if !defined(__APPLE__)
#include "agent/internal/sysinfo/linux_inventory.hpp"
#endif

namespace quillowmar::cmd {

#if !defined(__APPLE__)
namespace {

class linuxInventory : public client::Inventory {
 public:
  explicit linuxInventory(base::LoggerPtr log) : log_(std::move(log)) { inv_.StartPrefetch(); }

  base::Result<inventory::Inventory> Collect(const base::Ctx& ctx) override {
    size_t cut = 0;
    auto got = inv_.Collect(ctx, sysinfo::kMaxReport, &cut);
    if (got && cut > 0) {
      log_->Printf("inventory: software list cut by %d entries to fit the report", static_cast<int>(cut));
    }
    return got;
  }
  inventory::UpdateRun WindowsUpdate(const base::Ctx& ctx, const inventory::UpdateRun& initial,
                                     const std::function<void(const inventory::UpdateRun&)>& update) override {
    return inv_.Update(ctx, initial, update);
  }

 private:
  base::LoggerPtr log_;
  sysinfo::LinuxInventory inv_;
};

}  // namespace
#endif

std::shared_ptr<client::Inventory> newPlatformInventory(base::LoggerPtr log) {
#if defined(__APPLE__)
  (void)log;
  return nullptr;  // the Mac build reports no inventory
#else
  return std::make_shared<linuxInventory>(log ? std::move(log) : base::Logger::Discard());
#endif
}

}  // namespace quillowmar::cmd
