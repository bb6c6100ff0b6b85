/*
 * Checks the agent's configuration layer from the outside: JSON saving and loading, the
 * private-file reads and writes beneath them, the rewriting of an old server address, WebSocket
 * addresses and the choice of folders. Tests that touch files work in a fresh scratch directory
 * owned by the fixture, plant content directly, call the function, then compare content,
 * permission bits and leftover temporary names. Many error texts are compared word for word, so
 * rewording a message breaks tests here. Umask, file size limit, signal handling and environment
 * belong to the whole process, so the tests that change them also put them back.
 */
#include "agent/internal/winsvc/config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/internal/winsvc/build_info.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::winsvc {
namespace {

using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using base::Status;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ScopedEnv sets (or, with nullopt, unsets) an environment variable and
// restores it at the end of the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp demands six trailing X characters and overwrites them in place, so the same string
    // is first the template and then the name of the new directory.
    std::string tmpl = (fs::temp_directory_path() / "config_test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Gives the owner full rights on the scratch directory again before deleting, since entries
  // cannot be removed from a directory without write permission. Errors go into ec, so cleanup
  // does not throw. Only the top directory is repaired: a test that narrows a subfolder has to
  // widen it again itself.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  // stat follows links, so for a link this gives the bits of its target. The mask drops the file
  // type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes 0600.
  static unsigned mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // A missing file reads as "", just like an empty one, so a comparison with "" needs a second
  // check that the file exists.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The stream is a temporary that closes at the end of its statement, so the data is written
  // before the permissions change. The explicit chmod makes perm exact whatever the umask is, and
  // also applies it to a file that was there before.
  static void write(const std::string& p, std::string_view data, unsigned perm = 0644) {
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), perm);
  }

  // leftovers lists the ".agent-" temporary files in the directory.
  std::vector<std::string> leftovers() const {
    // Matches on the prefix alone, which is looser than the names RemoveStaleTempFiles accepts, so
    // a temporary file with an unexpected tail is still noticed.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.rfind(".agent-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  // Has no trailing slash; PlantedFallbackFolderIsRefused relies on that when it builds the
  // expected path by hand.
  std::string dir_;
};

TEST_F(ConfigTest, SaveWritesIndentedOwnerOnlyFile) {
  const std::string p = path("agent.json");
  // The token contains a quote so that the escaping shows in the file, and loading it back must
  // give the bare quote again. The expected text also fixes the two-space indent and the absence
  // of a final newline.
  ASSERT_TRUE(SaveConfig(p, "https://portal.example.de", "dev-1", "tok\"en"));
  EXPECT_EQ(read(p),
            "{\n  \"server\": \"https://portal.example.de\",\n  \"device_id\": \"dev-1\",\n  \"token\": \"tok\\\"en\"\n}");
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_TRUE(leftovers().empty());

  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, (Config{"https://portal.example.de", "dev-1", "tok\"en"}));
}

TEST_F(ConfigTest, SaveReplacesWiderOldFile) {
  const std::string p = path("agent.json");
  // Starts from a file that others may read: a save that merely wrote into it would keep 0644, so
  // the 0600 checked below proves that the old bits do not survive.
  write(p, "old", 0644);
  ASSERT_EQ(mode(p), 0644u);
  // With a umask of 0 nothing trims the mode a file is created with, so 0600 has to come from the
  // save itself. The old mask is put back before the first assertion that could leave the test.
  const mode_t old = ::umask(0);  // a permissive umask must not widen the file either
  Status st = SaveConfig(p, "https://s", "d", "t");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_NE(read(p), "old");
  EXPECT_TRUE(leftovers().empty());
}

// An empty value and an absent key give the same error. The text "null" is valid JSON that fills
// no field, so it counts as incomplete and not as a syntax error, while an empty file has a
// message of its own.
TEST_F(ConfigTest, LoadErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty device identity", R"({"server":"https://s","device_id":"","token":"t"})",
       "incomplete agent configuration"},
      {"missing server", R"({"device_id":"d","token":"t"})", "incomplete agent configuration"},
      {"missing token", R"({"server":"https://s","device_id":"d"})", "incomplete agent configuration"},
      {"null", "null", "incomplete agent configuration"},
      {"wrong type", R"({"server":"https://s","device_id":5,"token":"t"})",
       R"(json: cannot unmarshal number 5 into field "device_id" of type string)"},
      {"not JSON", "server=x", "json: invalid JSON: syntax error"},
      {"empty file", "", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const std::string p = path("agent.json");
    // Each case overwrites the same path. The default 0644 is accepted on reading, so the error
    // under test comes from the content and not from the permissions.
    write(p, c.content);
    auto cfg = LoadConfig(p);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
  }
}

TEST_F(ConfigTest, LoadMissingFileKeepsNotExist) {
  const std::string p = path("agent.json");
  auto cfg = LoadConfig(p);
  ASSERT_FALSE(cfg);
  // The kind separates "not there yet" from "there but unusable". The directory tried next must
  // not be reported as kNotExist, or a refused path would look like a missing configuration.
  EXPECT_TRUE(base::Is(cfg.error(), base::ErrorKind::kNotExist));
  EXPECT_EQ(cfg.error().Message(), "open " + p + ": no such file or directory");

  const std::string sub = path("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto dir = LoadConfig(sub);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(base::Is(dir.error(), base::ErrorKind::kNotExist));
  EXPECT_EQ(dir.error().Message(), "open " + sub + ": not a regular file: refused");

  // A missing folder is a missing file too.
  auto none = LoadConfig(path("none/agent.json"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrorKind::kNotExist));
  EXPECT_EQ(none.error().Message(), "open " + path("none/agent.json") + ": no such file or directory");
}

TEST_F(ConfigTest, LoadMatchesKeysWithoutCaseAndIgnoresUnknown) {
  const std::string p = path("agent.json");
  // The unknown key holds an array to show that values of other types are skipped too, not only
  // strings.
  write(p, R"({"SERVER":"https://s","Device_ID":"d","token":"t","extra":[1]})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, (Config{"https://s", "d", "t"}));
}

TEST_F(ConfigTest, LoadMigratesAndRewritesServer) {
  const std::string p = path("agent.json");
  const std::string old = "HTTPS://WWW." + std::string(MakerDomain()) + "/";
  write(p, R"({"server":")" + old + R"(","device_id":"d","token":"t"})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, DefaultPortalURL());
  // Loading has a side effect here: the first call wrote the new address back. The second load
  // must agree with the first, and the mode has gone from the planted 0644 to 0600, which shows
  // that the file was replaced by a private one.
  auto again = LoadConfig(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cfg);
  EXPECT_NE(read(p).find(std::string(DefaultPortalURL())), std::string::npos);
  EXPECT_EQ(mode(p), 0600u);
}

TEST_F(ConfigTest, FailedMigrationWriteKeepsFileAndUsesNewServer) {
  if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind root";
  const std::string sub = path("ro");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string p = sub + "/agent.json";
  const std::string content = R"({"server":"https://)" + std::string(MakerDomain()) + R"(","device_id":"d","token":"t"})";
  write(p, content);
  // 0500 lets the file be found and read but no new entry be created, so only the write-back
  // fails. The load must still succeed, so the folder check has to accept 0500, which grants
  // nothing to others. The folder is widened again right after the call so that TearDown can empty
  // it.
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  auto cfg = LoadConfig(p);
  ::chmod(sub.c_str(), 0700);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, DefaultPortalURL());
  EXPECT_EQ(read(p), content);
}

TEST_F(ConfigTest, FailedMigrationWriteIsIgnored) {
  // No file may grow past 0 bytes, so the write-back fails, for root too.
  const std::string p = path("agent.json");
  const std::string content = R"({"server":"https://www.)" + std::string(MakerDomain()) + R"(","device_id":"d","token":"t"})";
  write(p, content);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, the write returns an error instead, which is the path wanted here.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // special rights.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto cfg = LoadConfig(p);
  // Control: a plain save under the same limit must fail. Without it the test could pass on a
  // system where the limit has no effect. The result is checked only after the limit is lifted,
  // because test output may go to a file as well.
  const Status premise = savePrivateFile(path("other.json"), "x");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Restored after the limit, not before: with the default handler back and the limit still at 0,
  // a write to a file could end the process.
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(premise);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, DefaultPortalURL());
  EXPECT_EQ(read(p), content);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConfigTest, SavePrivateFileErrorsLeaveNothing) {
  const std::string missing = path("missing/agent.json");
  Status st = savePrivateFile(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kNotExist));
  // The temporary file is created beside the target, so the error names it and not the target.
  // Only the start is compared because the rest of the name varies.
  EXPECT_EQ(st.error().Message().rfind("open " + path("missing/.agent-"), 0), 0u) << st.error().Message();

  // Renaming onto a non-empty directory fails; the temporary file goes away.
  const std::string target = path("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write(target + "/f", "x");
  st = savePrivateFile(target, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("rename " + path(".agent-"), 0), 0u) << st.error().Message();
  EXPECT_TRUE(leftovers().empty());

  // Empty data is allowed and still creates a file. As read gives "" for a missing file too, the
  // mode check below is what proves that it exists.
  ASSERT_TRUE(savePrivateFile(path("hash"), ""));
  EXPECT_EQ(read(path("hash")), "");
  EXPECT_EQ(mode(path("hash")), 0600u);
}

// A write killed between creating its temporary file and the rename leaves
// the file behind; the ones old enough to be no write under way go, and
// nothing else in the directory is touched.
TEST_F(ConfigTest, RemoveStaleTempFilesRemovesOnlyOldLeftoversOfOurs) {
  // The name a real write uses, taken from a write that fails at the rename.
  const std::string target = path("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write(target + "/f", "x");
  Status st = savePrivateFile(target, "data");
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  // path("") ends in a slash, so head covers everything up to the file name. For "rename
  // /tmp/d/.agent-12 ..." the name starts after "rename /tmp/d/" and runs to the next space,
  // giving ".agent-12".
  const std::string head = "rename " + path("");
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  const std::string realName = msg.substr(head.size(), msg.find(' ', head.size()) - head.size());
  ASSERT_EQ(realName.rfind(".agent-", 0), 0u) << realName;

  // A fixed time instead of the clock makes the ages exact, so the limit can be tested to the
  // second.
  const base::WallTime now = std::chrono::system_clock::from_time_t(1798000000);
  const std::string outside = path("outside");
  write(outside, "precious");
  enum Kind { kFile, kLink, kDir, kFifo };
  struct Case {
    std::string name;
    Kind kind;
    base::Duration age;
    bool removed;
  };
  // With a limit of one minute, an age of exactly 60 seconds is removed and 59 seconds is kept.
  // After the prefix only digits count, and not too many: ten are accepted, while none, eleven or
  // a trailing letter are not. The real name comes first so that the pattern cannot drift from
  // what savePrivateFile writes.
  const Case cases[] = {
      {realName, kFile, base::minutes(5), true},
      {".agent-1", kFile, base::minutes(1), true},
      {".agent-4294967295", kFile, base::hours(24 * 400), true},
      {".agent-2", kFile, base::seconds(59), false},                  // a write may be under way
      {".agent-3", kFile, -base::minutes(10), false},                 // changed "after" now
      {".agent-4", kLink, base::hours(1), false},                     // never followed nor removed
      {".agent-5", kDir, base::hours(1), false},
      {".agent-6", kFifo, base::hours(1), false},
      {".agent-", kFile, base::hours(1), false},
      {".agent-7x", kFile, base::hours(1), false},
      {".agent-12345678901", kFile, base::hours(1), false},
      {"agent-8", kFile, base::hours(1), false},
      {"agent.json", kFile, base::hours(1), false},
      {"host-password.hash", kFile, base::hours(1), false},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    switch (c.kind) {
      case kFile: write(p, R"({"token":"t"})", 0600); break;
      case kLink: ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); break;
      case kDir: ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); break;
      case kFifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    }
    const auto t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - c.age));
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    // AT_SYMLINK_NOFOLLOW ages the link itself. Without it the time would land on the file it
    // points to, and the link would stay too young to test whether old links are spared.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }

  int want = 0;
  for (const auto& c : cases) want += c.removed ? 1 : 0;
  // All entries exist before the single sweep, so the count also shows that no case affects
  // another. Three of them are due to go.
  EXPECT_EQ(RemoveStaleTempFiles(dir_, now, base::minutes(1)), want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link and not at its target, so a removed link is told apart from
    // one that is still there.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path(c.name))), c.removed);
  }
  EXPECT_EQ(read(outside), "precious");
  EXPECT_EQ(RemoveStaleTempFiles(dir_, now, base::minutes(1)), 0);
  // A directory that does not exist counts as nothing to remove, not as an error. This call also
  // uses the default minimum age.
  EXPECT_EQ(RemoveStaleTempFiles(path("missing"), now), 0);
}

TEST(MigrateServer, Cases) {
  const std::string domain(MakerDomain());
  const std::string portal(DefaultPortalURL());
  struct Case {
    std::string in, want;
    bool changed;
  } cases[] = {
      {"https://" + domain, portal, true},
      {"https://www." + domain, portal, true},
      {"HTTPS://WWW." + upper(domain) + "/", portal, true},
      {"https://" + domain + "///", portal, true},
      {"https://www." + domain + "/portal", "https://www." + domain + "/portal", false},
      {"http://" + domain, "http://" + domain, false},
      {"https://sub." + domain, "https://sub." + domain, false},
      {"https://Other.Example/", "https://Other.Example/", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [got, changed] = migrateServer(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
  }
}

TEST(WSURL, Cases) {
  struct Case {
    std::string server, path, want;
  } cases[] = {
      {"https://portal.example.de/", "/ws/agent", "wss://portal.example.de/ws/agent"},
      {"https://portal.example.de:8443///", "/ws/agent", "wss://portal.example.de:8443/ws/agent"},
      {"http://127.0.0.1:8080", "/ws/agent/session?sid=abc-123", "ws://127.0.0.1:8080/ws/agent/session?sid=abc-123"},
      {"http://[::1]:8080/", "/ws/agent", "ws://[::1]:8080/ws/agent"},
      {"https://h.example/base/", "/ws/agent", "wss://h.example/base/ws/agent"},
      {"HTTPS://h.example", "/x?", "wss://h.example/x"},
      {"https://h.example", "/s?a=1&b=%2B+c", "wss://h.example/s?a=1&b=%2B+c"},
      {"http://h.example", "", "ws://h.example"},
  };
  for (const auto& c : cases) {
    auto got = WSURL(c.server, c.path);
    ASSERT_TRUE(got) << c.server << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.server << " " << c.path;
  }

  // Only http and https are accepted, so even a ready-made wss address is refused. The scheme is
  // shown in lower case, and as "" when the address has none.
  struct Bad {
    std::string server, want;
  } bad[] = {
      {"ftp://files.example", R"(unsupported server scheme "ftp")"},
      {"FTP://files.example/", R"(unsupported server scheme "ftp")"},
      {"portal.example.de", R"(unsupported server scheme "")"},
      {"wss://portal.example.de", R"(unsupported server scheme "wss")"},
  };
  for (const auto& b : bad) {
    auto got = WSURL(b.server, "/ws/agent");
    ASSERT_FALSE(got) << b.server;
    EXPECT_EQ(got.error().Message(), b.want);
  }
  auto parse = WSURL("http://h:bad", "/ws/agent");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Message(), R"(parse "http://h:bad": invalid port ":bad" after host)");
  auto space = WSURL("http://a b", "/ws/agent");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().Message().rfind(R"(parse "http://a b": )", 0), 0u) << space.error().Message();
}

TEST(Paths, ConfigDirFromHome) {
  // The trailing slash shows that joining does not double it. The two XDG variables are unset
  // because a value from the machine running the test would otherwise win over the home folder.
  ScopedEnv home("HOME", "/home/anna/");
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(ConfigDir(), "/home/anna/.config/quillowmar");
  EXPECT_EQ(LogDir(), "/home/anna/.local/state/quillowmar");
  EXPECT_EQ(configPath(), "/home/anna/.config/quillowmar/agent.json");
  EXPECT_EQ(hostPasswordPath(), "/home/anna/.config/quillowmar/host-password.hash");
  EXPECT_EQ(UpdateStatusPath(), "/home/anna/.config/quillowmar/update-status.json");
  EXPECT_EQ(legacyDirFor("/home/anna/"), "/home/anna/Library/Application Support/Quillowmar");
  EXPECT_EQ(legacyDirFor(""), "");
}

// The environment a dirsFor case sees.
const char* gXdgConfig = nullptr;
// Null means the variable is not set, as getenv would report it, and "" means set but empty. A
// plain function cannot capture anything, so each case passes its values through these two
// pointers.
const char* gXdgState = nullptr;
const char* fakeEnv(const char* name) {
  if (std::string_view(name) == "XDG_CONFIG_HOME") return gXdgConfig;
  if (std::string_view(name) == "XDG_STATE_HOME") return gXdgState;
  return nullptr;
}

TEST(Paths, LayoutsByCase) {
  // fakeEnv answers null for TMPDIR, so the temporary folder in the cases without a home comes
  // from the real environment, which is why it is set here.
  ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
  // The user id in the name keeps two users of a shared temporary folder from choosing the same
  // path.
  const std::string own = "/var/tmp/x/quillowmar-agent-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    Layout layout;
    const char* home;
    const char* xdgConfig;
    const char* xdgState;
    std::string config, logs;
  } cases[] = {
      {"mac", Layout::kMac, "/Users/anna", "/x/c", "/x/s", "/Users/anna/Library/Application Support/Quillowmar",
       "/Users/anna/Library/Application Support/Quillowmar"},
      {"mac without home", Layout::kMac, "", nullptr, nullptr, "/var/tmp/x/quillowmar-agent",
       "/var/tmp/x/quillowmar-agent"},
      {"xdg defaults", Layout::kXDG, "/home/anna", nullptr, nullptr, "/home/anna/.config/quillowmar",
       "/home/anna/.local/state/quillowmar"},
      {"xdg variables", Layout::kXDG, "/home/anna", "/x/c/", "/x/s", "/x/c/quillowmar", "/x/s/quillowmar"},
      {"xdg empty and relative are ignored", Layout::kXDG, "/home/anna", "", "rel/s",
       "/home/anna/.config/quillowmar", "/home/anna/.local/state/quillowmar"},
      {"xdg variables without home", Layout::kXDG, "", "/x/c", nullptr, "/x/c/quillowmar", own},
      {"xdg without home: a folder of this user's own", Layout::kXDG, "", nullptr, nullptr, own, own},
  };
  for (const Case& c : cases) {
    gXdgConfig = c.xdgConfig;
    gXdgState = c.xdgState;
    // Each variable is judged on its own: with no home and only "/x/c" given, the configuration
    // goes below it while the logs fall back to the per-user folder. Empty or relative values are
    // treated as unset, and the Mac layout takes no notice of either variable.
    Dirs d = dirsFor(c.layout, c.home, fakeEnv);
    EXPECT_EQ(d.config, c.config) << c.name;
    EXPECT_EQ(d.logs, c.logs) << c.name;
  }
  gXdgConfig = gXdgState = nullptr;
}

TEST(Paths, HomeUnknownUsesTempDir) {
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  const std::string uid = std::to_string(::geteuid());
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
    // TempDir hands back TMPDIR unchanged, slash included; the functions that append to it avoid
    // the double slash. An empty TMPDIR is treated like an unset one.
    EXPECT_EQ(TempDir(), "/var/tmp/x/");
    EXPECT_EQ(configDirFor(""), "/var/tmp/x/quillowmar-agent-" + uid);
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
    EXPECT_EQ(configDirFor(""), "/tmp/quillowmar-agent-" + uid);
    EXPECT_EQ(logDirFor(""), "/tmp/quillowmar-agent-" + uid);
  }
  {
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(TempDir(), "/tmp");
  }
  // Without $HOME the user database answers; with neither, ConfigDir is
  // configDirFor("").
  ScopedEnv home("HOME", std::nullopt);
  const struct passwd* pw = ::getpwuid(::getuid());
  // Copies the folder name at once, because getpwuid returns storage that a later call, such as
  // one made inside homeDir, may overwrite.
  const std::string want = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
  EXPECT_EQ(homeDir(), want);
  EXPECT_EQ(ConfigDir(), configDirFor(want));
}

TEST_F(ConfigTest, ProtectDir) {
  const std::string nested = path("a/b/c");
  ASSERT_TRUE(ProtectDir(nested));
  EXPECT_EQ(mode(nested), 0700u);
  EXPECT_EQ(mode(path("a/b")), 0700u & ~static_cast<unsigned>(::umask(::umask(0))));

  const std::string wide = path("wide");
  // An existing folder that is too wide is narrowed here, whereas ReadPrivateFile refuses one. The
  // chmod that follows makes the starting mode exact, since mkdir is subject to the umask.
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(ProtectDir(wide));
  EXPECT_EQ(mode(wide), 0700u);
  ASSERT_TRUE(ProtectDir(wide + "/"));

  const std::string file = path("file");
  write(file, "x");
  Status st = ProtectDir(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + file + ": not a directory");
  // The message names the part of the path that is in the way, not the full path that was asked
  // for.
  st = ProtectDir(file + "/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + file + ": not a directory");
}

// nobody's uid, for the cases that only root can set up.
constexpr uid_t kNobody = 65534;

// Configuration and secrets are read only from a folder and a file of this
// user's own; everything else is refused with a reason.
TEST_F(ConfigTest, ReadPrivateFileRefusesWhatIsNotOurOwn) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<std::string(const std::string& dir)> plant;  // returns the path to read
    std::string want;  // "" = read succeeds; else a part of the error
  };
  // Plants agent.json in the case's folder and returns its path, which is what each plant function
  // has to hand back.
  const auto file = [&](const std::string& d, std::string_view data, unsigned perm) {
    write(d + "/agent.json", data, perm);
    return d + "/agent.json";
  };
  // Each case breaks one rule and keeps the rest in order, so the message shows which check
  // answered. Being readable by others is tolerated for the file, but being writable is not; the
  // folder may not be open to others at all. The size case is one byte over the limit, the
  // smallest that must be refused.
  const std::vector<Case> cases = {
      {"own folder and file", false, [&](const std::string& d) { return file(d, "ok", 0600); }, ""},
      {"file readable by others", false, [&](const std::string& d) { return file(d, "ok", 0644); }, ""},
      {"folder open to others", false,
       [&](const std::string& d) {
         ::chmod(d.c_str(), 0755);
         return file(d, "x", 0600);
       },
       "has permission 0755, not 0700: refused (chmod 700 "},
      {"folder is a link", false,
       [&](const std::string& d) {
         file(d, "x", 0600);
         const std::string link = d + "-link";
         EXPECT_EQ(::symlink(d.c_str(), link.c_str()), 0);
         return link + "/agent.json";
       },
       "is a symbolic link: refused"},
      {"file is a link", false,
       [&](const std::string& d) {
         write(path("elsewhere"), "x", 0600);
         EXPECT_EQ(::symlink(path("elsewhere").c_str(), (d + "/agent.json").c_str()), 0);
         return d + "/agent.json";
       },
       "a symbolic link: refused"},
      {"file others may write", false, [&](const std::string& d) { return file(d, "x", 0622); },
       "others may write it (permission 0622): refused"},
      {"a FIFO", false,
       [&](const std::string& d) {
         // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so a
         // reader that opened it that way would hang the test instead of failing it.
         EXPECT_EQ(::mkfifo((d + "/agent.json").c_str(), 0600), 0);
         return d + "/agent.json";
       },
       "not a regular file: refused"},
      {"too large", false,
       [&](const std::string& d) { return file(d, std::string(kMaxPrivateFile + 1, 'x'), 0600); },
       "larger than 1048576 bytes: refused"},
      {"folder of another user", true,
       [&](const std::string& d) {
         std::string p = file(d, "x", 0600);
         // Only the folder changes hands and the file stays ours, so the refusal must come from
         // the folder check. The next case does the reverse.
         EXPECT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
         return p;
       },
       "belongs to another user (uid 65534): refused"},
      {"file of another user", true,
       [&](const std::string& d) {
         std::string p = file(d, "x", 0600);
         EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         return p;
       },
       "belongs to another user (uid 65534): refused"},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    // A new folder for each case, so that a mode, owner or link left by one cannot influence the
    // next.
    const std::string d = path("case" + std::to_string(n++));
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    const std::string p = c.plant(d);
    auto got = ReadPrivateFile(p);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, "ok") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.name << ": " << got.error().Message();
      // A refusal must not pass for a missing file, or a caller could take a planted file for a
      // first start.
      EXPECT_FALSE(base::Is(got.error(), base::ErrorKind::kNotExist)) << c.name;
      // LoadConfig reads the same way.
      EXPECT_FALSE(LoadConfig(p)) << c.name;
    }
  }
}

// Another user plants the folder that serves when no home is known, with
// an agent.json and a host password hash of theirs: it is never read, and
// ProtectDir does not take it over.
TEST_F(ConfigTest, PlantedFallbackFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ScopedEnv tmp("TMPDIR", dir_);
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  const std::string planted = configDirFor("");
  // The suffix is 0 because this test runs only as root. With TMPDIR pointing at the scratch
  // directory, the fallback folder falls inside it.
  ASSERT_EQ(planted, dir_ + "/quillowmar-agent-0");
  ::chmod(dir_.c_str(), 01777);  // like /tmp
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  // The planted content is complete and well formed and the modes are private, so ownership is the
  // only reason left for refusing it.
  write(planted + "/agent.json", R"({"server":"http://127.0.0.1:9","device_id":"d","token":"t"})", 0600);
  write(planted + "/host-password.hash", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$a2V5", 0600);
  // The empty string stands for the folder itself, so the folder and both files go to the other
  // user.
  for (const char* f : {"", "/agent.json", "/host-password.hash"}) {
    ASSERT_EQ(::chown((planted + f).c_str(), kNobody, kNobody), 0);
  }
  auto loaded = LoadConfig(planted + "/agent.json");
  ASSERT_FALSE(loaded);
  // The error names the folder and not agent.json: the folder is judged first, and its owner alone
  // is enough to refuse everything in it.
  EXPECT_EQ(loaded.error().Message(), "configuration folder " + planted + " belongs to another user (uid 65534): refused");
  EXPECT_FALSE(ReadPrivateFile(planted + "/host-password.hash"));
  Status st = ProtectDir(planted);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "folder " + planted + " belongs to another user (uid 65534)");
  struct stat sb {};
  ASSERT_EQ(::stat(planted.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, kNobody);  // left as it was
}

TEST_F(ConfigTest, ProtectDirRefusesALink) {
  const std::string real = path("real");
  // 0755 is chosen because ProtectDir would narrow it to 0700 if it followed the link, so the
  // unchanged mode at the end shows that it did not.
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ::chmod(real.c_str(), 0755);
  const std::string link = path("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Status st = ProtectDir(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "folder " + link + " is a symbolic link, not a folder");
  EXPECT_EQ(mode(real), 0755u);  // what it points to is left alone
}

TEST_F(ConfigTest, SyncDirReportsAMissingFolder) {
  EXPECT_TRUE(syncDir(dir_));
  // The failure is reported as coming from opening the folder, with the path and the system's
  // reason in the text.
  Status st = syncDir(path("none"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + path("none") + ": no such file or directory");
}

}  // namespace
}  // namespace quillowmar::winsvc
