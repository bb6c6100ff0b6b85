// The run modes, the sub-commands and their helpers.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/client/client.hpp"
#include "agent/cmd/quillowmar-agent/run.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/result.hpp"
#include "internal/base/waker.hpp"

namespace quillowmar::cmd {

// Run modes.
base::Status quickSupport(const std::string& server, const ModeDeps& deps);
base::Status helper(const std::string& exe, const std::string& stopEvent, const ModeDeps& deps);
base::Status runHost(const std::string& exe, const ModeDeps& deps);
base::Status manageHost(const std::string& exe, const ModeDeps& deps);

// Sub-commands.
struct InstallFlags {
  std::string key;
  std::string keyFile;  // file holding the key, "-" for standard input (keeps it out of the argument list)
  bool enroll = false;
  std::string provision;
  std::string server;
};
// parseInstallFlags reads the flags of "install"; problems go to err.
base::Result<InstallFlags> parseInstallFlags(const std::vector<std::string>& args, std::ostream& err);
base::Status install(const std::vector<std::string>& args, std::ostream& err, const ModeDeps& deps);
// readKeyFile reads a registration key: the first line of the regular file
// at path, or of fd when path is "-" (a pipe, say), at most 4096 bytes,
// blanks around it dropped.
base::Result<std::string> readKeyFile(const std::string& path, int fd);
base::Status uninstall(const ModeDeps& deps);
base::Status openWebsite(const std::vector<std::string>& args);
base::Status collectFileDrag(const std::vector<std::string>& args, std::ostream& out);
base::Status setHostPassword(const std::vector<std::string>& args, const ModeDeps& deps);
base::Status configureHostAccess(const std::vector<std::string>& args, const ModeDeps& deps);

// Installation (install.cpp).
// installHost installs interactively: new (enrolls in the browser) or resuming.
base::Status installHost(const std::string& exe, bool resume, const ModeDeps& deps);
// installApp copies the app bundle holding exe into ~/Applications and
// returns the executable's path there (exe itself outside a bundle).
base::Result<std::string> installApp(const std::string& exe, const ModeDeps& deps);
// bundlePath is the enclosing directory whose name ends in ".app", or "".
std::string bundlePath(const std::string& exe);

// Management (manage.cpp).
base::Status manageMenu(const std::string& exe, const ModeDeps& deps);
base::Status configureHostPassword(const std::vector<std::string>& args, const ModeDeps& deps);
base::Status showHostAccess(const std::vector<std::string>& args, const ModeDeps& deps);
void linkTenant(const ModeDeps& deps);

// Update status (update_display.cpp): refreshes the interface's update
// lines from path every 5 s on ctx's clock until ctx ends.
inline constexpr base::Duration kUpdateRefresh = base::seconds(5);
void showUpdateStatus(const base::Ctx& ctx, platform::UpdateDisplay& display, const std::string& path);

// isEnrollmentAddress reports whether the whole text is a confirmation
// address of the host enrollment page.
bool isEnrollmentAddress(std::string_view address);
// kOpenCommand opens a URL with the desktop's default handler.
#if defined(__APPLE__)
inline constexpr const char* kOpenCommand = "open";
#else
inline constexpr const char* kOpenCommand = "xdg-open";
#endif
// kOpenerMoment is how long openBrowser waits for the open command.
inline constexpr base::Duration kOpenerMoment = base::seconds(2);
// openBrowser opens an http or https URL: it starts the open command and
// waits for it at most kOpenerMoment (openBrowserWithin: the given moment).
// A command that fails by then is the error, with what it wrote to standard
// error; one still running is taken as success and left running.
base::Status openBrowser(const std::string& url);
base::Status openBrowserWithin(const std::string& url, base::Duration moment);
// confirmationOpener opens a confirmation page through deps.openURL. On a
// terminal (deps.terminal) it also prints the address on a line of its own,
// for a browser on any device, and a browser that could not be opened is
// only reported there: the caller goes on waiting for the confirmation.
std::function<base::Status(const std::string&)> confirmationOpener(const ModeDeps& deps);
// removeStaleTemps removes the temporary files that writes of agent.json and
// the host password leave in the configuration folder when killed midway
// (each holds what it was writing); install, uninstall, the management menu
// and the run modes call it first.
int removeStaleTemps();
// OpenHostWebsite starts a detached "open-website" copy of the program,
// with the address when one is given.
base::Status OpenHostWebsite(const std::string& exe, const std::string& address);
// startSelf starts the executable with the arguments and does not wait.
base::Status startSelf(const std::string& exe, const std::vector<std::string>& args);

// kMaxLogSize is the size above which a log is rotated at opening; while
// it is written, it is rotated before a line would take it past this size.
inline constexpr long long kMaxLogSize = 5LL * 1024 * 1024;
// openLogFile opens the log file for appending, first moving a file larger
// than kMaxLogSize to path + ".1"; the logger rotates it again whenever a
// line would take it past kMaxLogSize. It refuses a symbolic link, anything but
// a regular file, a file of another user and a file with a second (hard)
// name; the file it opens is set to 0600, also when it existed.
base::Result<base::LoggerPtr> openLogFile(const std::string& path);
// openLog is openLogFile with a logger that discards everything when the
// file cannot be opened.
base::LoggerPtr openLog(const std::string& path);
// privateTempDir is "quillowmar-<uid>" in the temporary directory: created
// 0700, and only accepted as a directory of this user (not a link to one),
// which is then set to 0700.
base::Result<std::string> privateTempDir();
// openQuickSupportLog opens "quillowmar-quicksupport.log" in the temporary
// directory. When that is refused (another user may have put a link or a
// file of theirs there), it logs to the same name in privateTempDir(),
// saying why; failing that too, the logger discards everything.
base::LoggerPtr openQuickSupportLog();

// serviceOutput keeps the service's output file (host.log) below
// kMaxLogSize like the other logs: when the descriptors (standard output and
// error) write to that very file, they are switched to a pipe whose lines a
// task of its own writes to the file through a rotating logger, with date and
// time. It gives the descriptors back to the file, empties the pipe and joins
// the task when it goes. Elsewhere (a terminal, another file) it does nothing.
class serviceOutput {
 public:
  explicit serviceOutput(const std::string& path, std::vector<int> fds = {1, 2});
  ~serviceOutput();
  serviceOutput(const serviceOutput&) = delete;
  serviceOutput& operator=(const serviceOutput&) = delete;
  bool active() const { return task_.joinable(); }

 private:
  void pump();
  std::vector<int> fds_;
  std::string path_;
  int read_ = -1, write_ = -1;
  base::Waker stop_;
  base::LoggerPtr log_;
  std::thread task_;
};

// helperLogPath is helper.log in the log folder (winsvc::LogDir()).
std::string helperLogPath();
// migrateFolders moves an earlier build's folder into this system's folders
// once (winsvc::MigrateLegacyFolder), points an installed unit's output at
// the new log folder, and writes what it did to helper.log.
void migrateFolders();

// newPlatformInventory is the host's inventory component (Linux: the
// system's inventory, collecting as the user; the Mac: none).
std::shared_ptr<client::Inventory> newPlatformInventory(base::LoggerPtr log);

// executablePath is the absolute path of the running program.
base::Result<std::string> executablePath();
// hostname is the system's host name, empty when it cannot be read.
std::string hostname();

}  // namespace quillowmar::cmd
