// Requests of the server outside sessions: maintenance (log, update,
// restart, password), scans, deployments, inventory and OS updates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <cerrno>

#include "agent/client/agent.hpp"
#include "agent/client/host_password.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/scope.hpp"
#include "internal/base/wipe.hpp"

namespace quillowmar::client {

using base::Fail;
using base::Result;
using base::Status;
using protocol::Control;

namespace {

// utf8Len is the length of the valid UTF-8 sequence at the start of s, or 0.
size_t utf8Len(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// dropInvalidUTF8 deletes every byte that does not belong to a valid UTF-8
// sequence; nothing is put in its place.
std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = utf8Len(s);
    if (n) out.append(s.substr(0, n));
    s.remove_prefix(n ? n : 1);
  }
  return out;
}

Control replyTo(const Control& req, const char* type) {
  Control r;
  r.Type = type;
  r.RequestID = req.RequestID;
  return r;
}

}  // namespace

Status agent::handleHostLog(connState& cs, Control& msg) {
  auto r = replyTo(msg, "log_reply");
  if (!hostMode() || opts.LogPath.empty() || msg.RequestID.empty()) {
    r.Message = kNoLog;
    return reply(cs, r);
  }
  cs.tasks.Go("log-tail", [this, &cs] { sendLogTail(cs.ctx); });
  r.Accept = true;
  return reply(cs, r);
}

void agent::sendLogTail(const base::Ctx& ctx) {
  auto tail = readLogTail(opts.LogPath);
  Control m;
  m.Type = "log_data";
  m.Message = tail ? std::move(*tail) : "Das Protokoll konnte nicht gelesen werden: " + tail.error().Message();
  if (auto st = sendControl(ctx, m); !st) log->Printf("send log: %v", st.error());
}

Result<std::string> readLogTail(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Fail(base::FromErrno(errno, "open", path));
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::FromErrno(errno, "stat", path));
  bool larger = st.st_size > static_cast<off_t>(kLogTailMax);
  if (larger && ::lseek(fd, st.st_size - static_cast<off_t>(kLogTailMax), SEEK_SET) < 0) {
    return Fail(base::FromErrno(errno, "seek", path));
  }
  std::string raw(kLogTailMax, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  raw.resize(got);
  std::string text = dropInvalidUTF8(raw);
  if (larger) {
    if (auto lf = text.find('\n'); lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

Status agent::handleHostUpdate(connState& cs, Control& msg) {
  auto r = replyTo(msg, "update_reply");
  if (!hostMode() || !opts.Update || msg.RequestID.empty()) {
    r.Message = kNoUpdate;
    return reply(cs, r);
  }
  if (auto st = opts.Update(); !st) {
    log->Printf("host update: %v", st.error());
    r.Message = st.error().Message();
    return reply(cs, r);
  }
  r.Accept = true;
  log->Printf("update check requested by %s", base::PeerText(msg.Technician));
  return reply(cs, r);
}

Status agent::handleHostRestart(connState& cs, Control& msg) {
  auto r = replyTo(msg, "restart_reply");
  if (!hostMode() || !opts.Restart || msg.RequestID.empty()) {
    r.Message = kNoRestart;
    return reply(cs, r);
  }
  if (auto st = opts.Restart(); !st) {
    log->Printf("host restart: %v", st.error());
    r.Message = st.error().Message();
    return reply(cs, r);
  }
  r.Accept = true;
  log->Printf("Windows restart scheduled by %s", base::PeerText(msg.Technician));
  return reply(cs, r);
}

Status agent::handleHostPassword(connState& cs, Control& msg) {
  std::string pw = msg.Password;
  blankSecret(msg.Password);
  auto r = replyTo(msg, "password_reply");
  // The refusal's text, or "" once the new password is stored.
  std::string refusal = [&]() -> std::string {
    if (!hostMode() || opts.HostPasswordPath.empty() || msg.RequestID.empty()) return kNoRemotePassword;
    if (auto st = CheckHostPasswordEntry(pw); !st) return st.error().Message();
    if (auto st = SaveHostPassword(opts.HostPasswordPath, pw); !st) {
      log->Printf("host password: %v", st.error());
      return "Das Host-Kennwort konnte nicht gespeichert werden";
    }
    return "";
  }();
  // Nothing of the password is left (the copy, the hashing's frames) by the
  // time the reply goes out.
  blankSecret(pw);
  base::WipeStack();
  if (!refusal.empty()) {
    r.Message = refusal;
    return reply(cs, r);
  }
  r.Accept = true;
  hostAttempts.Reset(kHostKey);
  log->Printf("host password changed by %s", base::PeerText(msg.Technician));
  return reply(cs, r);
}

Status agent::handleNetScan(connState& cs, Control& msg) {
  auto r = replyTo(msg, "netscan_reply");
  if (msg.RequestID.empty()) {
    r.Message = kInvalidRequest;
    return reply(cs, r);
  }
  if (auto st = startNetScan(agentCtx, msg.Data, msg.Technician); !st) {
    r.Message = st.error().Message();
  } else {
    r.Accept = true;
    log->Printf("network scan requested by %s", base::PeerText(msg.Technician));
  }
  return reply(cs, r);
}

Status agent::handleNetDeploy(connState& cs, Control& msg) {
  // The data holds credentials: blanked however the request ends.
  auto blank = base::Defer([&] {
    explicit_bzero(msg.Data.text.data(), msg.Data.text.size());
    msg.Data = {};
  });
  auto r = replyTo(msg, "netdeploy_reply");
  if (msg.RequestID.empty()) {
    r.Message = kInvalidRequest;
    return reply(cs, r);
  }
  if (auto st = startNetDeploy(agentCtx, msg.Data, msg.Technician); !st) {
    r.Message = st.error().Message();
  } else {
    r.Accept = true;
    log->Printf("distribution requested by %s", base::PeerText(msg.Technician));
  }
  return reply(cs, r);
}

Status agent::handleInventory(connState& cs, Control& msg) {
  auto r = replyTo(msg, "inventory_reply");
  r.Accept = hostMode() && opts.Inventory && !msg.RequestID.empty();
  if (!r.Accept) r.Message = kNoInventory;
  auto st = reply(cs, r);
  // The collection belongs to the agent: a dropped connection neither cuts
  // it short nor holds up the reconnect (its report then fails with "keine
  // Verbindung zum Server" unless a new connection stands by then).
  if (r.Accept) runTasks.Go("inventory", [this] { collectInventory(agentCtx); });
  return st;
}

Status agent::handleWinUpdate(connState& cs, Control& msg) {
  auto r = replyTo(msg, "winupdate_reply");
  if (hostMode() && !msg.RequestID.empty()) {
    if (auto st = startWindowsUpdate(agentCtx, msg.Action, msg.Technician); st) {
      r.Accept = true;
      log->Printf("windows update (%s) requested by %s", base::PeerText(msg.Action), base::PeerText(msg.Technician));
    } else {
      r.Message = st.error().Message();
    }
  } else {
    r.Message = kNoWinUpdate;
  }
  return reply(cs, r);
}

}  // namespace quillowmar::client
