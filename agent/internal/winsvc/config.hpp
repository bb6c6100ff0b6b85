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

// LoadConfig reads (ReadPrivateFile) and checks agent.json at path: a
// folder or file that is not this user's own is refused; a missing file keeps the
// does-not-exist error (kNotExist); an empty member gives "incomplete agent
// configuration". A server that migrateServer changes is written back at
// once (a failed write is ignored) and the new server is returned.
base::Result<Config> LoadConfig(const std::string& path);

// SaveConfig writes the record, indented, with savePrivateFile.
base::Status SaveConfig(const std::string& path, std::string_view server, std::string_view deviceID,
                        std::string_view token);

// savePrivateFile writes data to path atomically and owner-only (0600):
// through a ".agent-" temporary file in the same directory and a rename,
// after which the directory is synced, so that the new file survives a
// power loss. Readers see either the old or the new file; no temporary file
// is left.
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

// Layout is how the agent's folders lie: the Mac keeps configuration and
// logs together below Library; other systems follow the XDG base directory
// rules, configuration and logs apart.
enum class Layout { kMac, kXDG };
#if defined(__APPLE__)
inline constexpr Layout kLayout = Layout::kMac;
#else
inline constexpr Layout kLayout = Layout::kXDG;
#endif

// Dirs are the agent's folders.
struct Dirs {
  std::string config;  // agent.json, host-password.hash, update-status.json
  std::string logs;    // helper.log, host.log
};

// EnvLookup returns an environment variable's value, nullptr when unset.
using EnvLookup = const char* (*)(const char*);

// dirsFor gives the folders of a layout for a home directory ("" =
// unknown).
// kMac: <home>/Library/Application Support/Quillowmar for both, or
// TempDir()/quillowmar-agent without a home.
// kXDG: $XDG_CONFIG_HOME/quillowmar (default <home>/.config/quillowmar) and
// $XDG_STATE_HOME/quillowmar (default <home>/.local/state/quillowmar); a
// variable that is unset, empty or not an absolute path is ignored. Where
// neither the variable nor a home gives a folder, TempDir()/
// quillowmar-agent-<uid> serves for both: a name of this user's own, which
// ProtectDir makes and CheckPrivateDir verifies like any other.
Dirs dirsFor(Layout layout, std::string_view home, EnvLookup env);

// ConfigDir is the configuration folder of this system's layout for the
// user's home directory (homeDir()); LogDir the folder of the host's logs.
std::string ConfigDir();
std::string LogDir();
std::string configPath();        // ConfigDir()/agent.json
std::string hostPasswordPath();  // ConfigDir()/host-password.hash
std::string UpdateStatusPath();  // ConfigDir()/update-status.json

// homeDir is $HOME, else the user database's home directory, else "".
std::string homeDir();
// configDirFor and logDirFor are ConfigDir and LogDir for the given home
// directory ("" = unknown).
std::string configDirFor(std::string_view home);
std::string logDirFor(std::string_view home);
// legacyDirFor is where earlier builds for this system kept configuration
// and logs alike: <home>/Library/Application Support/Quillowmar ("" without
// a home).
std::string legacyDirFor(std::string_view home);

// ProtectDir creates dir and its missing parents with 0700 and sets dir
// itself to 0700, also when it existed with a wider permission. It refuses
// a dir that is a symbolic link or belongs to another user.
base::Status ProtectDir(const std::string& dir);

// CheckPrivateDir accepts only a folder of this user, not a symbolic link,
// that gives group and others no permission at all; any other gives an
// error that says what is wrong and how to mend it. A missing folder keeps
// kNotExist.
base::Status CheckPrivateDir(const std::string& dir);

// kMaxPrivateFile bounds a configuration file or secret.
inline constexpr size_t kMaxPrivateFile = 1 << 20;

// ReadPrivateFile reads a configuration file or secret: its folder must pass
// CheckPrivateDir, and the file, opened below that very folder without
// following a link, must be a regular file of this user that neither group
// nor others may write, of at most kMaxPrivateFile bytes. A missing file
// keeps kNotExist ("open <path>: …").
base::Result<std::string> ReadPrivateFile(const std::string& path);

// syncDir makes the entries of dir durable (after a rename into it).
base::Status syncDir(const std::string& dir);

}  // namespace quillowmar::winsvc
