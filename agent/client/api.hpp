// The server's HTTPS JSON API around the device registration: registering
// with a key, enrolling through a confirmation in the browser, linking a
// further tenant, reading and changing host access, unregistering.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::client {

// Transport holds what tests change about the HTTP client: an extra
// certificate to trust. The program itself never sets it.
struct Transport {
  std::string ca_file{};
};

// Credentials are what registration and enrollment return.
struct Credentials {
  std::string Server;  // the server URL to store
  std::string DeviceID;
  std::string Token;
};

struct HostAccess {
  std::vector<std::string> Tenants;
  bool Direct = false;
};

// OpenURL opens the confirmation page; Progress reports a step of the link.
using OpenURL = std::function<base::Status(const std::string&)>;
using Progress = std::function<void(const std::string&)>;

// Time limits of the HTTP clients.
inline constexpr base::Duration kPortalRequestLimit = base::seconds(15);
inline constexpr base::Duration kLongRequestLimit = base::seconds(30);
// kPollInterval is the pause between two polls of a confirmation.
inline constexpr base::Duration kPollInterval = base::seconds(3);
// Response body limits.
inline constexpr size_t kBodyLimit = 4096;
inline constexpr size_t kAccessBodyLimit = 1 << 20;
inline constexpr size_t kRegisterErrorLimit = 512;

// hostPortalOrigin is "https://host[:port]" of a server URL that is https
// with a host name and no user information, query, fragment or path but "/".
std::optional<std::string> hostPortalOrigin(std::string_view server);

// ValidChallenge: unpadded URL-safe Base64 of 32 bytes (43 characters).
bool ValidChallenge(std::string_view s);

base::Result<Credentials> Register(const base::Ctx& ctx, std::string_view server, std::string_view key,
                                   std::string_view hostname, const Transport& tr = {});

// Enroll polls at once after opening the page, then on every tick of a
// 3-second ticker on ctx's clock, until the server confirms or ctx ends.
base::Result<Credentials> Enroll(const base::Ctx& ctx, std::string_view server, std::string_view hostname,
                                 const OpenURL& open, const Transport& tr = {});

// LinkTenant returns the tenant's display name; its polls wait for the tick
// before every request.
base::Result<std::string> LinkTenant(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                                     std::string_view token, const OpenURL& open, const Progress& progress,
                                     const Transport& tr = {});

base::Result<HostAccess> GetHostAccess(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                                       std::string_view token, const Transport& tr = {});

// ChangeHostAccess sends direct only when given, removeTenant only when not empty.
base::Status ChangeHostAccess(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                              std::string_view token, std::optional<bool> direct, std::string_view removeTenant,
                              const Transport& tr = {});

base::Status Unregister(const base::Ctx& ctx, std::string_view server, std::string_view deviceID,
                        std::string_view token, const Transport& tr = {});

// Decoders of the answers, for the fuzz target.
base::Status DecodeAnswerForFuzzing(std::string_view body);

}  // namespace quillowmar::client
