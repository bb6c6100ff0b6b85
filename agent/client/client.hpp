// The client: the control connection to the server and everything it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/result.hpp"
#include "internal/inventory/inventory.hpp"
#include "internal/netscan/netscan.hpp"

namespace quillowmar::platform {
class Desktop;
class UI;
}  // namespace quillowmar::platform

namespace quillowmar::client {

// Inventory is the platform's component that collects device inventories
// and runs OS-update actions. WindowsUpdate reports every state it reaches
// through update and returns the final one.
class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual base::Result<inventory::Inventory> Collect(const base::Ctx& ctx) = 0;
  virtual inventory::UpdateRun WindowsUpdate(const base::Ctx& ctx, const inventory::UpdateRun& initial,
                                             const std::function<void(const inventory::UpdateRun&)>& update) = 0;
};

// NetScanner runs network scans and deployments.
using NetScanner = netscan::NetScan;

struct Options {
  std::string Server;
  std::string Mode;  // "quicksupport" or "host"
  std::string DeviceID;
  std::string Token;
  std::string HostPasswordPath;  // empty: no host password is enforced
  std::string Version;
  std::string Hostname;
  std::shared_ptr<platform::Desktop> Desktop;
  std::shared_ptr<platform::UI> UI;
  base::LoggerPtr Logger;          // none: discard
  base::Duration ConsentTimeout{};  // zero: 60 s
  std::shared_ptr<base::Chan<bool>> CodeRequests;  // true: request an access number, false: revoke it
  std::function<base::Status()> Restart;
  std::function<base::Status()> Update;
  std::shared_ptr<client::Inventory> Inventory;
  std::shared_ptr<NetScanner> NetScan;
  std::string LogPath;  // log whose tail may be sent; empty disables it
  // Liveness of the control and session sockets, in real time: pings after
  // half of IdleTimeout without a word from the server, the socket given up
  // after all of it; a write without progress for WriteStall ends it too.
  // Zero: the WebSocket layer's defaults (60 s, 30 s).
  base::Duration IdleTimeout{};
  base::Duration WriteStall{};
};

// Run keeps the control connection until ctx ends and returns ctx's error.
// Time (back-off, limits) runs on ctx's clock.
base::Status Run(const base::Ctx& ctx, Options opts);

}  // namespace quillowmar::client
