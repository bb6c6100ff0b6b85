/*
 * Checks the agent's command line, flag parsing, page opening, log handling and run modes, mostly
 * inside the test process. Most tests go through runWith(), which hands run() string streams and a
 * ModeDeps, so that the returned status and both outputs can be compared as text. The default
 * ModeDeps fails the test when a mode gets as far as its interface, desktop or client; ModeWorld
 * instead supplies FakeUI, FakeDesktop and a client that blocks until it is cancelled, and records
 * what each was given. Directories, the opener command and log places are redirected through HOME,
 * TMPDIR and PATH, which are shared by the whole process, so these tests cannot run side by side
 * on threads. The last two tests start real processes: the built agent and a copy of this test
 * program.
 */
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "agent/cmd/quillowmar-agent/flags.hpp"
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/cmd/quillowmar-agent/run.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/process.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::cmd {
namespace {

using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Helpers

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cmd_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in tmpl itself, which is why path_ is
    // taken from tmpl after the call. The parent comes from temp_directory_path(), so a TempDir
    // made while TMPDIR is redirected lies inside the redirected place.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes symbolic links as links, so the targets that some tests plant are not
    // followed.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ScopedEnv sets (or, with nullopt, removes) a variable and restores it.
std::string readFile(const fs::path& p) {
  // A file that cannot be opened gives an empty string, the same as an empty file. A test that
  // must tell the two apart has to check for existence itself.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  // The stream is closed when this function returns, so the data is in the file before the caller
  // reads it. For scripts this matters twice over: Linux refuses to execute a file that is still
  // open for writing.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

void writeExecutable(const fs::path& p, const std::string& script) {
  writeFile(p, script);
  // Sets exactly 0700, whatever the umask gave the new file. Without the execute bit a PATH lookup
  // would pass over the script.
  fs::permissions(p, fs::perms::owner_all);
}

// A ModeDeps whose factories fail the test when a mode gets that far.
ModeDeps refusingDeps() {
  ModeDeps d;
  d.newUI = [](const std::string& mode, base::LoggerPtr, platform::HostActions) -> base::Result<std::shared_ptr<platform::UI>> {
    ADD_FAILURE() << "interface created for mode " << mode;
    return base::Fail(base::Error("no interface in this test"));
  };
  d.newDesktop = [](const platform::DesktopOptions&) -> base::Result<std::shared_ptr<platform::Desktop>> {
    ADD_FAILURE() << "desktop created";
    return base::Fail(base::Error("no desktop in this test"));
  };
  d.runClient = [](const base::Ctx&, client::Options) -> base::Status {
    ADD_FAILURE() << "client started";
    return base::Ok();
  };
  return d;
}

// What one call of run() left behind: its status and the full text of both output streams.
struct Outcome {
  base::Status st;
  std::string out;
  std::string err;
};

// Env holds plain pointers to the two local streams, so their text is copied into the Outcome
// before they go out of scope. A test that passes no deps thereby also states that its arguments
// must not reach an interface, a desktop or a client.
Outcome runWith(const std::vector<std::string>& args, ModeDeps deps = refusingDeps()) {
  std::ostringstream out;
  std::ostringstream err;
  Env env;
  env.out = &out;
  env.err = &err;
  env.deps = std::move(deps);
  Outcome o;
  o.st = run(args, env);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Success becomes the empty string, which lets a table use "" for "no error". Where that could
// hide a difference, tests also compare the status as a bool.
std::string errText(const base::Status& st) { return st ? std::string() : st.error().Message(); }

// A valid enrollment confirmation address with a token of n characters.
std::string enrollAddress(size_t n) {
  // The accepted token length is 43: callers use n = 43 for an address that passes, and 42 or 44
  // for one that misses by a single character.
  return "https://portal.example.test:8443/host-enrollment#enroll=" + std::string(n, 'A');
}

// ---------------------------------------------------------------------------
// Command line

TEST(Run, CommandLineResults) {
  // The cases fix the order in which arguments are judged. A first argument that is no flag is a
  // command, so in "foo -version" the flag is not looked at. Otherwise flags are parsed first, and
  // a true version flag wins over the mode and over leftover arguments. "--" ends the flags, so a
  // "-version" behind it has no effect. Commands are compared with their case, and a quoted name
  // keeps "ö" but shows a line break as \n.
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;  // empty: success
    std::string wantOut;
  };
  const Case cases[] = {
      {{"-version"}, "", "1.0.36\n"},
      {{"--version"}, "", "1.0.36\n"},
      {{"-version=true", "ignored"}, "", "1.0.36\n"},
      {{"-mode", "host", "-version"}, "", "1.0.36\n"},
      {{"-version=false", "-mode", "x"}, "unbekannter Modus \"x\"", ""},
      {{"foo"}, "unbekannter Befehl \"foo\"", ""},
      {{"foo", "-version"}, "unbekannter Befehl \"foo\"", ""},
      {{""}, "unbekannter Befehl \"\"", ""},
      {{"Install"}, "unbekannter Befehl \"Install\"", ""},
      {{"-mode", "x"}, "unbekannter Modus \"x\"", ""},
      {{"-mode=x"}, "unbekannter Modus \"x\"", ""},
      {{"--mode", "x"}, "unbekannter Modus \"x\"", ""},
      {{"--mode=x"}, "unbekannter Modus \"x\"", ""},
      {{"-mode", "x", "--", "-version"}, "unbekannter Modus \"x\"", ""},
      {{"-mode="}, "unbekannter Modus \"\"", ""},
      {{"-server", "http://127.0.0.1:1", "-helper-stop-event", "e", "-mode", "ö\n"}, "unbekannter Modus \"ö\\n\"", ""},
      {{"open-website", "https://example.com/"}, "open-website erwartet keine Argumente oder eine Bestätigungsadresse", ""},
      {{"open-website", enrollAddress(42)}, "open-website erwartet keine Argumente oder eine Bestätigungsadresse", ""},
      {{"open-website", enrollAddress(43), "x"}, "open-website erwartet keine Argumente oder eine Bestätigungsadresse", ""},
      {{"collect-file-drag", "x"}, "collect-file-drag erwartet keine Argumente", ""},
      {{"collect-file-drag"}, "not supported on this platform", ""},
  };
  for (const auto& c : cases) {
    // Adds the arguments to each failure message of this round, since all cases fail on the same
    // source lines.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = runWith(c.args);
    EXPECT_EQ(errText(o.st), c.wantErr);
    EXPECT_EQ(o.out, c.wantOut);
    // Unknown commands and modes are returned but not printed through env.err. The lines that the
    // Program test sees on standard error for the same arguments are therefore written elsewhere
    // than to this stream.
    EXPECT_EQ(o.err, "");
  }
}

// HOME and TMPDIR both lead to a fresh directory, so a configuration directory or log file created
// below either one would make it non-empty. The version has to be answered before a mode sets up
// its files.
TEST(Run, VersionTouchesNoConfigDir) {
  // Declared before the two ScopedEnv objects so that it is destroyed after them: the variables
  // are restored first, then the directory goes.
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv t("TMPDIR", home.path().string());
  auto o = runWith({"-version"});
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, "1.0.36\n");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// A flag problem returns an error and also writes the complete flag list to the error stream,
// while the normal output stays empty. A request for help takes the same path and is an error too,
// told apart by IsHelp().
TEST(Run, FlagProblemsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string errPart;  // part of the returned error and of stderr
  };
  const Case cases[] = {
      {{"-bogus"}, "-bogus"},
      {{"--bogus=1"}, "-bogus"},
      {{"-mode"}, "-mode"},
      {{"-version=vielleicht"}, "vielleicht"},
      {{"---mode=x"}, "---mode=x"},
      {{"-h"}, "Hilfe"},
      {{"-help"}, "Hilfe"},
      {{"--help"}, "Hilfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = runWith(c.args);
    // Has to be an ASSERT, because the next line calls error(), which needs a failed status.
    ASSERT_FALSE(o.st);
    EXPECT_THAT(o.st.error().Message(), HasSubstr(c.errPart));
    EXPECT_EQ(o.out, "");
    // The flag list with every flag and its help text.
    EXPECT_THAT(o.err, HasSubstr("quillowmar-agent"));
    EXPECT_THAT(o.err, HasSubstr("-mode text"));
    EXPECT_THAT(o.err, HasSubstr("quicksupport | host | helper | manage"));
    EXPECT_THAT(o.err, HasSubstr("server URL (quicksupport)"));
    EXPECT_THAT(o.err, HasSubstr("shutdown event (internal)"));
    EXPECT_THAT(o.err, HasSubstr("print version"));
    // For a real problem the stream must also carry the message that was returned. Help is exempt:
    // there the list itself is the answer, and no message is demanded with it.
    if (!IsHelp(o.st.error())) {
      EXPECT_THAT(o.err, HasSubstr(o.st.error().Message()));
    }
  }
}

// The install command has a flag set of its own, so the otherwise valid "-mode" is unknown after
// it, and the list printed is the one for installing.
TEST(Run, InstallFlagProblemsPrintInstallUsage) {
  auto o = runWith({"install", "-mode", "host"});
  ASSERT_FALSE(o.st);
  EXPECT_THAT(o.st.error().Message(), HasSubstr("-mode"));
  EXPECT_THAT(o.err, HasSubstr("Registrierungsschlüssel aus der Admin-Oberfläche"));
  EXPECT_THAT(o.err, HasSubstr("Installer mit hinterlegtem Mandanten (liest Server und Schlüssel daraus)"));
}

// An empty argument list must give the defaults, including the built-in server address. The second
// call mixes the forms a flag may take: one or two dashes, the value after "=" or as the next
// argument. "-enroll" is a switch and leaves the argument behind it alone, so "-provision=…" is
// still read as a flag.
TEST(InstallFlags, Parse) {
  std::ostringstream err;
  auto f = parseInstallFlags({}, err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key, "");
  EXPECT_FALSE(f->enroll);
  EXPECT_EQ(f->provision, "");
  EXPECT_EQ(f->server, "https://portal.quillowmar.de");

  f = parseInstallFlags({"--key", " k ", "-enroll", "-provision=/x/y.pkg", "-server", "http://127.0.0.1:8080"}, err);
  ASSERT_TRUE(f);
  // The parser hands the key on with its blanks; nothing is trimmed at this stage.
  EXPECT_EQ(f->key, " k ");
  EXPECT_TRUE(f->enroll);
  EXPECT_EQ(f->provision, "/x/y.pkg");
  EXPECT_EQ(f->server, "http://127.0.0.1:8080");
  EXPECT_EQ(err.str(), "");
}

// "-" is accepted as the value of -key-file although it begins with a dash; readKeyFile() then
// takes the key from a descriptor. Naming a key and a key file together is an error, even though
// each is valid alone.
TEST(InstallFlags, KeyFileExcludesKey) {
  std::ostringstream err;
  auto f = parseInstallFlags({"-key-file", "-"}, err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->keyFile, "-");
  f = parseInstallFlags({"-key", "k", "-key-file", "/x/key"}, err);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "-key und -key-file schließen einander aus");
}

// The key kept out of the argument list: read from a file or a pipe, the
// first line without blanks; anything else is refused with a reason.
TEST(InstallFlags, ReadKeyFile) {
  testsupport::TempDir dir;
  // The unnamed stream is destroyed at the end of its statement, which writes the text out before
  // the path is returned and read.
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.File(name), std::ios::binary) << text;
    return dir.File(name);
  };
  // Nobody ever opens this FIFO for writing. A plain blocking open for reading would wait for a
  // writer and hang the test, so reaching the comparison already shows that the open did not wait.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // The limit of 4096 bytes concerns the first line, not the file. 5000 bytes without a line end
  // are refused, while 100 bytes, a line end and 5000 more are accepted and give the 100 bytes. A
  // first line of blanks counts as empty.
  struct Case {
    std::string path;
    std::string key;    // when read
    std::string error;  // else a part of the error
  } cases[] = {
      {file("plain", "dev-key\n"), "dev-key", ""},
      {file("blanks", "  k1 \r\nsecond line\n"), "k1", ""},
      {file("no-newline", "k2"), "k2", ""},
      {file("empty", ""), "", ": leer"},
      {file("blank", " \n"), "", ": leer"},
      {file("long", std::string(5000, 'a')), "", "länger als 4096 Bytes"},
      {file("long-first-line", std::string(100, 'b') + "\n" + std::string(5000, 'c')), std::string(100, 'b'), ""},
      {dir.File("missing"), "", "Schlüsseldatei: open "},
      {dir.path(), "", "keine reguläre Datei"},
      {dir.File("fifo"), "", "keine reguläre Datei"},  // and the open does not wait for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The second argument is the descriptor that is read when the path is "-". The cases here name
    // real paths, so -1 is passed and must not matter.
    auto k = readKeyFile(c.path, -1);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << k.error().Message();
      EXPECT_EQ(*k, c.key);
    } else {
      ASSERT_FALSE(k);
      EXPECT_THAT(k.error().Message(), ::testing::HasSubstr(c.error));
    }
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The 14 bytes are 9 of key, the line end and 4 of rest. They fit into the pipe's buffer, so one
  // thread can write first and read later; closing the write end then lets the reader see the end
  // of input.
  ASSERT_EQ(::write(p[1], "piped-key\nrest", 14), 14);
  ::close(p[1]);
  auto k = readKeyFile("-", p[0]);
  ::close(p[0]);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(*k, "piped-key");
}

// ---------------------------------------------------------------------------
// Flag parser

TEST(FlagSet, Parse) {
  // s, b and rest are the values expected after a successful parse with "-s" (text, default "def")
  // and "-b" (switch, default false). For a failing case they are not compared.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string s;
    bool b;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that is no flag. In "-b false" the switch takes no
  // separate value, so b becomes true and "false" starts the rest. A lone "-" counts as such an
  // argument and stays in the rest, whereas "--" is dropped from it. "-s=v=w" is split at the
  // first "=" only, and of "-b=T -b=F" the last one wins.
  const Case cases[] = {
      {{}, true, "def", false, {}},
      {{"-s", "v"}, true, "v", false, {}},
      {{"-s=v=w"}, true, "v=w", false, {}},
      {{"--s", "-b"}, true, "-b", false, {}},  // a text flag takes the next argument as it is
      {{"--s="}, true, "", false, {}},
      {{"-b", "x", "-s", "v"}, true, "def", true, {"x", "-s", "v"}},
      {{"-b=0"}, true, "def", false, {}},
      {{"-b=T", "-b=F"}, true, "def", false, {}},
      {{"-b", "false"}, true, "def", true, {"false"}},
      {{"--", "-s", "v"}, true, "def", false, {"-s", "v"}},
      {{"-", "-s", "v"}, true, "def", false, {"-", "-s", "v"}},
      {{"-s"}, false, "", false, {}},
      {{"-b=yes"}, false, "", false, {}},
      {{"-x"}, false, "", false, {}},
      {{"-=s"}, false, "", false, {}},
      {{"---s"}, false, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    FlagSet fl("probe", err);
    std::string s;
    bool b = false;
    // The flag set writes through these pointers, so s and b have to live until Parse() is done.
    // With no arguments they must hold the defaults given here.
    fl.String(&s, "s", "def", "a text");
    fl.Bool(&b, "b", false, "a switch");
    auto st = fl.Parse(c.args);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.s);
      EXPECT_EQ(b, c.b);
      EXPECT_EQ(fl.Args(), c.rest);
      EXPECT_EQ(err.str(), "");
    } else {
      // A failed parse has already printed its message and the flag list to the stream passed to
      // the constructor; the caller need not print them again.
      EXPECT_THAT(err.str(), HasSubstr(st.error().Message()));
      EXPECT_THAT(err.str(), HasSubstr("Aufruf von probe:"));
      EXPECT_THAT(err.str(), HasSubstr("a switch"));
    }
  }
}

// The flags are registered as zeta, alpha, mid and must be listed by name. A text flag carries the
// word "text" and a switch carries nothing. A default is shown only where it says something: "z"
// appears, but the empty text and false do not.
TEST(FlagSet, UsageListsFlagsByNameWithDefaults) {
  std::ostringstream err;
  FlagSet fl("probe", err);
  std::string s;
  std::string empty;
  bool b = false;
  fl.String(&s, "zeta", "z", "last");
  fl.String(&empty, "alpha", "", "first");
  fl.Bool(&b, "mid", false, "middle");
  std::ostringstream out;
  // The list goes to the stream given here, not to the one from the constructor.
  fl.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "Aufruf von probe:\n"
            "  -alpha text\n    \tfirst\n"
            "  -mid\n    \tmiddle\n"
            "  -zeta text\n    \tlast (Vorgabe: \"z\")\n");
}

// ---------------------------------------------------------------------------
// Web pages

TEST(Website, EnrollmentAddressPattern) {
  const std::string token(43, 'a');
  struct Case {
    std::string address;
    bool ok;
  };
  // The third address has a token of 6 + 37 = 43 characters and covers the kinds allowed: both
  // letter cases, digits, "_" and "-". A "+" is refused. The whole string has to match, so a
  // leading blank or a trailing line break is enough to fail it, as are a missing or six-digit
  // port, a user name before the host and an additional path element.
  const Case cases[] = {
      {"https://portal.example.test/host-enrollment#enroll=" + token, true},
      {"https://127.0.0.1:5/host-enrollment#enroll=" + token, true},
      {"https://a-b.c:65535/host-enrollment#enroll=Ab09_-" + std::string(37, 'z'), true},
      {enrollAddress(43), true},
      {enrollAddress(42), false},
      {enrollAddress(44), false},
      {"http://portal.example.test/host-enrollment#enroll=" + token, false},
      {"https://portal.example.test:123456/host-enrollment#enroll=" + token, false},
      {"https://portal.example.test:/host-enrollment#enroll=" + token, false},
      {"https://user@portal.example.test/host-enrollment#enroll=" + token, false},
      {"https://portal.example.test/host-enrollment#enroll=" + token + "\n", false},
      {" https://portal.example.test/host-enrollment#enroll=" + token, false},
      {"https://portal.example.test/host-enrollment#enroll=" + std::string(42, 'a') + "+", false},
      {"https://portal.example.test/x/host-enrollment#enroll=" + token, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isEnrollmentAddress(c.address), c.ok);
  }
}

TEST(Website, OpenBrowserRefusesOtherAddresses) {
  // An open command that would record a call, to show that none happens.
  TempDir dir;
  // When a script is found through PATH, $0 is its full path, so the marker file appears next to
  // the script and can be looked for below.
  writeExecutable(dir.path() / kOpenCommand, "#!/bin/sh\ntouch \"$0.called\"\n");
  // The test's directory comes first, so its script is found before an opener installed on the
  // machine. The two system directories stay because the scripts call ordinary tools such as
  // touch, mv and sleep.
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  for (const std::string url : {"ftp://x", "https://", "http:///path", "portal.example.test", "mailto:a@b.test",
                                "", "https://exa mple.test/", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(errText(openBrowser(url)), "ungültige Adresse");
  }
  // The error text alone would not show whether the command had been started before the refusal;
  // the missing marker does.
  EXPECT_FALSE(fs::exists(dir.path() / (std::string(kOpenCommand) + ".called")));
}

// Runs the whole way from the command line to the external opener and compares the arguments that
// the opener received, one on each line.
TEST(Website, OpenWebsiteRunsTheOpenCommand) {
  TempDir dir;
  const fs::path record = dir.path() / "argv";
  // The script ends with status 3 when its first argument contains "fail". The host name in the
  // last case does, so one script serves both results.
  writeExecutable(dir.path() / kOpenCommand,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                      "'; done\ncase \"$1\" in *fail*) exit 3;; esac\n");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

  struct Case {
    std::vector<std::string> args;
    std::string wantArgv;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"open-website", enrollAddress(43)}, enrollAddress(43) + "\n", ""},
      {{"open-website"}, "https://portal.quillowmar.de/\n", ""},
      {{"open-website", "https://fail.example.test/host-enrollment#enroll=" + std::string(43, '_')},
       "https://fail.example.test/host-enrollment#enroll=" + std::string(43, '_') + "\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The script appends to the record, so the lines of the previous case have to go first.
    // Removing a file that is not there is no error, which covers the first round.
    fs::remove(record);
    auto o = runWith(c.args);
    // With an empty wantErr this holds for any text, since each string contains the empty one. The
    // comparison of the bool that follows is what demands success.
    EXPECT_THAT(errText(o.st), HasSubstr(c.wantErr));
    EXPECT_EQ(static_cast<bool>(o.st), c.wantErr.empty());
    EXPECT_EQ(readFile(record), c.wantArgv);
  }
}

// The scheme is recognised in capitals too, and the address is passed on unchanged. The script
// records the number of arguments as well: "1|" shows that "?" and "%20" went through as parts of
// a single argument.
TEST(Website, OpenBrowserAcceptsHttp) {
  TempDir dir;
  const fs::path record = dir.path() / "argv";
  writeExecutable(dir.path() / kOpenCommand, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" + record.string() + "'\n");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(openBrowser("HTTP://127.0.0.1:8080/a?b=c%20d"));
  EXPECT_EQ(readFile(record), "1|HTTP://127.0.0.1:8080/a?b=c%20d\n");
}

// An opener that stays in the foreground (as with some browsers) is left
// running: openBrowser returns while it still runs.
TEST(Website, OpenBrowserDoesNotWaitForAStayingOpener) {
  TempDir dir;
  const fs::path pidFile = dir.path() / "pid";
  // The number is written under another name and then renamed, so pid exists only with its full
  // content. exec keeps the process number, so the number written by the shell is also that of the
  // sleep.
  writeExecutable(dir.path() / kOpenCommand,
                  "#!/bin/sh\necho $$ > '" + pidFile.string() + ".new'\nmv '" + pidFile.string() + ".new' '" +
                      pidFile.string() + "'\nexec sleep 60\n");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  // Waits at most 50 ms for an opener that runs for 60 s. Still running when the time is up counts
  // as success.
  ASSERT_TRUE(openBrowserWithin("https://portal.example.test/", base::milliseconds(50)));
  // Bounded: the opener writes its number first thing.
  for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 500 rounds of 10 ms, about 5 s. If the file is still missing,
  // readFile() returns an empty string and stol throws, which fails the test here.
  const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
  // Signal 0 delivers nothing and only asks whether the process exists. The kill afterwards keeps
  // the sleep from outliving the test.
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener should still run";
  ::kill(pid, SIGKILL);
}

// An opener that fails says why on standard error; that text is the error.
TEST(Website, OpenBrowserReportsWhatTheOpenerSaid) {
  TempDir dir;
  writeExecutable(dir.path() / kOpenCommand,
                  "#!/bin/sh\necho \"$0: no method available for opening '$1'\" >&2\necho second line >&2\nexit 3\n");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  // 30 s is an upper bound, not a delay: the script ends at once, so its status and its error text
  // can be reported.
  auto st = openBrowserWithin("https://portal.example.test/", base::seconds(30));
  ASSERT_FALSE(st);
  // The lines of the report are joined by a blank into a single line, behind the exit status.
  EXPECT_EQ(st.error().Message(), "exit status 3: " + (dir.path() / kOpenCommand).string() +
                                      ": no method available for opening 'https://portal.example.test/' second line");
  // With a directory on PATH that does not exist, no opener can be found, and that too must be a
  // failure. This second ScopedEnv is undone before the first, which then restores the original
  // value.
  ScopedEnv none("PATH", dir.path().string() + "/missing");
  EXPECT_FALSE(openBrowserWithin("https://portal.example.test/", base::seconds(30)));
}

// A long report keeps its end, where launchers conclude: xdg-open names every
// browser it tried before it says that none worked. Whole lines where they
// fit (at most 300 bytes), else the end of the last line in whole characters.
TEST(Website, OpenBrowserKeepsTheEndOfALongReport) {
  std::string tried, kept;
  for (int i = 0; i < 16; ++i) {
    const std::string line = "/usr/bin/xdg-open: 882: browser-number-" + std::to_string(i + 10) + ": not found";
    tried += "echo '" + line + "' >&2\n";
    // Each line has 52 bytes, 53 with the blank that joins it to the next, and the conclusion has
    // 72. Four lines give 4 * 53 + 72 = 284 bytes, within the limit of 300; a fifth would make
    // 337. So the lines numbered 12 to 15 are kept.
    if (i >= 12) kept += line + " ";
  }
  const std::string conclusion = "xdg-open: no method available for opening 'https://portal.example.test/'";
  std::string wide;
  // "é" takes two bytes in UTF-8, so this is one line of 800 bytes and must be cut inside. Its
  // last 300 bytes are 150 whole characters. The "… " in front is not counted in the 300, and the
  // blank line that the script prints afterwards is not taken for the last line.
  for (int i = 0; i < 400; ++i) wide += "é";
  const struct {
    std::string script, want;
  } cases[] = {
      {tried + "echo \"" + conclusion + "\" >&2\nexit 3\n", "exit status 3: … " + kept + conclusion},
      {"printf '" + wide + "\\n\\n' >&2\nexit 4\n", "exit status 4: … " + wide.substr(wide.size() - 300)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeExecutable(dir.path() / kOpenCommand, "#!/bin/sh\n" + c.script);
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    auto st = openBrowserWithin("https://portal.example.test/", base::seconds(30));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// On a terminal the confirmation address is printed on a line of its own and
// an opener's failure does not end the wait for the confirmation.
TEST(Website, ConfirmationOpenerOnATerminal) {
  const std::string url = enrollAddress(43);
  // Without a terminal the opener's result is passed on as it is. With one, the address is printed
  // first and a failure to open becomes a further line of text while the result stays a success,
  // because the address can still be opened by hand.
  struct Case {
    bool terminal;
    bool opens;
    bool wantOk;
    std::string wantText;
  };
  const std::string shown = "Bitte diese Adresse im Browser öffnen (auch auf einem anderen Gerät möglich):\n" + url + "\n";
  const Case cases[] = {
      {false, true, true, ""},
      {false, false, false, ""},
      {true, true, true, shown},
      {true, false, true, shown + "Browser konnte nicht geöffnet werden: exit status 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.terminal << c.opens);
    ModeDeps deps;
    std::ostringstream out;
    // A null pointer stands for "no terminal". The stream is new in each round, so the text
    // compared belongs to this case alone.
    deps.terminal = c.terminal ? &out : nullptr;
    std::vector<std::string> opened;
    deps.openURL = [&](const std::string& u) -> base::Status {
      opened.push_back(u);
      if (c.opens) return base::Ok();
      return base::Fail(base::Error("exit status 3"));
    };
    base::Status st = confirmationOpener(deps)(url);
    EXPECT_EQ(static_cast<bool>(st), c.wantOk);
    EXPECT_EQ(out.str(), c.wantText);
    // The opener is called exactly once and with the unchanged address in all four cases, also
    // when the address has been printed.
    EXPECT_EQ(opened, std::vector<std::string>{url});
  }
}

// ---------------------------------------------------------------------------
// Log files

// The service's output file is bounded like the other logs while the
// program writes to it through its descriptors.
TEST(ServiceOutput, HostLogIsRotatedWhileWritten) {
  TempDir dir;
  const fs::path log = dir.path() / "host.log";
  // Leaves 99 bytes of room: the limit less 100, plus the line end. The first line written below
  // needs more than that, so the rotation happens at once.
  writeFile(log, std::string(static_cast<size_t>(kMaxLogSize) - 100, 'x') + "\n");
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // While this object lives, what is written to fd is stamped and counted. The block around it
    // matters: its end runs the destructor, which has to write out what is pending and put fd back
    // on the file before the next write.
    serviceOutput out(log.string(), {fd});
    ASSERT_TRUE(out.active());
    // 96 bytes with the line end, and 116 with the stamp of 20 characters. A thousand of them stay
    // far below the limit, so the file rotates once and then holds only lines written here.
    const std::string line = "Mit dem Server verbunden." + std::string(70, '.') + "\n";
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Without a line end the text is still pending when the object is destroyed. It must appear
    // nevertheless, with a stamp and a line end added.
    const std::string last = "letzte Zeile ohne Ende";
    ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  }
  // Back on the file itself afterwards.
  ASSERT_EQ(::write(fd, "direkt\n", 7), 7);
  ::close(fd);
  EXPECT_LE(static_cast<long long>(fs::file_size(log)), kMaxLogSize);
  EXPECT_GE(static_cast<long long>(fs::file_size(dir.path() / "host.log.1")), kMaxLogSize - 100);
  const std::string text = readFile(log);
  // "direkt" has to stand there without a stamp, which shows that the descriptor leads straight to
  // the file again.
  EXPECT_THAT(text, MatchesRegex("([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Mit dem Server verbunden\\.+\n)+"
                                 "[0-9/: ]{20}letzte Zeile ohne Ende\ndirekt\n"));
}

// The object takes over a descriptor only if it refers to the named log. Here host.log exists, but
// the descriptors belong to another file and to a pipe, so it stays inactive; the same goes for a
// log path that does not exist.
TEST(ServiceOutput, NothingChangesForOtherOutputs) {
  TempDir dir;
  const fs::path log = dir.path() / "host.log";
  writeFile(log, "");
  writeFile(dir.path() / "other.log", "");
  const int other = ::open((dir.path() / "other.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  for (int fd : {other, p[1]}) {
    serviceOutput out(log.string(), {fd});
    EXPECT_FALSE(out.active());
  }
  EXPECT_FALSE(serviceOutput((dir.path() / "missing.log").string(), {other}).active());
  for (int fd : {other, p[0], p[1]}) ::close(fd);
}

TEST(OpenLog, RotatesAboveFiveMiB) {
  struct Case {
    long long size;
    bool rotated;
  };
  // Above the limit the file is moved at opening; a file the first line
  // would take past the limit is moved before that line is written.
  const Case cases[] = {{kMaxLogSize + 1, true}, {kMaxLogSize, true}, {kMaxLogSize - 26, true},
                        {kMaxLogSize - 27, false}, {0, false}};
  // The sizes in the table are relative to the constant; this pins its value, 5 * 1024 * 1024.
  ASSERT_EQ(kMaxLogSize, 5242880);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path log = dir.path() / "helper.log";
    const fs::path old = dir.path() / "helper.log.1";
    writeFile(log, std::string(static_cast<size_t>(c.size), 'x'));
    writeFile(old, "older rotation\n");

    auto logger = openLog(log.string());
    ASSERT_FALSE(logger->Discarding());
    logger->Printf("line %d", 1);

    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(c.size));
      EXPECT_THAT(readFile(log), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} line 1\n"));
    } else {
      EXPECT_EQ(readFile(old), "older rotation\n");
      EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(c.size) + 27);  // one line appended
    }
  }
}

// fileMode is the permission bits of the entry itself (a link is not followed).
unsigned fileMode(const fs::path& p) {
  // The mask drops the file type and keeps the permission and special bits. A missing entry gives
  // 0, which matches none of the modes expected by the tests.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A new log gets mode 0600, and an existing one with wider rights is narrowed to that when it is
// opened, keeping its content.
TEST(OpenLog, FileIsOwnerOnly) {
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;
  };
  const Case cases[] = {{"new file", std::nullopt}, {"0644 file", fs::perms(0644)}, {"0666 file", fs::perms(0666)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "helper.log";
    if (c.existing) {
      writeFile(log, "earlier\n");
      // Set explicitly, because the umask would otherwise decide what mode the prepared file has.
      fs::permissions(log, *c.existing);
    }
    auto logger = openLog(log.string());
    ASSERT_FALSE(logger->Discarding());
    logger->Print("later");
    EXPECT_EQ(fileMode(log), 0600u);
    EXPECT_THAT(readFile(log), MatchesRegex(std::string(c.existing ? "earlier\n" : "") + "[0-9/: ]{20}later\n"));
  }
}

// Whatever sits at the log's name that is not this user's own file is
// refused, and nothing is written or changed through it.
TEST(OpenLog, RefusesWhatIsNotItsOwnFile) {
  // plant() puts one kind of entry at the log's name. needsRoot marks the case that gives a file
  // to another user, which an ordinary user may not do.
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& log, const fs::path& other)> plant;
  };
  const Case cases[] = {
      {"link to a file", false, [](const fs::path& log, const fs::path& other) { fs::create_symlink(other, log); }},
      {"link to a missing file", false,
       [](const fs::path& log, const fs::path& other) {
         // With its target gone the link dangles. Opening through it with permission to create
         // would make the target appear, which the check of otherExisted below would notice.
         fs::remove(other);
         fs::create_symlink(other, log);
       }},
      {"second name of a file", false,
       [](const fs::path& log, const fs::path& other) { fs::create_hard_link(other, log); }},
      {"FIFO", false, [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"file of another user", true,
       [](const fs::path& log, const fs::path&) {
         writeFile(log, "theirs\n");
         // A failed ASSERT leaves only this lambda, not the test, which then goes on with whatever
         // was planted. The case runs as root, who could open the file regardless of its rights,
         // so a refusal has to come from looking at the owner.
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         fs::permissions(log, fs::perms(0644));
       }},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      // Remembered rather than skipped at once, since GTEST_SKIP returns from the test and would
      // drop the remaining cases.
      skipped = true;
      continue;
    }
    TempDir dir;
    const fs::path log = dir.path() / "quillowmar-quicksupport.log";
    const fs::path other = dir.path() / "elsewhere";
    writeFile(other, "precious\n");
    fs::permissions(other, fs::perms(0644));
    c.plant(log, other);
    // A reader on a FIFO, so that opening it for writing cannot block.
    int reader = fs::is_fifo(fs::symlink_status(log)) ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    struct stat before {};
    ::lstat(log.c_str(), &before);
    const bool otherExisted = fs::exists(other);

    // Both ways in are tried: openLogFile() reports the refusal with the path in it, and openLog()
    // turns it into a logger that discards.
    auto got = openLogFile(log.string());
    EXPECT_FALSE(got) << "opened";
    if (!got) {
      EXPECT_THAT(got.error().Message(), HasSubstr(log.string()));
    }
    auto logger = openLog(log.string());
    EXPECT_TRUE(logger->Discarding());
    logger->Print("must not arrive");
    if (reader >= 0) ::close(reader);

    struct stat after {};
    // lstat looks at the entry itself, so for a link the comparison is about the link and not its
    // target. Mode, owner and size must be as before, which also rules out a change of rights
    // before the refusal.
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(fs::exists(other), otherExisted);
    if (otherExisted) {
      EXPECT_EQ(readFile(other), "precious\n");
      EXPECT_EQ(fileMode(other), 0644u);
    }
  }
  if (skipped) GTEST_SKIP() << "a file of another user needs root";
}

// One byte above the limit makes the log move at opening, onto a name where a link already sits.
// The link has to be replaced by the moved file; writing or changing rights through it would show
// in the file it points to.
TEST(OpenLog, RotationReplacesALinkAtTheOldName) {
  TempDir dir;
  const fs::path log = dir.path() / "helper.log";
  const fs::path old = dir.path() / "helper.log.1";
  const fs::path other = dir.path() / "elsewhere";
  writeFile(log, std::string(static_cast<size_t>(kMaxLogSize + 1), 'x'));
  fs::permissions(log, fs::perms(0644));
  writeFile(other, "precious\n");
  fs::permissions(other, fs::perms(0644));
  fs::create_symlink(other, old);

  auto logger = openLog(log.string());
  ASSERT_FALSE(logger->Discarding());
  logger->Print("line");

  EXPECT_EQ(readFile(other), "precious\n");
  EXPECT_EQ(fileMode(other), 0644u);
  // symlink_status does not follow links, so this fails if the link is still there.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(old)));
  EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(kMaxLogSize + 1));
  EXPECT_EQ(fileMode(old), 0600u);  // the rotated log stays owner-only
  EXPECT_EQ(fileMode(log), 0600u);
  EXPECT_THAT(readFile(log), MatchesRegex("[0-9/: ]{20}line\n"));
}

// A log written without end (the server can send error texts of 4 MiB,
// again and again) rotates while it is written and never holds more than
// its limit; each line is cut to a few KiB.
TEST(OpenLog, RotatesWhileRunningAndCutsLongLines) {
  TempDir dir;
  const fs::path log = dir.path() / "helper.log";
  const fs::path old = dir.path() / "helper.log.1";
  // 100 bytes below the limit, so opening alone does not rotate; the first line written afterwards
  // no longer fits.
  writeFile(log, std::string(static_cast<size_t>(kMaxLogSize - 100), 'x'));
  auto logger = openLog(log.string());
  ASSERT_FALSE(logger->Discarding());
  EXPECT_FALSE(fs::exists(old));

  const std::string huge(4 << 20, 'e');
  // 25 texts of 4 MiB would be 100 MiB uncut. Cut to at most kMaxLine each, they fit together into
  // the fresh file, so all 25 are still there to be counted.
  for (int i = 0; i < 25; ++i) logger->Printf("control: server error: %s", huge);

  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(old)));
  EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(kMaxLogSize - 100));  // rotated before passing the limit
  EXPECT_EQ(fileMode(log), 0600u);
  const std::string text = readFile(log);
  EXPECT_LE(text.size(), 25u * base::Logger::kMaxLine);
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    // The limit counts the stamp, the note on what was cut and the line end, not just the text.
    EXPECT_LE(end + 1 - at, base::Logger::kMaxLine);
    EXPECT_THAT(text.substr(at, end - at), MatchesRegex("[0-9/: ]{20}control: server error: e+ …\\[cut [0-9]+ bytes\\]"));
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 25u);

  // Once the fresh file is full, it rotates again and ".1" is replaced.
  const std::string longLine(3000, 'l');
  // Uncut, a line takes 20 + 3000 + 1 = 3021 bytes, so 2000 of them come to about 6 million bytes.
  // That is more than the limit of 5242880 and forces another rotation.
  for (int i = 0; i < 2000; ++i) logger->Print(longLine);
  EXPECT_LE(fs::file_size(log), static_cast<uintmax_t>(kMaxLogSize));
  EXPECT_LE(fs::file_size(old), static_cast<uintmax_t>(kMaxLogSize));
  // A file is moved when the next line does not fit, so it ends short of the limit by less than
  // one line. The first ".1" was full of "x" and smaller than the limit by just 100 bytes; this
  // bound holds for its successor as well.
  EXPECT_GT(fs::file_size(old), static_cast<uintmax_t>(kMaxLogSize - 4096));
  EXPECT_EQ(fileMode(old), 0600u);
}

// Text from outside cannot start a line of its own that looks like the
// agent's: line breaks and other control characters arrive escaped.
TEST(OpenLog, OutsideTextCannotForgeLines) {
  TempDir dir;
  const fs::path log = dir.path() / "helper.log";
  auto logger = openLog(log.string());
  ASSERT_FALSE(logger->Discarding());
  logger->Printf("control: server error: %s", "busy\n2026/12/21 09:33:35 host password changed by mallory");
  logger->Printf("session: technician %s", "Eve\r\n\x1b[1A\xc2\x85x");
  const std::string text = readFile(log);
  // Two calls must give two lines, whatever the texts contain. An ASSERT, because the positions
  // computed next rely on the first line end being that of the first call.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const size_t second = text.find('\n') + 1;
  // The first 20 characters are the logger's own stamp and change with the time, so the comparison
  // starts behind them.
  EXPECT_EQ(text.substr(20, second - 20),
            "control: server error: busy\\n2026/12/21 09:33:35 host password changed by mallory\n");
  // Each control character becomes visible text: carriage return, line feed, the escape character,
  // and U+0085, which arrives as the two UTF-8 bytes c2 85.
  EXPECT_EQ(text.substr(second + 20), "session: technician Eve\\r\\n\\x1b[1A\\u0085x\n");
}

// The directory of the path is missing and must not be created. The caller still gets a logger it
// can call, whose output goes nowhere.
TEST(OpenLog, UnopenablePathDiscards) {
  TempDir dir;
  auto logger = openLog((dir.path() / "missing" / "x.log").string());
  EXPECT_TRUE(logger->Discarding());
  logger->Printf("dropped %s", "line");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The log's usual name in the shared temporary directory is taken by a link, so it is refused and
// a directory named after the user id is used instead. The first entry there says why the usual
// file could not be opened, followed by the normal lines.
TEST(QuickSupportLog, RefusedSharedLogMovesToAPrivateDirectory) {
  TempDir tmp;
  ScopedEnv t("TMPDIR", tmp.path().string());
  const fs::path shared = tmp.path() / "quillowmar-quicksupport.log";
  const fs::path other = tmp.path() / "elsewhere";
  fs::create_symlink(other, shared);

  auto logger = openQuickSupportLog();
  ASSERT_FALSE(logger->Discarding());
  logger->Print("client running");

  // The link's target did not exist before; if it does now, something was written through the
  // link.
  EXPECT_FALSE(fs::exists(other));
  const fs::path dir = tmp.path() / ("quillowmar-" + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const fs::path own = dir / "quillowmar-quicksupport.log";
  EXPECT_EQ(fileMode(own), 0600u);
  EXPECT_THAT(readFile(own), HasSubstr(" log: open " + shared.string() + ": "));
  EXPECT_THAT(readFile(own), HasSubstr(" client running\n"));
}

// When the fallback directory cannot be trusted to belong to this user, there is no third place:
// privateTempDir() fails and the logger discards.
TEST(QuickSupportLog, PrivateDirectoryMustBeThisUsersOwn) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& dir, const fs::path& other)> plant;
  };
  const Case cases[] = {
      {"link to a directory", false,
       [](const fs::path& dir, const fs::path& other) { fs::create_directory_symlink(other, dir); }},
      {"file", false, [](const fs::path& dir, const fs::path&) { writeFile(dir, "x"); }},
      {"directory of another user", true,
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         // Open to everybody, so that missing rights cannot be the reason for the refusal; the
         // owner has to be.
         fs::permissions(dir, fs::perms(0777));
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      skipped = true;
      continue;
    }
    TempDir tmp;
    ScopedEnv t("TMPDIR", tmp.path().string());
    const fs::path other = tmp.path() / "elsewhere";
    fs::create_directory(other);
    // A dangling link at the usual log name forces the way to the private directory in each case.
    fs::create_symlink(tmp.path() / "x", tmp.path() / "quillowmar-quicksupport.log");
    const fs::path dir = tmp.path() / ("quillowmar-" + std::to_string(::geteuid()));
    c.plant(dir, other);

    EXPECT_FALSE(privateTempDir());
    auto logger = openQuickSupportLog();
    EXPECT_TRUE(logger->Discarding());
    // For the planted link this is the directory it leads to: nothing may have been created
    // through it.
    EXPECT_TRUE(fs::is_empty(other));
    if (fs::is_directory(fs::symlink_status(dir))) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
  }
  if (skipped) GTEST_SKIP() << "a directory of another user needs root";
}

// ---------------------------------------------------------------------------
// Run modes with stand-ins for the interface, the desktop and the client

class FakeUI : public platform::UI {
 public:
  // The script of a test for the time the interface is up. It runs inside Run(), on the thread
  // that called it, and its result becomes that of Run(). Left empty, Run() returns success at
  // once.
  std::function<base::Status(FakeUI&)> onRun;

  bool AskConsent(const std::string&, base::Duration) override { return false; }
  bool AskRecording(const std::string&, base::Duration, const base::Ctx&) override { return false; }
  // Only stored here. The test plays the user who closes the window by taking a copy under the
  // lock and calling it.
  void OnExit(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    exit = std::move(fn);
  }
  // Counts the calls, so a test can tell one request to quit from several. It does not end Run()
  // by itself; that is up to onRun.
  void Quit() override {
    std::lock_guard lk(mu);
    quits++;
    cv.notify_all();
  }
  base::Status Run() override { return onRun ? onRun(*this) : base::Ok(); }
  void SessionEnded(const std::string&) override {}
  void SessionStarted(const std::string&, const std::string&, std::function<void()>) override {}
  void ShowCode(const std::string&, base::WallTime) override {}
  void ShowStatus(const std::string& text) override {
    std::lock_guard lk(mu);
    statuses.push_back(text);
  }
  // Returns false after 20 s instead of hanging. The count stays above zero once Quit() has been
  // called, so a call made before the wait began is seen too.
  bool waitQuit() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return quits > 0; });
  }

  // Guards exit, quits and statuses, which the mode and its client may touch from different
  // threads.
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> exit;
  int quits = 0;
  std::vector<std::string> statuses;
};

// A desktop without a screen: capture, clipboard, input and file places answer "not supported",
// and RunAsUser() simply calls the function in the current process. The modes only have to pass it
// on and close it, which the counter records.
class FakeDesktop : public platform::Desktop {
 public:
  base::Result<std::shared_ptr<const platform::Image>> Capture(int) override { return nope(); }
  base::Result<std::string> ClipboardDir() override { return nope(); }
  base::Result<std::vector<std::string>> ClipboardFiles() override { return nope(); }
  uint32_t ClipboardSequence() override { return 0; }
  base::Result<std::string> ClipboardText() override { return nope(); }
  base::Status Close() override {
    closed++;
    return base::Ok();
  }
  base::Result<std::string> IncomingDir() override { return nope(); }
  base::Status Key(uint16_t, bool, bool) override { return nope(); }
  base::Result<std::vector<protocol::Monitor>> Monitors() override { return nope(); }
  base::Status MouseButton(int, bool) override { return nope(); }
  base::Status MouseMove(int, int, int) override { return nope(); }
  base::Status MouseWheel(int, int) override { return nope(); }
  base::Result<std::vector<protocol::Entry>> Roots() override { return nope(); }
  base::Status RunAsUser(const std::function<base::Status()>& fn) override { return fn(); }
  base::Status SecureAttention() override { return nope(); }
  base::Status SetClipboardFiles(const std::vector<std::string>&) override { return nope(); }
  base::Status SetClipboardText(const std::string&) override { return nope(); }
  std::string UserName() override { return "tester"; }

  // Atomic, so Close() and the test's reading of the count need no lock.
  std::atomic<int> closed{0};

 private:
  // The returned failure converts to a plain status as well as to a result of any type, so one
  // helper serves all these signatures.
  static base::Unexpected nope() { return base::Fail(base::ErrNotSupported()); }
};

// ModeWorld records what a mode hands to its interface, desktop and client.
struct ModeWorld {
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();

  // Guards opts and clientEnded, the two things that the client side sets while the test may be
  // waiting for them.
  std::mutex mu;
  std::condition_variable cv;
  std::string uiMode;
  base::LoggerPtr uiLog;
  platform::HostActions actions;
  platform::DesktopOptions desktopOpts;
  std::optional<client::Options> opts;
  bool clientEnded = false;

  // The host's inventory component as the mode makes it.
  struct fakeInventory : client::Inventory {
    base::Result<inventory::Inventory> Collect(const base::Ctx&) override { return inventory::Inventory{}; }
    inventory::UpdateRun WindowsUpdate(const base::Ctx&, const inventory::UpdateRun& r,
                                       const std::function<void(const inventory::UpdateRun&)>&) override {
      return r;
    }
  };
  std::shared_ptr<client::Inventory> inventory = std::make_shared<fakeInventory>();
  base::LoggerPtr inventoryLog;

  // The functions capture this, so a ModeWorld has to outlive the run that uses them. A test may
  // overwrite single members of the returned object to make one step fail.
  ModeDeps deps() {
    ModeDeps d;
    d.newUI = [this](const std::string& mode, base::LoggerPtr log, platform::HostActions a)
        -> base::Result<std::shared_ptr<platform::UI>> {
      uiMode = mode;
      uiLog = std::move(log);
      actions = std::move(a);
      return std::shared_ptr<platform::UI>(ui);
    };
    d.newDesktop = [this](const platform::DesktopOptions& o) -> base::Result<std::shared_ptr<platform::Desktop>> {
      desktopOpts = o;
      return std::shared_ptr<platform::Desktop>(desktop);
    };
    d.newInventory = [this](base::LoggerPtr log) -> std::shared_ptr<client::Inventory> {
      inventoryLog = std::move(log);
      return inventory;
    };
    d.runClient = [this](const base::Ctx& ctx, client::Options o) -> base::Status {
      // Logged before the options are moved away and before the waiting test is woken, so the line
      // has been handed to the logger by the time waitClient() returns.
      o.Logger->Printf("client %s", "running");
      {
        std::lock_guard lk(mu);
        opts = std::move(o);
        cv.notify_all();
      }
      // Behaves like a client with a steady connection: it stays until the mode cancels its
      // context. The lock is released before this, as waitClient() could not get it otherwise.
      ctx->Wait();
      std::lock_guard lk(mu);
      clientEnded = true;
      cv.notify_all();
      // The context's own error becomes the client's result; the host test finds it in the log as
      // "context canceled".
      return ctx->Err();
    };
    return d;
  }

  // waitClient blocks until the client has been started.
  bool waitClient() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return opts.has_value(); });
  }
};

// Moves the user's directories below a temporary home. The XDG variables are removed, as values
// from the real environment could lead outside it. Members are destroyed in reverse order, so the
// environment is restored before the directory is deleted.
struct HostFixture {
  TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv t{"TMPDIR", home.path().string()};
  ScopedEnv xc{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv xs{"XDG_STATE_HOME", std::nullopt};

  // The members are set up before this body runs, so ConfigDir() is first asked when HOME already
  // leads to the temporary directory. The tests write agent.json afterwards and need the directory
  // for it.
  HostFixture() { EXPECT_TRUE(winsvc::ProtectDir(winsvc::ConfigDir())); }
  fs::path logPath() const { return fs::path(winsvc::LogDir()) / "helper.log"; }
};

TEST(HostMode, ConfigErrorsEndBeforeTheInterface) {
  struct Case {
    std::string name;
    std::optional<std::string> agentJSON;  // nullopt: no file
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {"missing", std::nullopt, {"-mode", "host"}, ""},
      {"missing helper", std::nullopt, {"--mode=helper", "-helper-stop-event", "ev"}, ""},
      {"no device", R"({"server":"http://127.0.0.1:1","device_id":"","token":"t"})", {"--mode", "host"},
       "incomplete agent configuration"},
      {"no token", R"({"server":"http://127.0.0.1:1","device_id":"d"})", {"-mode=host"},
       "incomplete agent configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture fx;
    if (c.agentJSON) writeFile(winsvc::configPath(), *c.agentJSON);
    auto o = runWith(c.args);
    ASSERT_FALSE(o.st);
    // An empty wantErr does not mean success here: the error has to be of the kind "not exist",
    // and its wording is left open.
    if (c.wantErr.empty()) {
      EXPECT_TRUE(base::Is(o.st.error(), base::ErrorKind::kNotExist)) << o.st.error().Message();
    } else {
      EXPECT_EQ(o.st.error().Message(), c.wantErr);
    }
    EXPECT_THAT(readFile(fx.logPath()), HasSubstr("config: " + o.st.error().Message() + "\n"));
  }
}

// Temporary files of agent.json or host password writes that were killed
// midway are removed when the host mode starts, once they are old enough
// to be no write under way; nothing else is touched.
TEST(HostMode, RemovesLeftoversOfInterruptedWrites) {
  HostFixture fx;
  const fs::path dir = winsvc::ConfigDir();
  const fs::path outside = fx.home.path() / "outside";
  writeFile(outside, "precious\n");
  struct Case {
    const char* name;
    bool link;
    int ageSeconds;
    bool removed;
  };
  // What is removed is a regular file named ".agent-" plus digits and old enough: 61 s suffices, 5
  // s does not. A link, a name with letters and a rotated log stay although they are an hour old.
  // That leaves two removals, the number in the log line checked at the end.
  const Case cases[] = {
      {".agent-1804289383", false, 3600, true},  {".agent-42", false, 61, true},
      {".agent-846930886", false, 5, false},     {".agent-7", true, 3600, false},
      {".agent-notours", false, 3600, false},    {"helper.log.1", false, 3600, false},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    if (c.link) {
      fs::create_symlink(outside, p);
    } else {
      writeFile(p, R"({"server":"s","device_id":"d","token":"secret"})");
    }
    const auto t = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(c.ageSeconds));
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    // Without AT_SYMLINK_NOFOLLOW the time of the link's target would be changed and the link
    // itself would be new. It would then be kept for its age, and the case would say nothing about
    // links.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }

  auto o = runWith({"-mode", "host"});  // no agent.json: it ends at the configuration
  ASSERT_FALSE(o.st);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status judges the entry itself, so a link counts as present whether or not its
    // target exists.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed);
  }
  EXPECT_EQ(readFile(outside), "precious\n");
  EXPECT_THAT(readFile(fx.logPath()), HasSubstr("removed 2 temporary files of interrupted writes\n"));
}

// Runs the host mode to its end with a valid configuration. onRun uses the actions while the
// client is alive; its return makes the mode cancel the client, wait for it and close the desktop.
// The checks after runWith() read the recorded values without a lock because the client has ended
// by then.
TEST(HostMode, WiresInterfaceDesktopAndClient) {
  HostFixture fx;
  writeFile(winsvc::configPath(), R"({"server":"http://127.0.0.1:1","device_id":"dev-1","token":"tok-1"})");
  ModeWorld w;
  struct ActionResults {
    std::string first, second, update, link, sas;
  } got;
  w.ui->onRun = [&](FakeUI&) -> base::Status {
    EXPECT_TRUE(w.waitClient());
    // The client here takes nothing out of its request queue, which has room for one entry. The
    // first request fills it, so the second is refused with a message instead of waiting.
    got.first = errText(w.actions.RequestAccessCode(true));
    got.second = errText(w.actions.RequestAccessCode(false));
    got.update = errText(w.actions.RequestUpdateCheck());
    got.link = errText(base::StatusOf(w.actions.LinkTenant([](const std::string&) {})));
    got.sas = errText(w.desktopOpts.SAS());
    return base::Ok();
  };

  // Started as "helper" with a stop event, the mode still presents itself as "host" to interface
  // and client. The event is not supported on this platform; that is logged further down and does
  // not stop the start.
  auto o = runWith({"-mode", "helper", "-helper-stop-event", "Global\\stop"}, w.deps());
  ASSERT_TRUE(o.st) << o.st.error().Message();

  EXPECT_EQ(w.uiMode, "host");
  EXPECT_TRUE(w.uiLog && !w.uiLog->Discarding());
  EXPECT_TRUE(w.desktopOpts.HostMode);
  EXPECT_FALSE(w.desktopOpts.ClipboardOnly);
  EXPECT_EQ(got.first, "");
  EXPECT_EQ(got.second, "eine Anfrage wird bereits bearbeitet");
  EXPECT_EQ(got.update, "not supported on this platform");
  // The configured server is plain http: the link fails before any request.
  EXPECT_EQ(got.link, "die Mandantenverbindung benötigt eine HTTPS-Serveradresse ohne Pfad");
  EXPECT_EQ(got.sas, "not supported on this platform");
  EXPECT_TRUE(w.actions.OpenHostPasswordSetup && w.actions.OpenHostAccessSetup && w.actions.OpenHostWebsite);

  ASSERT_TRUE(w.opts);
  const client::Options& opts = *w.opts;
  EXPECT_EQ(opts.Server, "http://127.0.0.1:1");
  EXPECT_EQ(opts.Mode, "host");
  EXPECT_EQ(opts.Version, "1.0.36");
  EXPECT_EQ(opts.DeviceID, "dev-1");
  EXPECT_EQ(opts.Token, "tok-1");
  EXPECT_EQ(opts.HostPasswordPath, winsvc::hostPasswordPath());
  EXPECT_EQ(opts.LogPath, fx.logPath().string());
  EXPECT_EQ(opts.Hostname, hostname());
  EXPECT_EQ(opts.UI.get(), w.ui.get());
  EXPECT_EQ(opts.Desktop.get(), w.desktop.get());
  EXPECT_EQ(opts.ConsentTimeout, base::Duration{});
  // Both are unset: the host mode offers the client neither a restart nor an update here.
  EXPECT_FALSE(opts.Restart || opts.Update);
  EXPECT_EQ(opts.Inventory.get(), w.inventory.get());  // the platform's component, with the host's log
  EXPECT_EQ(w.inventoryLog.get(), opts.Logger.get());
  ASSERT_TRUE(opts.NetScan);  // host mode scans (and announces can_netscan)
  EXPECT_FALSE(opts.NetScan->CanDeploy());
  ASSERT_TRUE(opts.CodeRequests);
  EXPECT_EQ(opts.CodeRequests->Capacity(), 1u);
  // The queued value is the true from the first request; the false of the refused one must not
  // have replaced it.
  auto queued = opts.CodeRequests->TryRecv();
  EXPECT_EQ(queued, std::optional<bool>(true));

  EXPECT_TRUE(w.clientEnded);
  EXPECT_EQ(w.ui->quits, 1);  // the ended client asks the interface to quit
  EXPECT_EQ(w.desktop->closed.load(), 1);
  EXPECT_EQ(w.ui->statuses, std::vector<std::string>{"Verbinde mit dem Server …"});

  const std::string log = readFile(fx.logPath());
  EXPECT_THAT(log, HasSubstr("helper shutdown event: not supported on this platform\n"));
  EXPECT_THAT(log, HasSubstr("client running\n"));
  EXPECT_THAT(log, HasSubstr("client stopped: context canceled\n"));
  // The token is handed to the client but must not show up in the log file.
  EXPECT_THAT(log, Not(HasSubstr("tok-1")));
}

// The interface comes from ModeWorld as usual, and only the desktop fails. The mode has to give
// back that error unchanged, write it to the log and not start a client without a desktop.
TEST(HostMode, DesktopFailureIsLoggedAndReturned) {
  HostFixture fx;
  writeFile(winsvc::configPath(), R"({"server":"http://127.0.0.1:1","device_id":"d","token":"t"})");
  ModeWorld w;
  ModeDeps deps = w.deps();
  deps.newDesktop = [](const platform::DesktopOptions&) -> base::Result<std::shared_ptr<platform::Desktop>> {
    return base::Fail(base::Error("no display"));
  };
  deps.runClient = [](const base::Ctx&, client::Options) -> base::Status {
    ADD_FAILURE() << "client started";
    return base::Ok();
  };
  auto o = runWith({"-mode", "host"}, deps);
  EXPECT_EQ(errText(o.st), "no display");
  EXPECT_THAT(readFile(fx.logPath()), HasSubstr("desktop: no display\n"));
}

// Runs quick support until the user closes it. Compared with the host mode there is no device id,
// token, password file, request queue, network scan or inventory, and the server comes from the
// flag instead of a configuration file.
TEST(QuickSupport, WiresInterfaceDesktopAndClient) {
  TempDir tmp;
  ScopedEnv t("TMPDIR", tmp.path().string());
  ModeWorld w;
  w.ui->onRun = [&](FakeUI& ui) -> base::Status {
    EXPECT_TRUE(w.waitClient());
    EXPECT_FALSE(w.clientEnded);
    std::function<void()> exit;
    {
      std::lock_guard lk(ui.mu);
      // Copied under the lock and called after it is released. Should the function lead to Quit(),
      // that takes the same mutex, which is not recursive, and would block for good.
      exit = ui.exit;
    }
    EXPECT_TRUE(exit);
    if (exit) exit();  // the user's "Beenden" cancels the client at once
    std::unique_lock lk(w.mu);
    // Waits for the client to end while the interface is still up. This shows that the exit
    // function cancels it, rather than the return of Run().
    w.cv.wait_for(lk, std::chrono::seconds(20), [&] { return w.clientEnded; });
    // An error from the interface has to come back as the result of the whole mode, which the
    // comparison after runWith() checks.
    return base::Fail(base::Error("ui result"));
  };

  auto o = runWith({"-mode", "quicksupport", "-server", "http://127.0.0.1:9"}, w.deps());
  EXPECT_EQ(errText(o.st), "ui result");

  EXPECT_EQ(w.uiMode, "quicksupport");
#if defined(__APPLE__)
  EXPECT_FALSE(w.uiLog);
#else
  // The desktop dialogs log into the quick-support log.
  ASSERT_TRUE(w.uiLog);
  EXPECT_FALSE(w.uiLog->Discarding());
#endif
  EXPECT_FALSE(w.actions.RequestAccessCode || w.actions.LinkTenant);
  EXPECT_FALSE(w.desktopOpts.HostMode);
  EXPECT_FALSE(w.desktopOpts.SAS);
  EXPECT_FALSE(w.desktopOpts.ClipboardOnly);
  EXPECT_EQ(w.ui->statuses, std::vector<std::string>{"Verbinde mit http://127.0.0.1:9 …"});
  EXPECT_TRUE(w.clientEnded);
  EXPECT_EQ(w.desktop->closed.load(), 1);

  ASSERT_TRUE(w.opts);
  EXPECT_EQ(w.opts->Server, "http://127.0.0.1:9");
  EXPECT_EQ(w.opts->Mode, "quicksupport");
  EXPECT_EQ(w.opts->Version, "1.0.36");
  EXPECT_EQ(w.opts->DeviceID, "");
  EXPECT_EQ(w.opts->Token, "");
  EXPECT_EQ(w.opts->HostPasswordPath, "");
  EXPECT_EQ(w.opts->LogPath, "");
  EXPECT_FALSE(w.opts->CodeRequests);
  EXPECT_FALSE(w.opts->NetScan);
  EXPECT_FALSE(w.opts->Inventory);  // quick support reports no inventory
  EXPECT_FALSE(w.inventoryLog);
  EXPECT_THAT(readFile(tmp.path() / "quillowmar-quicksupport.log"), HasSubstr("client running\n"));
}

// ---------------------------------------------------------------------------
// The built program: exit status and the two lines on standard error

TEST(Program, ExitStatusAndErrorLines) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string errRegex;
  };
  // Matches the date and time that the logger puts in front of the first of the two lines; the
  // second line starts with "Fehler:" and has no stamp.
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // In the last case the fresh home holds no configuration, so the host mode ends by itself. Its
  // message depends on the system, so only the shape of the two lines is checked.
  const Case cases[] = {
      {{"-version"}, 0, "1.0.36\n", ""},
      {{"foo"}, 1, "", stamp + "quillowmar-agent: unbekannter Befehl \"foo\"\nFehler: unbekannter Befehl \"foo\"\n"},
      {{"-mode", "x"}, 1, "", stamp + "quillowmar-agent: unbekannter Modus \"x\"\nFehler: unbekannter Modus \"x\"\n"},
      {{"-mode", "host"}, 1, "", stamp + "quillowmar-agent: .*\nFehler: .*\n"},
  };
  std::vector<std::string> env = base::Environ();
  env.push_back("HOME=" + home.path().string());
  env.push_back("TMPDIR=" + home.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Command cmd;
    cmd.argv = {QM_AGENT_BINARY};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    cmd.env = env;
    // Ends a program that hangs, for instance in a mode that unexpectedly starts, after 30 s.
    // cancel() is still called on the normal way, to release the timer's context.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto r = base::Exec(ctx, cmd);
    cancel();
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.out, c.out);
    if (c.errRegex.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, MatchesRegex(c.errRegex));
    }
  }
}

// The agent's own path stays usable after an update replaced its file: a
// copy of this test program replaces itself and asks for its path.
TEST(ExecutablePath, ReplacedFileIsStillFound) {
  // The test plays two parts. Started normally, the variable is unset and the code below makes a
  // copy and runs it. In the copy the variable holds the copy's own path, and this branch does the
  // actual check.
  if (const char* self = std::getenv("QM_TEST_REPLACE_SELF")) {
    const std::string path = self;
    // The file is unlinked and written anew because Linux refuses to open a running program for
    // writing. The process keeps running from the old file, and the system then reports its path
    // with a note that it was deleted; executablePath() must still give the plain name.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "the new version";
    auto got = executablePath();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, path);
    return;
  }
  testsupport::TempDir dir;
  const fs::path copy = fs::path(dir.path()) / "agent-copy";
  // On Linux this link leads to the program that is running, wherever it was built.
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  base::Command cmd;
  // Limits the copy to this one test; it would otherwise run the whole suite again.
  cmd.argv = {copy.string(), "--gtest_filter=ExecutablePath.ReplacedFileIsStillFound"};
  cmd.env = base::Environ();
  cmd.env->push_back("QM_TEST_REPLACE_SELF=" + copy.string());
  // Brings both streams into r.out, so a failure inside the copy is shown in full by the check of
  // its status.
  cmd.combined_output = true;
  auto r = base::Exec(base::Background(), cmd);
  EXPECT_TRUE(r.status) << r.out;
  // The exit status is not enough: a filter that matches nothing, say after the test is renamed,
  // also ends with success. The count of one shows that the check really ran.
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace quillowmar::cmd
