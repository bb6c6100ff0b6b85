// The agent's configuration directory, its files, the registration record
// agent.json, owner-only atomic writes, and the server-URL rules.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::winsvc {

// Config is the device registration stored in agent.json.
struct Config {
  std::string Server{};    // https origin of the server, no trailing "/"
  std::string DeviceID{};  // device identity issued at registration
  std::string Token{};     // device secret issued at registration

  bool operator==(const Config&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    return std::tuple{
        Always("server", &Config::Server),
        Always("device_id", &Config::DeviceID),
        Always("token", &Config::Token),
    };
  }
};

// LoadConfig reads and checks agent.json at path: a missing file keeps the
// does-not-exist error (kNotExist); an empty member gives "incomplete agent
// configuration". A server that migrateServer changes is written back at
// once (a failed write is ignored) and the new server is returned.
base::Result<Config> LoadConfig(const std::string& path);

// SaveConfig writes the record, indented, with savePrivateFile.
base::Status SaveConfig(const std::string& path, std::string_view server, std::string_view deviceID,
                        std::string_view token);

// savePrivateFile writes data to path atomically and owner-only (0600):
// through a ".agent-" temporary file in the same directory and a rename.
// Readers see either the old or the new file; no temporary file is left.
base::Status savePrivateFile(const std::string& path, std::string_view data);

// kStaleTempAge is the age from which a temporary file of savePrivateFile
// is taken for the leftover of an interrupted write: a write under way
// touches its file within moments.
inline constexpr base::Duration kStaleTempAge = base::minutes(1);

// RemoveStaleTempFiles removes from dir the temporary files savePrivateFile
// leaves when its process dies mid-write (".agent-" and digits) whose last
// change is at least maxAge before now, and returns how many it removed.
// It looks only at regular files of this user, never follows a link, and
// leaves everything else alone; a directory it cannot read yields 0.
int RemoveStaleTempFiles(const std::string& dir, base::WallTime now, base::Duration maxAge = kStaleTempAge);

// migrateServer maps the maker's bare or www https URL (letter case and
// trailing "/" aside) to the default portal URL; any other server comes back
// unchanged, with false.
std::pair<std::string, bool> migrateServer(std::string_view server);

// WSURL turns the server URL and a path with optional "?query" into the
// ws/wss URL of that path on the server; "unsupported server scheme %q" for
// schemes other than http and https.
base::Result<std::string> WSURL(std::string_view server, std::string_view path);

// TempDir is $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// ConfigDir is <home>/Library/Application Support/Quillowmar, or
// TempDir()/quillowmar-agent when the home directory is unknown.
std::string ConfigDir();
std::string configPath();        // ConfigDir()/agent.json
std::string hostPasswordPath();  // ConfigDir()/host-password.hash
std::string UpdateStatusPath();  // ConfigDir()/update-status.json

// homeDir is $HOME, else the user database's home directory, else "".
std::string homeDir();
// configDirFor is ConfigDir for the given home directory ("" = unknown).
std::string configDirFor(std::string_view home);

// ProtectDir creates dir and its missing parents with 0700 and sets dir
// itself to 0700, also when it existed with a wider permission.
base::Status ProtectDir(const std::string& dir);

}  // namespace quillowmar::winsvc
