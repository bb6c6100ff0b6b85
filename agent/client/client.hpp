// The client: the control connection to the server and everything it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/result.hpp"
#include "internal/netscan/netscan.hpp"

namespace quillowmar::platform {
class Desktop;
class UI;
}  // namespace quillowmar::platform

namespace quillowmar::client {

// Inventory collects device inventories and runs OS-update actions.
class Inventory {
 public:
  virtual ~Inventory() = default;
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
};

// Run keeps the control connection until ctx ends and returns ctx's error.
// Time (back-off, limits) runs on ctx's clock.
base::Status Run(const base::Ctx& ctx, Options opts);

}  // namespace quillowmar::client
