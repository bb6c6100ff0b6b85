#include "agent/internal/winsvc/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "agent/internal/winsvc/config.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::winsvc {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using ::testing::HasSubstr;

// A stand-in for launchctl or systemctl: records its arguments, one run per
// line, and fails for any argument listed in <dir>/<name>.fail.
void standIn(const TempDir& bin, const std::string& name) {
  testsupport::WriteExecutable(bin.File(name), "#!/bin/sh\necho \"$*\" >> '" + bin.File(name + ".log") +
                                      "'\nfor a in \"$@\"; do if grep -qx \"$a\" '" + bin.File(name + ".fail") +
                                      "' 2>/dev/null; then echo \"  $a failed  \"; exit 5; fi; done\nexit 0\n");
}

TEST(Service, PropertyListByteForByte) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>de.quillowmar.host</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Users/a b/Applications/Q &amp; &lt;Co&gt;.app/Contents/MacOS/quillowmar-agent</string>\n"
      "\t\t<string>--mode=host</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>10</integer>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>/Users/a b/Library/Application Support/Quillowmar/host.log</string>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>/Users/a b/Library/Application Support/Quillowmar/host.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(LaunchAgentPlist("/Users/a b/Applications/Q & <Co>.app/Contents/MacOS/quillowmar-agent",
                             "/Users/a b/Library/Application Support/Quillowmar/host.log"),
            want);
}

TEST(Service, XmlText) {
  EXPECT_EQ(xmlText("a&b<c>d'e\"f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&#39;e&#34;f&#x9;g&#xA;h&#xD;i");
  EXPECT_EQ(xmlText("Grüße"), "Grüße");
  EXPECT_EQ(xmlText(std::string("x\x01y\xffz", 5)), "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
}

TEST(Service, PropertyListIsWellFormedForAnyPath) {
  const std::string exe = std::string("/tmp/a&b<c>\"d'\t\n\x01\xff") + "/quillowmar-agent";
  base::Command cmd;
  cmd.argv = {"python3", "-c",
              "import sys, plistlib; d = plistlib.loads(sys.stdin.buffer.read()); "
              "print(d['ProgramArguments'][0]); print(d['ThrottleInterval'])"};
  cmd.stdin_data = LaunchAgentPlist(exe, "/tmp/host.log");
  auto out = base::Output(base::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "/tmp/a&b<c>\"d'\t\n\xEF\xBF\xBD\xEF\xBF\xBD/quillowmar-agent\n10\n");
}

TEST(Service, LaunchdInstallAndUninstall) {
  TempDir home, bin;
  ScopedEnv h("HOME", home.path());
  ScopedEnv s("XDG_STATE_HOME", std::nullopt);
  ScopedEnv p("PATH", bin.path() + ":/usr/bin:/bin");
  standIn(bin, "launchctl");
  const std::string exe = "/opt/Q & <x>/quillowmar-agent";
  ASSERT_FALSE(Installed(Backend::kLaunchd));
  ASSERT_TRUE(Install(exe, Backend::kLaunchd));
  const std::string plist = home.path() + "/Library/LaunchAgents/de.quillowmar.host.plist";
  EXPECT_EQ(*launchAgentPath(Backend::kLaunchd), plist);
  EXPECT_TRUE(Installed(Backend::kLaunchd));
  EXPECT_EQ(testsupport::FileText(plist), LaunchAgentPlist(exe, LogDir() + "/host.log"));
  struct stat st {};
  ASSERT_EQ(::stat(plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(ConfigDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string target = base::Format("gui/%d/de.quillowmar.host", static_cast<int>(::getuid()));
  EXPECT_EQ(testsupport::FileText(bin.File("launchctl.log")),
            "bootout " + target + "\nbootstrap " + launchDomain() + " " + plist + "\n");

  // The job is still loaded after bootout: the file stays.
  std::ofstream(bin.File("launchctl.fail")) << "bootstrap\n";
  auto failed = Install(exe, Backend::kLaunchd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "launchctl bootstrap: exit status 5: bootstrap failed");
  fs::remove(bin.File("launchctl.log"));
  std::ofstream(bin.File("launchctl.fail")) << "print\n";
  ASSERT_TRUE(Uninstall(Backend::kLaunchd));  // print fails: not loaded any more
  EXPECT_FALSE(Installed(Backend::kLaunchd));
  EXPECT_EQ(testsupport::FileText(bin.File("launchctl.log")), "bootout " + target + "\nprint " + target + "\n");

  ASSERT_TRUE(Install(exe, Backend::kLaunchd));
  fs::remove(bin.File("launchctl.fail"));  // print succeeds: still loaded
  auto stuck = Uninstall(Backend::kLaunchd);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "der Hintergrunddienst läuft weiterhin (launchctl bootout fehlgeschlagen)");
  EXPECT_TRUE(Installed(Backend::kLaunchd));
}

TEST(Service, SystemdInstallAndUninstall) {
  TempDir home, bin;
  ScopedEnv h("HOME", home.path());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv s("XDG_STATE_HOME", std::nullopt);
  ScopedEnv d("DISPLAY", ":7");
  ScopedEnv a("XAUTHORITY", std::nullopt);
  ScopedEnv p("PATH", bin.path() + ":/usr/bin:/bin");
  standIn(bin, "systemctl");
  std::ofstream(bin.File("systemctl.fail")) << "is-active\n";
  const std::string exe = "/opt/Q 100% $x/quillowmar-agent";
  ASSERT_TRUE(Install(exe, Backend::kSystemd));
  const std::string unit = home.path() + "/.config/systemd/user/de.quillowmar.host.service";
  EXPECT_TRUE(Installed(Backend::kSystemd));
  const std::string log = LogDir() + "/host.log";
  ASSERT_EQ(log, home.path() + "/.local/state/quillowmar/host.log");
  struct stat st {};
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);  // systemd appends only to a file in a folder that exists
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testsupport::FileText(unit), "[Unit]\nDescription=Quillowmar Host\n\n[Service]\n"
                            "ExecStart=\"/opt/Q 100%% $x/quillowmar-agent\" --mode=host\n"
                            "Environment=\"DISPLAY=:7\"\n"
                            "Restart=always\nRestartSec=10\n"
                            "StandardOutput=append:" + log + "\nStandardError=append:" + log +
                                "\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(testsupport::FileText(bin.File("systemctl.log")),
            "--user daemon-reload\n--user enable de.quillowmar.host.service\n"
            "--user restart de.quillowmar.host.service\n");
  fs::remove(bin.File("systemctl.log"));

  // A unit of an earlier build sends the output to its folder: only those
  // lines change, once, and the units are reloaded.
  const std::string current = testsupport::FileText(unit);
  auto same = RetargetUnitLog();
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(*same);
  std::string earlier = current;
  const std::string old = home.path() + "/Library/Application Support/Quillowmar/host.log";
  for (size_t at; (at = earlier.find(log)) != std::string::npos;) earlier.replace(at, log.size(), old);
  std::ofstream(unit, std::ios::trunc) << earlier;
  auto moved = RetargetUnitLog();
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(testsupport::FileText(unit), current);
  EXPECT_EQ(testsupport::FileText(bin.File("systemctl.log")), "--user daemon-reload\n");
  fs::remove(bin.File("systemctl.log"));

  ASSERT_TRUE(Uninstall(Backend::kSystemd));
  EXPECT_FALSE(Installed(Backend::kSystemd));
  auto none = RetargetUnitLog();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(testsupport::FileText(bin.File("systemctl.log")),
            "--user disable --now de.quillowmar.host.service\n--user is-active --quiet de.quillowmar.host.service\n"
            "--user daemon-reload\n");
  EXPECT_TRUE(Uninstall(Backend::kSystemd));  // nothing left to remove

  auto broken = Install("/opt/a\nb", Backend::kSystemd);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(Installed(Backend::kSystemd));
  auto notUTF8 = Install("/opt/a\xff/quillowmar-agent", Backend::kSystemd);
  ASSERT_FALSE(notUTF8);
  EXPECT_EQ(notUTF8.error().Message(),
            "Programmpfad oder Protokollpfad enthält Zeichen, die eine systemd-Unit nicht aufnehmen kann");
  EXPECT_FALSE(Installed(Backend::kSystemd));
}

// systemd itself judges the units written for awkward paths: verify loads
// the unit, expands specifiers, splits and unescapes the words and checks
// that the program path names an executable file, so a path that comes out
// of the quoting changed fails here.
TEST(Service, SystemdAcceptsUnitsForAwkwardPaths) {
  ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0) << "systemd-analyze missing (scripts/setup installs systemd)";
  TempDir root, run;
  ScopedEnv rt("XDG_RUNTIME_DIR", run.path());
  ScopedEnv d("DISPLAY", ":0 $DISPLAY \"%h\"");
  ScopedEnv a("XAUTHORITY", "/home/x y/.Xauthority$$");
  const std::vector<std::string> names = {
      "with blanks", "dollar $x ${HOME} $$ $", "percent 100% %h %%", "quote \"x\"", "back\\slash \\n",
      "apostrophe it's", "Grüße ✓ 日本", "mixed \"$HOME\" 50% \\ 'q'",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string dir = root.path() + "/" + name;
    ASSERT_TRUE(fs::create_directory(dir));
    const std::string exe = dir + "/quillowmar-agent";
    testsupport::WriteExecutable(exe, "#!/bin/sh\n");
    auto unit = SystemdUnitText(exe, dir + "/host.log");
    ASSERT_TRUE(unit) << unit.error().Message();
    fs::remove(root.File("de.quillowmar.host.service"));
    std::ofstream(root.File("de.quillowmar.host.service")) << *unit;
    base::Command verify;
    verify.argv = {"systemd-analyze", "verify", "--user", "--man=no", root.File("de.quillowmar.host.service")};
    verify.combined_output = true;
    base::ProcessResult r = base::Exec(base::Background(), verify);
    EXPECT_TRUE(r.status) << *unit << r.out;
    EXPECT_EQ(r.out, "") << *unit;

  }
}

}  // namespace
}  // namespace quillowmar::winsvc

namespace quillowmar::winsvc {
namespace {

std::string execStartLine(const std::string& exe) {
  auto unit = SystemdUnitText(exe, "/tmp/host.log");
  if (!unit) return "error: " + unit.error().Message();
  const size_t at = unit->find("ExecStart=");
  return unit->substr(at, unit->find('\n', at) - at);
}

// The program path takes "$" as it is and "%" doubled; one that systemd
// refuses as a program (quotes, backslashes) is an argument of /bin/sh, where
// "$" is doubled too, and the shell's exec "$0" starts it.
TEST(Service, SystemdExecStartQuoting) {
  ScopedEnv d("DISPLAY", std::nullopt);
  ScopedEnv a("XAUTHORITY", std::nullopt);
  const struct {
    std::string exe, want;
  } cases[] = {
      {"/opt/a b/agent", "ExecStart=\"/opt/a b/agent\" --mode=host"},
      {"/opt/$x 100%/agent", "ExecStart=\"/opt/$x 100%%/agent\" --mode=host"},
      {"/opt/Grüße/agent", "ExecStart=\"/opt/Grüße/agent\" --mode=host"},
      {"/opt/q\"$x\" 5%/agent",
       "ExecStart=/bin/sh -c \"exec \\\"$$0\\\" --mode=host\" \"/opt/q\\\"$$x\\\" 5%%/agent\""},
      {"/opt/b\\s/it's", "ExecStart=/bin/sh -c \"exec \\\"$$0\\\" --mode=host\" \"/opt/b\\\\s/it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(execStartLine(c.exe), c.want) << c.exe;
}

TEST(Service, SystemdEnvironmentQuoting) {
  ScopedEnv d("DISPLAY", ":1 $x \"5%\"");
  ScopedEnv a("XAUTHORITY", "/h/a\\b");
  auto unit = SystemdUnitText("/opt/agent", "/tmp/host.log");
  ASSERT_TRUE(unit);
  EXPECT_THAT(*unit, HasSubstr("\nEnvironment=\"DISPLAY=:1 $x \\\"5%%\\\"\"\nEnvironment=\"XAUTHORITY=/h/a\\\\b\"\n"));
}

}  // namespace
}  // namespace quillowmar::winsvc

namespace quillowmar::winsvc {
namespace {

// The service file is replaced through a temporary file and a rename: a link
// at its place is replaced, never written through, and nothing else stays
// behind in the folder.
TEST(Service, ServiceFileReplacedNotWrittenThrough) {
  for (Backend b : {Backend::kLaunchd, Backend::kSystemd}) {
    SCOPED_TRACE(b == Backend::kLaunchd ? "launchd" : "systemd");
    TempDir home, bin, elsewhere;
    ScopedEnv h("HOME", home.path());
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv p("PATH", bin.path() + ":/usr/bin:/bin");
    standIn(bin, "launchctl");
    standIn(bin, "systemctl");
    const std::string path = *launchAgentPath(b);
    fs::create_directories(fs::path(path).parent_path());
    const std::string victim = elsewhere.File("victim");
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, path);
    ASSERT_TRUE(Install("/opt/agent", b));
    EXPECT_EQ(testsupport::FileText(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_THAT(testsupport::FileText(path), HasSubstr("/opt/agent"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{fs::path(path).filename().string()});
  }
}

}  // namespace
}  // namespace quillowmar::winsvc
