#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/netscan/host.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/base/task.hpp"
#include "agent/client/api.hpp"

namespace quillowmar::cmd {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

// RequestSAS is the secure-attention action of the host desktop.
Status RequestSAS() { return Fail(base::ErrNotSupported()); }

std::string resultText(const Status& st) { return st ? std::string("<nil>") : st.error().Message(); }

// runUI runs the interface on this thread beside the client task, then
// cancels the client, waits for it and closes the desktop.
Status runUI(const std::shared_ptr<platform::UI>& ui, const std::shared_ptr<platform::Desktop>& desktop,
             const base::CancelFunc& cancel, std::thread& clientTask) {
  Status result = ui->Run();
  cancel();
  clientTask.join();
  (void)desktop->Close();
  return result;
}

// hostActions are the host interface's menu entries: the setup windows and
// the portal as programs of their own, an access number asked of the
// client (one request at a time), the link to another tenant (at most ten
// minutes).
platform::HostActions hostActions(const std::string& exe, const winsvc::Config& cfg,
                                  const std::shared_ptr<base::Chan<bool>>& codeRequests, const ModeDeps& deps) {
  platform::HostActions actions;
  actions.OpenHostPasswordSetup = [exe] { return startSelf(exe, {"set-host-password"}); };
  actions.OpenHostAccessSetup = [exe] { return startSelf(exe, {"configure-host-access"}); };
  actions.OpenHostWebsite = [exe] { return OpenHostWebsite(exe, ""); };
  actions.RequestUpdateCheck = []() -> Status { return Fail(base::ErrNotSupported()); };
  actions.RequestAccessCode = [codeRequests](bool request) -> Status {
    if (!codeRequests->TrySend(request)) return Fail(Error("eine Anfrage wird bereits bearbeitet"));
    return Ok();
  };
  actions.LinkTenant = [exe, cfg, transport = deps.transport](
                           std::function<void(const std::string&)> progress) -> base::Result<std::string> {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(10));
    auto tenant = client::LinkTenant(
        ctx, cfg.Server, cfg.DeviceID, cfg.Token, [exe](const std::string& url) { return OpenHostWebsite(exe, url); },
        std::move(progress), transport);
    cancel();
    return tenant;
  };
  return actions;
}

}  // namespace

Status quickSupport(const std::string& server, const ModeDeps& deps) {
#if defined(__APPLE__)
  auto ui = deps.newUI("quicksupport", nullptr, {});
#else
  // The desktop dialogs log what goes wrong with them (a dialog that could
  // not start), so the log is open before the interface.
  auto log = openQuickSupportLog();
  auto ui = deps.newUI("quicksupport", log, {});
#endif
  if (!ui) return Fail(ui.error());
#if defined(__APPLE__)
  auto log = openQuickSupportLog();
#endif
  platform::DesktopOptions dopts;
  dopts.Log = log;
  auto desktop = deps.newDesktop(dopts);
  if (!desktop) return Fail(desktop.error());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  (*ui)->OnExit(cancel);

  client::Options opts;
  opts.Server = server;
  opts.Mode = "quicksupport";
  opts.Version = std::string(winsvc::kVersion);
  opts.Hostname = hostname();
  opts.Desktop = *desktop;
  opts.UI = *ui;
  opts.Logger = log;
  std::thread clientTask([run = deps.runClient, ctx = ctx, opts = std::move(opts)]() mutable {
    (void)run(ctx, std::move(opts));
  });

  (*ui)->ShowStatus("Verbinde mit " + server + " …");
  return runUI(*ui, *desktop, cancel, clientTask);
}

Status helper(const std::string& exe, const std::string& stopEvent, const ModeDeps& deps) {
  const std::string logPath = helperLogPath();
  // The log folder is apart from the configuration folder on this system;
  // made here so that a host installed before it existed still logs.
  if (winsvc::kLayout == winsvc::Layout::kXDG) (void)winsvc::ProtectDir(winsvc::LogDir());
  auto log = openLog(logPath);
  // Under the service manager the output goes to host.log: bounded too.
  serviceOutput output(winsvc::HostLogPath());
  // Writes of agent.json and the host password that were killed midway
  // leave their temporary files (with all they held) behind.
  if (int n = removeStaleTemps(); n > 0) {
    log->Printf("removed %d temporary files of interrupted writes", n);
  }

  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  if (!cfg) {
    log->Printf("config: %v", cfg.error());
    return Fail(cfg.error());
  }

  auto codeRequests = std::make_shared<base::Chan<bool>>(1);

  auto ui = deps.newUI("host", log, hostActions(exe, *cfg, codeRequests, deps));
  if (!ui) return Fail(ui.error());

  platform::DesktopOptions dopts;
  dopts.HostMode = true;
  dopts.SAS = RequestSAS;
  dopts.Log = log;
  auto desktop = deps.newDesktop(dopts);
  if (!desktop) {
    log->Printf("desktop: %v", desktop.error());
    return Fail(desktop.error());
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  if (!stopEvent.empty()) log->Printf("helper shutdown event: %v", base::ErrNotSupported());
  (*ui)->ShowStatus("Verbinde mit dem Server …");

  // The update lines follow the client's context; their own clock is the
  // injectable one.
  auto [updateCtx, stopUpdates] = base::WithCancel(base::Background(deps.clock));
  auto stopWithClient = ctx->OnDone(stopUpdates);
  base::TaskGroup updates;
  if (auto display = std::dynamic_pointer_cast<platform::UpdateDisplay>(*ui)) {
    updates.Go("update-status",
               [uctx = updateCtx, display] { showUpdateStatus(uctx, *display, winsvc::UpdateStatusPath()); });
  }

  client::Options opts;
  opts.Server = cfg->Server;
  opts.Mode = "host";
  opts.Version = std::string(winsvc::kVersion);
  opts.DeviceID = cfg->DeviceID;
  opts.Token = cfg->Token;
  opts.HostPasswordPath = winsvc::hostPasswordPath();
  opts.Hostname = hostname();
  opts.Desktop = *desktop;
  opts.UI = *ui;
  opts.Logger = log;
  opts.CodeRequests = codeRequests;
  opts.LogPath = logPath;
  opts.Inventory = deps.newInventory ? deps.newInventory(log) : nullptr;
  auto scanner = std::make_shared<netscan::Host>();
  scanner->Dir = winsvc::ConfigDir();
  opts.NetScan = scanner;
  std::thread clientTask([run = deps.runClient, ctx = ctx, opts = std::move(opts), log, ui = *ui]() mutable {
    Status st = run(ctx, std::move(opts));
    log->Printf("client stopped: %v", resultText(st));
    ui->Quit();
  });

  Status result = runUI(*ui, *desktop, cancel, clientTask);
  stopUpdates();
  updates.Wait();
  return result;
}

Status runHost(const std::string& exe, const ModeDeps& deps) { return helper(exe, "", deps); }

int removeStaleTemps() { return winsvc::RemoveStaleTempFiles(winsvc::ConfigDir(), std::chrono::system_clock::now()); }

Status startSelf(const std::string& exe, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv.push_back(exe);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return base::StartDetached(cmd);
}

base::Result<std::string> executablePath() {
#if defined(__APPLE__)
  // The path the program was started with (possibly relative), made
  // absolute with its links resolved.
  uint32_t size = PATH_MAX;
  std::string started(size, '\0');
  if (::_NSGetExecutablePath(started.data(), &size) != 0) {
    started.assign(size, '\0');  // size is now what it needs
    if (::_NSGetExecutablePath(started.data(), &size) != 0) {
      return Fail(Error("cannot find executable path: _NSGetExecutablePath failed"));
    }
  }
  started.resize(std::strlen(started.c_str()));
  char real[PATH_MAX];
  if (::realpath(started.c_str(), real) == nullptr) {
    return Fail(Errorf("cannot find executable path: %w", base::FromErrno(errno, "realpath", started)));
  }
  return std::string(real);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    int e = n < 0 ? errno : ENOENT;
    return Fail(Errorf("cannot find executable path: %w", base::FromErrno(e, "readlink", "/proc/self/exe")));
  }
  // The kernel reports it absolute, with " (deleted)" appended once the
  // file has been replaced (an update): the new file at the path is meant.
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
#endif
}

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace quillowmar::cmd
