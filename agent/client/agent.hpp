// The agent object shared by the control connection and every session.
// Internal to the client.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/client/client.hpp"
#include "agent/client/session/env.hpp"
#include "agent/client/ws/websocket.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/task.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/ratelimit/ratelimit.hpp"

namespace quillowmar::client {

inline constexpr base::Duration kDialTimeout = base::seconds(20);
inline constexpr base::Duration kSendTimeout = base::seconds(20);
inline constexpr base::Duration kDefaultConsentTimeout = base::seconds(60);
inline constexpr size_t kReadLimit = 4 << 20;
inline constexpr int kMaxSessions = 5;
inline constexpr base::Duration kGrantLifetime = base::seconds(65);
inline constexpr int kHostAttempts = 5;  // failed host passwords per kHostAttemptWindow
inline constexpr base::Duration kHostAttemptWindow = base::seconds(60);
inline constexpr size_t kLogTailMax = 48 << 10;

using ConnPtr = std::shared_ptr<ws::Conn>;

// hostGrant is a single-use permission for one session identifier.
struct hostGrant {
  std::string sid;
  std::string hash;
  base::MonoTime expires{};
};

inline constexpr size_t kMaxInventoryReport = 3145728;
inline constexpr base::Duration kFirstInventory = base::seconds(20);
inline constexpr base::Duration kInventoryInterval = base::hours(6);

// reporting holds the current control connection that sendControl and every
// report use, and the state of inventory collections and update runs.
struct reporting {
  std::mutex mu;
  ConnPtr conn;                // under mu
  bool collecting = false;     // under mu: an inventory collection is under way
  inventory::UpdateRun run;    // under mu: the latest state of the current or last update action
  bool runPending = false;     // under mu: run has not been delivered in this state
  std::mutex sendMu;           // serialises deliveries of update runs; taken before mu

  void setConn(ConnPtr c);
  // clearConn forgets c only if it is still the connection recorded.
  void clearConn(const ConnPtr& c);
};

// runRecord is the latest state of one kind of run, numbered, and the
// number last delivered.
template <class Run>
struct runRecord {
  Run run;         // guarded by netReporting::mu
  uint64_t seq = 0;
  uint64_t sent = 0;
  // Which accepted request the run belongs to (counted up by each): a task
  // publishes only while its request's run is the one held.
  uint64_t request = 0;
  std::mutex sendMu;  // one delivery at a time (taken before netReporting::mu)
};

// netReporting is the agent's record of its scan and deployment runs.
struct netReporting {
  std::mutex mu;  // guards both records but their send mutexes
  runRecord<netscan::ScanRun> scan;
  runRecord<netscan::DeployRun> deploy;
};

// connState is what one control connection owns.
struct connState : std::enable_shared_from_this<connState> {
  base::Ctx ctx;
  ConnPtr conn;
  std::map<std::string, hostGrant> grants;  // read loop only
  std::mutex sessionsMu;
  std::map<std::string, base::CancelFunc> sessions;
  base::WallTime codeExpires{};  // host mode: expiry of the access number last shown (zero: none)
  base::TaskGroup tasks;         // tasks bound to ctx (code requests, log tail); connect waits for them
};

class agent : public std::enable_shared_from_this<agent> {
 public:
  explicit agent(Options o);

  // connect runs one control connection from dial to end; the result says why it ended.
  base::Status connect(const base::Ctx& ctx);
  protocol::Control helloMessage() const;
  void status(const std::string& text);
  // sendControl sends one message on the current connection with a 20 s limit.
  base::Status sendControl(const base::Ctx& ctx, const protocol::Control& msg);

  bool hostMode() const { return opts.Mode == "host"; }
  std::shared_ptr<base::Clock> clock() const { return clock_; }

  Options opts;
  base::LoggerPtr log;
  base::Chan<bool> slots{kMaxSessions};
  base::Chan<bool> consent{1};
  // What every session of this agent shares: captureMu, the input counts.
  std::shared_ptr<sessionShared> shared = std::make_shared<sessionShared>();
  ratelimit::Limiter hostAttempts{kHostAttempts, kHostAttemptWindow};  // key "host"
  reporting rep;
  base::Ctx agentCtx;  // the context Run was given
  // Admissions and the sessions they run; Run waits for them at its end.
  base::TaskGroup sessionTasks;
  netReporting net;
  // Update actions, scan and deployment runs and report deliveries, bound to
  // agentCtx; Run waits for them.
  base::TaskGroup runTasks;

  // env is what a session sees of this agent.
  sessionEnv env() const;

 private:
  friend base::Status Run(const base::Ctx& ctx, Options opts);
  // readLoop reads and dispatches until a read fails or a handler ends the connection.
  base::Status readLoop(connState& cs);
  // dispatch handles one message; an error ends the connection.
  base::Status dispatch(connState& cs, protocol::Control& msg);
  base::Status reply(connState& cs, const protocol::Control& msg);
  void codeRequestTask(std::shared_ptr<connState> cs);

  // Handlers of the server's requests.
  base::Status handleCode(connState& cs, protocol::Control& msg);
  base::Status handleError(connState& cs, protocol::Control& msg);
  base::Status handleCancel(connState& cs, protocol::Control& msg);
  base::Status handleSession(connState& cs, protocol::Control& msg);
  base::Status handleHostAuth(connState& cs, protocol::Control& msg);
  base::Status handleHostLog(connState& cs, protocol::Control& msg);
  base::Status handleHostUpdate(connState& cs, protocol::Control& msg);
  base::Status handleHostRestart(connState& cs, protocol::Control& msg);
  base::Status handleHostPassword(connState& cs, protocol::Control& msg);
  base::Status handleNetScan(connState& cs, protocol::Control& msg);
  base::Status handleNetDeploy(connState& cs, protocol::Control& msg);
  base::Status handleInventory(connState& cs, protocol::Control& msg);
  base::Status handleWinUpdate(connState& cs, protocol::Control& msg);

 public:
  // Session admission: runs on its own task for each "session" request
  // that found a free slot (held until the session's loops have ended).
  void handleRequest(protocol::Control req, base::Ctx agentCtx, base::Ctx reqCtx, ConnPtr conn);
  // ask and askConsent: the user's answer; *unanswered (when given) tells
  // a "no" that was no answer: the time ran out, before or during the question.
  bool ask(const base::Ctx& ctx, const std::function<bool(base::Duration)>& question, bool* unanswered = nullptr);
  bool askConsent(const base::Ctx& ctx, const std::string& technician, bool* unanswered = nullptr);
  // Host access: the grant check for a "session" message in host mode.
  bool validHostGrant(const hostGrant& g, const std::string& sid);
  // authorizeHost checks the password of a "host_auth" request: a grant and
  // an empty reason code, or the reason code of the refusal.
  std::pair<hostGrant, std::string> authorizeHost(const protocol::Control& req);
  // sendLogTail sends the tail of LogPath as "log_data" through sendControl.
  void sendLogTail(const base::Ctx& ctx);

  // Scan and deployment runs: the start operations check a request and
  // start its run on a task of its own (an error is the refusal text); the
  // publish operations record a new state and deliver it; the deliver
  // operations send the newest undelivered state.
  base::Status startNetScan(const base::Ctx& ctx, const base::json::RawJson& data, const std::string& technician);
  base::Status startNetDeploy(const base::Ctx& ctx, const base::json::RawJson& data,
                              const std::string& technician);
  // The publish operations take the number of the request whose run they
  // report (runRecord::request).
  void publishScan(const base::Ctx& ctx, uint64_t request, const netscan::ScanRun& run);
  void deliverScan(const base::Ctx& ctx);
  void publishDeploy(const base::Ctx& ctx, uint64_t request, const netscan::DeployRun& run);
  void deliverDeploy(const base::Ctx& ctx);
  template <class Run>
  void publishNet(const base::Ctx& ctx, runRecord<Run>& rec, uint64_t request, const Run& run,
                  std::string_view type);
  template <class Run>
  void deliverNet(const base::Ctx& ctx, runRecord<Run>& rec, std::string_view type);

  // Inventory reports and update runs.
  void collectInventory(const base::Ctx& ctx);
  void inventoryLoop(const base::Ctx& ctx);
  base::Status startWindowsUpdate(const base::Ctx& ctx, const std::string& action, const std::string& technician);
  void publishRun(const base::Ctx& ctx, const inventory::UpdateRun& run);
  void deliverRun(const base::Ctx& ctx);

 private:
  std::shared_ptr<base::Clock> clock_ = base::Clock::Real();
};

// retryStatus is the status shown while the control connection waits for
// its next try: the fixed text, and under it the reason and the delay.
std::string retryStatus(const std::string& why, base::Duration delay);

// hostTransportAllowed reports whether host mode may use the control URL:
// wss always, ws only to a numeric loopback address.
bool hostTransportAllowed(const std::string& url);

// readLogTail returns the last 48 KiB of the file as valid UTF-8, starting
// with a whole line when the file was larger.
base::Result<std::string> readLogTail(const std::string& path);

// NewScanRun is the first state of an accepted scan.
netscan::ScanRun NewScanRun(const netscan::ParsedCIDR& cidr, const std::string& technician, int64_t now);
// NewDeployRun is the first state of an accepted deployment.
netscan::DeployRun NewDeployRun(const netscan::DeployRequest& req, const std::string& technician, int64_t now);
// validDeployRequest checks a decoded deployment request.
base::Status validDeployRequest(const netscan::DeployRequest& req);

inline constexpr int kMaxDeployTargets = 64;
inline constexpr size_t kMaxDeployCommand = 8192;
inline constexpr const char* kNoNetScan = "Dieser Agent unterstützt keinen Netzwerk-Scan";
inline constexpr const char* kNoDeploy = "Dieser Agent unterstützt keine Verteilung";
inline constexpr const char* kScanRunning = "Auf diesem Host läuft bereits ein Netzwerk-Scan";
inline constexpr const char* kDeployRunning = "Auf diesem Host läuft bereits eine Verteilung";
inline constexpr const char* kBadScanRequest = "Ungültige Scan-Anforderung";
inline constexpr const char* kBadDeployRequest = "Ungültige Verteil-Anforderung";
inline constexpr const char* kScanStarted = "Suche nach Geräten im Netzwerk …";
inline constexpr const char* kDeployWindowsOnly =
    "Die Verteilung per PowerShell ist nur von einem Windows-Host aus möglich";

// The refusal texts of requests this agent cannot serve.
inline constexpr const char* kNoLog = "Dieser Agent kann sein Protokoll nicht senden";
inline constexpr const char* kNoUpdate = "Dieser Agent unterstützt kein Fernupdate";
inline constexpr const char* kNoRestart = "Dieser Agent unterstützt keinen Host-Neustart";
inline constexpr const char* kNoRemotePassword = "Dieser Agent unterstützt kein Host-Kennwort aus der Ferne";
inline constexpr const char* kNoInventory = "Dieser Agent unterstützt kein Geräte-Inventar";
inline constexpr const char* kNoWinUpdate = "Dieser Agent unterstützt keine Windows-Updates";
inline constexpr const char* kInvalidRequest = "Ungültige Anforderung";
inline constexpr const char* kNoConnection = "keine Verbindung zum Server";

// Reason codes of a refused "host_auth" ("host_auth_invalid" also of a
// "session" without a valid grant), and the limiter key of host passwords.
inline constexpr const char* kHostAuthUnavailable = "host_auth_unavailable";
inline constexpr const char* kHostAuthLimited = "host_auth_limited";
inline constexpr const char* kHostAuthNotConfigured = "host_auth_not_configured";
inline constexpr const char* kHostAuthInvalid = "host_auth_invalid";
inline constexpr const char* kHostKey = "host";
// The `message` of a "session_reply" whose consent question ran out
// unanswered (a refusal has none).
inline constexpr const char* kConsentUnanswered = "timeout";

}  // namespace quillowmar::client
