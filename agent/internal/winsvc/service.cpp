#include "agent/internal/winsvc/service.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "agent/internal/winsvc/config.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/file.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::winsvc {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

namespace fs = std::filesystem;

// kToolLimit bounds every run of launchctl or systemctl.
constexpr base::Duration kToolLimit = base::seconds(60);

base::ProcessResult tool(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.combined_output = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kToolLimit);
  base::ProcessResult r = base::Exec(ctx, cmd);
  cancel();
  return r;
}

// writeFile replaces path with data, permission 0644, the way the
// configuration is written: a temporary file in the same folder, synced, then
// renamed over the target. A crash leaves either the old file or the new one
// (and at worst a stray temporary file, never a truncated service file); a
// link at the target is replaced, never followed.
Status writeFile(const std::string& path, std::string_view data) {
  const fs::path target(path);
  const std::string dir = target.parent_path().string();
  std::string tmp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    uint32_t r = 0;
    if (::getentropy(&r, sizeof r) != 0) r = static_cast<uint32_t>(::getpid()) + attempt;
    tmp = (fs::path(dir) / ("." + target.filename().string() + ".tmp" + std::to_string(r))).string();
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Fail(base::FromErrno(errno, "open", tmp));
  const auto fail = [&](int e, std::string_view op) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(base::FromErrno(e, op, tmp));
  };
  if (::fchmod(fd.Get(), 0644) != 0) return fail(errno, "chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "write");
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) return fail(errno, "sync");
  if (::close(fd.Release()) != 0) return fail(errno, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(base::FromErrno(e, "rename", tmp + " " + path));
  }
  // The rename itself lasts once the folder is synced.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d && ::fsync(d.Get()) != 0 && errno != EINVAL) return Fail(base::FromErrno(errno, "sync", dir));
  return Ok();
}

Status makeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  return Ok();
}

// validUTF8 reports whether s is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF): systemd ignores unit lines that are not.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    const auto c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) {
      return false;
    }
    i += n;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// unitWord quotes one word of ExecStart= or Environment= by the unit file's
// rules: specifiers are expanded over the whole value first ("%%" is "%"),
// then the value is split into words, a double-quoted word keeping its
// blanks and C escapes ("\\", "\"") standing for the character. With
// dollars set, a "$" is doubled: systemd replaces $NAME in ExecStart=
// arguments and turns "$$" into "$" there; the program path itself and
// Environment= values take "$" as it is.
std::string unitWord(std::string_view s, bool dollars) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && dollars) {
      out += "$$";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// execSafe reports whether systemd takes exe as ExecStart='s program path:
// it refuses one with quotes, backslashes or control characters ("Executable
// name contains special characters").
bool execSafe(std::string_view exe) {
  return !hasControl(exe) && exe.find_first_of("\"'\\") == std::string_view::npos;
}

// execStart is the ExecStart= value. A path systemd cannot take as the
// program is handed to /bin/sh as an argument (where any character goes)
// and started from there with exec, so the host still runs as that path.
std::string execStart(std::string_view exe) {
  if (execSafe(exe)) return unitWord(exe, false) + " --mode=host";
  return "/bin/sh -c " + unitWord("exec \"$0\" --mode=host", true) + " " + unitWord(exe, true);
}

// unitPath is a path after StandardOutput=append:, taken to the line's end
// without quotes or escapes; only specifiers are expanded there.
std::string unitPath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string systemdUserDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return (fs::path(xdg) / "systemd" / "user").string();
  const std::string home = homeDir();
  if (home.empty()) return {};
  return (fs::path(home) / ".config" / "systemd" / "user").string();
}

}  // namespace

Backend DefaultBackend() {
#if defined(__APPLE__)
  return Backend::kLaunchd;
#else
  return Backend::kSystemd;
#endif
}

std::string xmlText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    // Characters XML cannot carry (other controls, broken UTF-8) become U+FFFD.
    if (c < 0x20) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      // U+FFFE and U+FFFF are not XML characters.
      if (ok && c == 0xEF && c1 == 0xBF && static_cast<unsigned char>(s[i + 2]) >= 0xBE) ok = false;
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string LaunchAgentPlist(std::string_view exe, std::string_view logPath) {
  const std::string log = xmlText(logPath);
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n";
  p += "<dict>\n";
  p += "\t<key>Label</key>\n";
  p += "\t<string>" + std::string(kLaunchLabel) + "</string>\n";
  p += "\t<key>ProgramArguments</key>\n";
  p += "\t<array>\n";
  p += "\t\t<string>" + xmlText(exe) + "</string>\n";
  p += "\t\t<string>--mode=host</string>\n";
  p += "\t</array>\n";
  p += "\t<key>RunAtLoad</key>\n";
  p += "\t<true/>\n";
  p += "\t<key>KeepAlive</key>\n";
  p += "\t<true/>\n";
  p += "\t<key>ThrottleInterval</key>\n";
  p += "\t<integer>10</integer>\n";
  p += "\t<key>ProcessType</key>\n";
  p += "\t<string>Interactive</string>\n";
  p += "\t<key>StandardErrorPath</key>\n";
  p += "\t<string>" + log + "</string>\n";
  p += "\t<key>StandardOutPath</key>\n";
  p += "\t<string>" + log + "</string>\n";
  p += "</dict>\n";
  p += "</plist>\n";
  return p;
}

base::Result<std::string> SystemdUnitText(std::string_view exe, std::string_view logPath) {
  if (hasLineBreak(exe) || hasLineBreak(logPath)) {
    return Fail(Error("Programmpfad oder Protokollpfad enthält einen Zeilenumbruch"));
  }
  if (!validUTF8(exe) || !validUTF8(logPath) || hasControl(exe) || hasControl(logPath)) {
    return Fail(Error("Programmpfad oder Protokollpfad enthält Zeichen, die eine systemd-Unit nicht aufnehmen kann"));
  }
  std::string u;
  u += "[Unit]\n";
  u += "Description=Quillowmar Host\n";
  u += "\n";
  u += "[Service]\n";
  u += "ExecStart=" + execStart(exe) + "\n";
  // The desktop the user was on when installing, if any.
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    const char* v = std::getenv(name);
    if (v && *v && !hasControl(v) && validUTF8(v)) {
      u += "Environment=" + unitWord(std::string(name) + "=" + v, false) + "\n";
    }
  }
  u += "Restart=always\n";
  u += "RestartSec=10\n";
  u += "StandardOutput=append:" + unitPath(logPath) + "\n";
  u += "StandardError=append:" + unitPath(logPath) + "\n";
  u += "\n";
  u += "[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

base::Result<std::string> launchAgentPath(Backend b) {
  if (b == Backend::kSystemd) {
    const std::string dir = systemdUserDir();
    if (dir.empty()) return Fail(Error("kein Benutzerverzeichnis gefunden"));
    return (fs::path(dir) / kSystemdUnit).string();
  }
  const std::string home = homeDir();
  if (home.empty()) return Fail(Error("kein Benutzerverzeichnis gefunden"));
  return (fs::path(home) / "Library" / "LaunchAgents" / (std::string(kLaunchLabel) + ".plist")).string();
}

std::string launchDomain() { return base::Format("gui/%d", static_cast<int>(::getuid())); }
std::string serviceTarget() { return launchDomain() + "/" + std::string(kLaunchLabel); }
std::string HostLogPath() { return (fs::path(LogDir()) / "host.log").string(); }

Status Install(const std::string& exe, Backend b) {
  auto path = launchAgentPath(b);
  if (!path) return Fail(path.error());
  if (Status st = makeDir(fs::path(*path).parent_path().string()); !st) return st;
  if (Status st = ProtectDir(ConfigDir()); !st) return st;
  if (Status st = ProtectDir(LogDir()); !st) return st;
  if (b == Backend::kSystemd) {
    auto unit = SystemdUnitText(exe, HostLogPath());
    if (!unit) return Fail(unit.error());
    if (Status st = writeFile(*path, *unit); !st) return st;
    const std::string name(kSystemdUnit);
    (void)tool({"systemctl", "--user", "daemon-reload"});
    for (const char* verb : {"enable", "restart"}) {
      auto r = tool({"systemctl", "--user", verb, name});
      if (!r.status) {
        return Fail(Errorf("systemctl --user %s: %v: %s", verb, r.status.error(), std::string(base::TrimSpace(r.out))));
      }
    }
    return Ok();
  }
  if (Status st = writeFile(*path, LaunchAgentPlist(exe, HostLogPath())); !st) return st;
  (void)tool({"launchctl", "bootout", serviceTarget()});
  auto r = tool({"launchctl", "bootstrap", launchDomain(), *path});
  if (!r.status) return Fail(Errorf("launchctl bootstrap: %v: %s", r.status.error(), std::string(base::TrimSpace(r.out))));
  return Ok();
}

bool launchJobLoaded(Backend b) {
  if (b == Backend::kSystemd) {
    return tool({"systemctl", "--user", "is-active", "--quiet", std::string(kSystemdUnit)}).status.has_value();
  }
  return tool({"launchctl", "print", serviceTarget()}).status.has_value();
}

Status Uninstall(Backend b) {
  auto path = launchAgentPath(b);
  if (!path) return Fail(path.error());
  if (b == Backend::kSystemd) {
    (void)tool({"systemctl", "--user", "disable", "--now", std::string(kSystemdUnit)});
    if (launchJobLoaded(b)) {
      return Fail(Error("der Hintergrunddienst läuft weiterhin (systemctl --user stop fehlgeschlagen)"));
    }
  } else {
    (void)tool({"launchctl", "bootout", serviceTarget()});
    if (launchJobLoaded(b)) return Fail(Error("der Hintergrunddienst läuft weiterhin (launchctl bootout fehlgeschlagen)"));
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Fail(base::FromErrno(errno, "remove", *path));
  if (b == Backend::kSystemd) (void)tool({"systemctl", "--user", "daemon-reload"});
  return Ok();
}

bool Installed(Backend b) {
  auto path = launchAgentPath(b);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

RestartResult RestartHost(Backend b) {
  base::ProcessResult r = b == Backend::kSystemd
                              ? tool({"systemctl", "--user", "restart", std::string(kSystemdUnit)})
                              : tool({"launchctl", "kickstart", "-k", serviceTarget()});
  return RestartResult{r.status, std::string(base::TrimSpace(r.out))};
}

base::Result<bool> RetargetUnitLog() {
  auto path = launchAgentPath(Backend::kSystemd);
  if (!path) return Fail(path.error());
  auto text = base::ReadFile(*path);
  if (!text) {
    if (base::Is(text.error(), base::ErrorKind::kNotExist)) return false;
    return Fail(text.error());
  }
  const std::string log = unitPath(HostLogPath());
  std::string out;
  bool changed = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    std::string line = text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text->size() : end + 1;
    for (std::string_view key : {"StandardOutput=", "StandardError="}) {
      if (line.starts_with(key)) {
        std::string want = std::string(key) + "append:" + log;
        if (line != want) {
          line = std::move(want);
          changed = true;
        }
      }
    }
    out += line;
    if (end != std::string::npos) out += '\n';
  }
  if (!changed) return false;
  if (Status st = ProtectDir(LogDir()); !st) return Fail(st.error());
  if (Status st = writeFile(*path, out); !st) return Fail(st.error());
  (void)tool({"systemctl", "--user", "daemon-reload"});
  return true;
}

}  // namespace quillowmar::winsvc
