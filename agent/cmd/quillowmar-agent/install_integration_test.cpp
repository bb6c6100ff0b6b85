// The whole installation, run locally: the built agent installs against the
// dev server over https (a fresh self-signed certificate the agent trusts
// through SSL_CERT_FILE), enrolls through the confirmation page (a stand-in
// for the open command, or the system's xdg-open with a stand-in browser,
// "clicks" it), sets up the user unit (a stand-in systemctl), and uninstalls
// again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/client/http/test_server.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/process.hpp"
#include "internal/testsupport/scratch.hpp"

extern char** environ;

namespace quillowmar {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// DevServer runs devserver/server.js over https on a free port.
class DevServer {
 public:
  DevServer(const std::string& dir, const std::string& cert, const std::string& key) : log_(dir + "/devserver.log") {
    const std::string script = std::string(QM_SOURCE_DIR) + "/devserver/server.js";
    std::vector<std::string> args{"node", script, "--port", "0", "--tls-cert", cert, "--tls-key", key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    const std::regex line("devserver listening on (https://127\\.0\\.0\\.1:[0-9]+)");
    for (int i = 0; pid_ != 0 && i < 1000 && url_.empty(); ++i) {
      std::smatch m;
      const std::string text = testsupport::FileText(log_);
      if (std::regex_search(text, m, line)) url_ = m[1];
      if (url_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DevServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& url() const { return url_; }
  std::string log() const { return testsupport::FileText(log_); }

 private:
  std::string log_;
  pid_t pid_ = 0;
  std::string url_;
};

base::ProcessResult agent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          std::string input = "") {
  base::Command cmd;
  cmd.stdin_data = std::move(input);
  cmd.argv = {QM_AGENT_BINARY};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.combined_output = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(60));
  auto r = base::Exec(ctx, cmd);
  cancel();
  return r;
}

// confirmLine is the shell line with which "the user" confirms the
// enrollment whose challenge is in $c, on the confirmation page's behalf.
std::string confirmLine(const std::string& cert, const DevServer& server) {
  return "curl -sf --cacert '" + cert + "' -H 'content-type: application/json' -d "
         "\"{\\\"challenge\\\":\\\"$c\\\",\\\"tenant\\\":\\\"Testmandant\\\"}\" '" + server.url() +
         "/api/enrollment/confirm' >/dev/null";
}

// enrollRig is a dev server with a fresh certificate and a folder of
// stand-ins holding a systemctl that succeeds (and finds nothing running).
struct enrollRig {
  TempDir dir, home, bin;
  bool certified = static_cast<bool>(http::testing::MakeCertificate(dir.path()));
  std::string cert = dir.File("cert.pem");
  DevServer server{dir.path(), cert, dir.File("key.pem")};
  bool ready = certified && !server.url().empty();
  enrollRig() {
    testsupport::WriteExecutable(bin.File("systemctl"), "#!/bin/sh\ncase \"$*\" in *is-active*) exit 3;; esac\nexit 0\n");
  }
};

// stillRunning reports whether process pid still runs (is no zombie) a
// command line that holds `name`.
bool stillRunning(pid_t pid, const std::string& name = "") {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = testsupport::FileText(proc + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return false;
  return testsupport::FileText(proc + "/cmdline").find(name) != std::string::npos;
}

TEST(InstallIntegration, EnrollInstallAndUninstallAgainstTheDevServer) {
  TempDir dir, home, bin;
  ASSERT_TRUE(http::testing::MakeCertificate(dir.path()));
  const std::string cert = dir.File("cert.pem");
  DevServer server(dir.path(), cert, dir.File("key.pem"));
  ASSERT_FALSE(server.url().empty()) << server.log();

  // The browser: confirm the enrollment named in the address, then stay in
  // the foreground as an opener does with some browsers.
  testsupport::WriteExecutable(bin.File("xdg-open"), "#!/bin/sh\necho $$ > '" + bin.File("opener.pid") + "'\necho \"$1\" >> '" +
                                            bin.File("open.log") + "'\nc=\"${1#*enroll=}\"\n" +
                                            confirmLine(cert, server) + "\nexec sleep 60\n");
  testsupport::WriteExecutable(bin.File("systemctl"), "#!/bin/sh\necho \"$*\" >> '" + bin.File("systemctl.log") +
                                             "'\ncase \"$*\" in *is-active*) exit 3;; esac\nexit 0\n");
  const std::vector<std::string> env{"HOME=" + home.path(), "PATH=" + bin.path() + ":/usr/bin:/bin",
                                     "SSL_CERT_FILE=" + cert, "TMPDIR=" + dir.path()};

  auto noKey = agent({"install", "-server", server.url()}, env);
  EXPECT_EQ(noKey.exit_code, 1);
  EXPECT_THAT(noKey.out, HasSubstr("Fehler: Registrierungsschlüssel fehlt (--key)"));

  auto r = agent({"install", "-enroll", "-server", server.url() + "/"}, env);
  // The opener wrote its number before it confirmed, and still runs.
  const std::string opener = testsupport::FileText(bin.File("opener.pid"));
  ASSERT_FALSE(opener.empty()) << r.out;
  EXPECT_TRUE(stillRunning(static_cast<pid_t>(std::stol(opener)))) << "the opener should still run";
  ::kill(static_cast<pid_t>(std::stol(opener)), SIGKILL);
  ASSERT_EQ(r.exit_code, 0) << r.out << server.log();
  EXPECT_EQ(r.out, "");
  const std::string configDir = winsvc::configDirFor(home.path());
  auto cfg = winsvc::LoadConfig(configDir + "/agent.json");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, server.url());
  EXPECT_THAT(testsupport::FileText(bin.File("open.log")), HasSubstr(server.url() + "/host-enrollment#enroll="));
  const std::string unit = home.path() + "/.config/systemd/user/de.quillowmar.host.service";
  EXPECT_THAT(testsupport::FileText(unit), HasSubstr(std::string("ExecStart=\"") + QM_AGENT_BINARY + "\" --mode=host"));
  EXPECT_THAT(testsupport::FileText(bin.File("systemctl.log")), HasSubstr("--user enable de.quillowmar.host.service"));
  EXPECT_THAT(server.log(), HasSubstr("confirmed for Testmandant"));
  EXPECT_THAT(server.log(), Not(HasSubstr(cfg->Token)));

  auto u = agent({"uninstall"}, env);
  ASSERT_EQ(u.exit_code, 0) << u.out << server.log();
  EXPECT_FALSE(fs::exists(configDir + "/agent.json"));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(server.log(), HasSubstr("device " + cfg->DeviceID + " unregistered"));

  auto key = agent({"install", "-key", "dev-key", "-server", server.url()}, env);
  ASSERT_EQ(key.exit_code, 0) << key.out << server.log();
  EXPECT_TRUE(winsvc::LoadConfig(configDir + "/agent.json"));

  // The key from standard input, out of the argument list.
  ASSERT_EQ(agent({"uninstall"}, env).exit_code, 0);
  auto piped = agent({"install", "-key-file", "-", "-server", server.url()}, env, "dev-key\n");
  ASSERT_EQ(piped.exit_code, 0) << piped.out << server.log();
  EXPECT_TRUE(winsvc::LoadConfig(configDir + "/agent.json"));
}

// Without a browser, on a terminal: the address is printed on a line of its
// own, the user opens it elsewhere (here curl confirms it) and the
// enrollment completes. Once with no opener at all, once with the system's
// xdg-open whose only browser fails (it then says so and exits with 3).
TEST(InstallIntegration, EnrollWithoutABrowserOnATerminal) {
  ASSERT_EQ(::access("/usr/bin/xdg-open", X_OK), 0) << "xdg-open is missing (scripts/setup installs xdg-utils)";
  struct Case {
    std::string what;
    std::string path;     // besides the stand-in systemctl
    std::string browser;  // BROWSER, empty: unset
    std::string failure;  // after "Browser konnte nicht geöffnet werden: ", before the address
    std::string after;    // after the address
  };
  const Case cases[] = {
      {"no opener", "", "", "exec: \"xdg-open\": executable file not found in $PATH", ""},
      {"xdg-open, a failing browser", ":/usr/bin:/bin", "false",
       "exit status 3: xdg-open: no method available for opening '", "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enrollRig rig;
    ASSERT_TRUE(rig.ready) << rig.server.log();
    // script(1) gives the agent a terminal; the user's part waits (bounded)
    // for the address.
    const std::string out = rig.dir.File("terminal.txt");
    const std::string user =
        "/usr/bin/script -qefc \"env -i HOME='" + rig.home.path() + "' PATH='" + rig.bin.path() + c.path +
        "' SSL_CERT_FILE='" + rig.cert + "' TMPDIR='" + rig.dir.path() + "' " +
        (c.browser.empty() ? "" : "BROWSER='" + c.browser + "' ") + "'" + QM_AGENT_BINARY +
        "' install -enroll -server '" + rig.server.url() + "'\" /dev/null > '" + out + "' &\n"
        "s=$!\na=''\n"
        "for i in $(seq 1 1000); do a=$(grep -ao 'https://[^ ]*host-enrollment#enroll=[A-Za-z0-9_-]*' '" + out +
        "' | head -n1); [ -n \"$a\" ] && break; sleep 0.01; done\n"
        "c=\"${a#*enroll=}\"\n" + confirmLine(rig.cert, rig.server) + " || kill $s\nwait $s\n";
    base::Command cmd;
    cmd.argv = {"/bin/sh", "-c", user};
    cmd.combined_output = true;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(60));
    auto r = base::Exec(ctx, cmd);
    cancel();
    const std::string text = testsupport::FileText(out);
    ASSERT_TRUE(r.status) << r.out << text << rig.server.log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("https://[^ \r\n']*host-enrollment#enroll=[A-Za-z0-9_-]{43}")))
        << text;
    const std::string address = m[0];
    EXPECT_EQ(address.substr(0, rig.server.url().size()), rig.server.url());
    // The terminal turns each line end into CR LF.
    EXPECT_THAT(text, HasSubstr("Bitte diese Adresse im Browser öffnen (auch auf einem anderen Gerät möglich):\r\n" +
                                address + "\r\nBrowser konnte nicht geöffnet werden: " + c.failure +
                                (c.after.empty() ? "" : address + c.after) + "\r\n"));
    auto cfg = winsvc::LoadConfig(winsvc::configDirFor(rig.home.path()) + "/agent.json");
    ASSERT_TRUE(cfg) << cfg.error().Message() << text;
    EXPECT_EQ(cfg->Server, rig.server.url());
    EXPECT_THAT(rig.server.log(), HasSubstr("confirmed for Testmandant"));
  }
}

// The system's xdg-open (outside a desktop it starts $BROWSER and waits for
// it): with a browser that confirms and then stays in the foreground,
// install -enroll ends as soon as the confirmation is in and leaves xdg-open
// and the browser running; with no browser it can start, the enrollment ends
// at once with what xdg-open concluded.
TEST(InstallIntegration, EnrollThroughTheSystemsOpener) {
  ASSERT_EQ(::access("/usr/bin/xdg-open", X_OK), 0) << "xdg-open is missing (scripts/setup installs xdg-utils)";
  enrollRig rig;
  ASSERT_TRUE(rig.ready) << rig.server.log();
  // The browser notes its own and xdg-open's numbers first.
  const std::string pids = rig.bin.File("browser.pids");
  testsupport::WriteExecutable(rig.bin.File("browser"), "#!/bin/sh\necho \"$PPID $$\" > '" + pids + ".new'\nmv '" + pids +
                                               ".new' '" + pids + "'\nc=\"${1#*enroll=}\"\n" +
                                               confirmLine(rig.cert, rig.server) + "\nexec sleep 60\n");
  std::vector<std::string> env{"HOME=" + rig.home.path(), "PATH=" + rig.bin.path() + ":/usr/bin:/bin",
                               "SSL_CERT_FILE=" + rig.cert, "TMPDIR=" + rig.dir.path(),
                               "BROWSER=" + rig.bin.File("browser")};

  auto r = agent({"install", "-enroll", "-server", rig.server.url()}, env);
  std::istringstream numbers(testsupport::FileText(pids));
  pid_t opener = 0, browser = 0;
  numbers >> opener >> browser;
  ASSERT_GT(opener, 0) << r.out;
  ASSERT_GT(browser, 0) << r.out;
  const bool openerRan = stillRunning(opener, "/usr/bin/xdg-open"), browserRan = stillRunning(browser);
  // xdg-open first: once its browser ended it would start it again.
  ::kill(opener, SIGKILL);
  ::kill(browser, SIGKILL);
  EXPECT_TRUE(openerRan) << "xdg-open should still run";
  EXPECT_TRUE(browserRan) << "the browser should still run";
  ASSERT_EQ(r.exit_code, 0) << r.out << rig.server.log();
  EXPECT_EQ(r.out, "");
  auto cfg = winsvc::LoadConfig(winsvc::configDirFor(rig.home.path()) + "/agent.json");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, rig.server.url());
  EXPECT_THAT(rig.server.log(), HasSubstr("confirmed for Testmandant"));

  ASSERT_EQ(agent({"uninstall"}, env).exit_code, 0);
  // None of the browsers it is told of is there: it reports each one it
  // tried, then that none worked; the error keeps that conclusion.
  env.back() = "BROWSER=";
  for (int i = 0; i < 16; ++i) {
    env.back() += (i > 0 ? ":" : "") + std::string("qm-missing-browser-") + std::to_string(i);
  }
  auto failed = agent({"install", "-enroll", "-server", rig.server.url()}, env);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      failed.out, std::regex("Fehler: Browser konnte nicht geöffnet werden: exit status 3: … "
                             "(/usr/bin/xdg-open: [0-9]+: qm-missing-browser-[0-9]+: not found )+"
                             "xdg-open: no method available for opening 'https://127\\.0\\.0\\.1:[0-9]+/"
                             "host-enrollment#enroll=[A-Za-z0-9_-]{43}'\n")))
      << failed.out;
  EXPECT_FALSE(fs::exists(winsvc::configDirFor(rig.home.path()) + "/agent.json"));
}

// A hidden password prompt on a real terminal, the agent's controlling
// terminal: echo goes off while it waits and is back on however the prompt
// is left: Ctrl-C typed (the terminal sends SIGINT), Ctrl-D typed (the end
// of the input), a termination or a hang-up signal.
TEST(TerminalPrompt, EveryWayOutOfAHiddenPromptRestoresTheEcho) {
  struct Way {
    std::string what;
    std::string typed;  // written to the terminal, or
    int sig;            // sent to the agent
    int diesOf;         // the signal it ends with, 0: it exits
  };
  const Way ways[] = {
      {"Ctrl-C", "\x03", 0, SIGINT},
      {"Ctrl-D", "\x04", 0, 0},
      {"SIGTERM", "", SIGTERM, SIGTERM},
      {"SIGHUP", "", SIGHUP, SIGHUP},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    TempDir home;
    const std::string dir = winsvc::configDirFor(home.path());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(winsvc::SaveConfig(dir + "/agent.json", "https://portal.example.test", "dev-1", "token-1"));

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slavePath = ::ptsname(master);
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ASSERT_TRUE(t.c_lflag & ECHO);
    ASSERT_TRUE(t.c_lflag & ISIG);

    std::vector<std::string> args{QM_AGENT_BINARY, "set-host-password"};
    std::vector<std::string> envs{"HOME=" + home.path(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.path()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A session of its own whose controlling terminal is the pty (opened
    // after setsid, without O_NOCTTY), so that typed Ctrl-C reaches it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, slavePath.c_str(), O_RDWR, 0);
    for (int fd : {1, 2}) posix_spawn_file_actions_adddup2(&fa, 0, fd);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, QM_AGENT_BINARY, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);

    // Bounded: the prompt comes within a few seconds.
    std::string seen;
    for (int i = 0; i < 500 && seen.find("> ") == std::string::npos; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    EXPECT_NE(seen.find("> "), std::string::npos) << seen;
    // The echo goes off just after the prompt is written: wait for it (bounded).
    bool quiet = false;
    for (int i = 0; i < 500 && !(quiet = ::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(quiet) << "the prompt should switch the echo off";
    if (!w.typed.empty()) {
      EXPECT_EQ(::write(master, w.typed.data(), w.typed.size()), static_cast<ssize_t>(w.typed.size()));
    } else {
      ::kill(pid, w.sig);
    }
    // Bounded: each way ends the program at once; a stuck one is killed.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
      char buf[512];
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) (void)::read(master, buf, sizeof buf);  // keep the terminal's output flowing
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the agent did not end";
    } else if (w.diesOf != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == w.diesOf) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << status;
    }
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << "the echo should be back on";
    ::close(slave);
    ::close(master);
  }
}

// The README's certificate recipe: a certificate from scripts/dev-cert for
// the address the agent dials is accepted for it.
TEST(InstallIntegration, DevCertificateForAnIPAddress) {
  TempDir dir, home, bin;
  base::Command make;
  make.argv = {std::string(QM_SOURCE_DIR) + "/scripts/dev-cert", "127.0.0.1", dir.path()};
  make.combined_output = true;
  auto made = base::Exec(base::Background(), make);
  ASSERT_TRUE(made.status) << made.out;
  const std::string cert = dir.File("cert.pem");
  DevServer server(dir.path(), cert, dir.File("key.pem"));
  ASSERT_FALSE(server.url().empty()) << server.log();
  testsupport::WriteExecutable(bin.File("systemctl"), "#!/bin/sh\ncase \"$*\" in *is-active*) exit 3;; esac\nexit 0\n");
  const std::vector<std::string> env{"HOME=" + home.path(), "PATH=" + bin.path() + ":/usr/bin:/bin",
                                     "SSL_CERT_FILE=" + cert, "TMPDIR=" + dir.path()};
  auto r = agent({"install", "-key", "dev-key", "-server", server.url()}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << server.log();
  EXPECT_TRUE(winsvc::LoadConfig(winsvc::configDirFor(home.path()) + "/agent.json"));
}

}  // namespace
}  // namespace quillowmar
