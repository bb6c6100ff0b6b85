#include "agent/internal/winsvc/config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ScopedEnv sets (or, with nullopt, unsets) an environment variable and
// restores it at the end of the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  static unsigned mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static void write(const std::string& p, std::string_view data, unsigned perm = 0644) {
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), perm);
  }

  // leftovers lists the ".agent-" temporary files in the directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.rfind(".agent-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(ConfigTest, SaveWritesIndentedOwnerOnlyFile) {
  const std::string p = path("agent.json");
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
  write(p, "old", 0644);
  ASSERT_EQ(mode(p), 0644u);
  const mode_t old = ::umask(0);  // a permissive umask must not widen the file either
  Status st = SaveConfig(p, "https://s", "d", "t");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_NE(read(p), "old");
  EXPECT_TRUE(leftovers().empty());
}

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
  EXPECT_TRUE(base::Is(cfg.error(), base::ErrorKind::kNotExist));
  EXPECT_EQ(cfg.error().Message(), "open " + p + ": no such file or directory");

  auto dir = LoadConfig(dir_);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(base::Is(dir.error(), base::ErrorKind::kNotExist));
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");
}

TEST_F(ConfigTest, LoadMatchesKeysWithoutCaseAndIgnoresUnknown) {
  const std::string p = path("agent.json");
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
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  auto cfg = LoadConfig(p);
  ::chmod(sub.c_str(), 0700);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, DefaultPortalURL());
  EXPECT_EQ(read(p), content);
}

TEST(Config, FailedMigrationWriteIsIgnored) {
  // The record comes through a pipe, whose directory (/proc/self/fd) takes no
  // temporary file, so the write-back fails, for root too.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content = R"({"server":"https://www.)" + std::string(MakerDomain()) + R"(","device_id":"d","token":"t"})";
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  auto cfg = LoadConfig("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(savePrivateFile("/proc/self/fd/agent.json", "x"));  // the premise
  EXPECT_EQ(cfg->Server, DefaultPortalURL());
}

TEST_F(ConfigTest, SavePrivateFileErrorsLeaveNothing) {
  const std::string missing = path("missing/agent.json");
  Status st = savePrivateFile(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kNotExist));
  EXPECT_EQ(st.error().Message().rfind("open " + path("missing/.agent-"), 0), 0u) << st.error().Message();

  // Renaming onto a non-empty directory fails; the temporary file goes away.
  const std::string target = path("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write(target + "/f", "x");
  st = savePrivateFile(target, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("rename " + path(".agent-"), 0), 0u) << st.error().Message();
  EXPECT_TRUE(leftovers().empty());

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
  const std::string head = "rename " + path("");
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  const std::string realName = msg.substr(head.size(), msg.find(' ', head.size()) - head.size());
  ASSERT_EQ(realName.rfind(".agent-", 0), 0u) << realName;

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
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }

  int want = 0;
  for (const auto& c : cases) want += c.removed ? 1 : 0;
  EXPECT_EQ(RemoveStaleTempFiles(dir_, now, base::minutes(1)), want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(path(c.name))), c.removed);
  }
  EXPECT_EQ(read(outside), "precious");
  EXPECT_EQ(RemoveStaleTempFiles(dir_, now, base::minutes(1)), 0);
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
  ScopedEnv home("HOME", "/home/anna/");
  EXPECT_EQ(ConfigDir(), "/home/anna/Library/Application Support/Quillowmar");
  EXPECT_EQ(configPath(), "/home/anna/Library/Application Support/Quillowmar/agent.json");
  EXPECT_EQ(hostPasswordPath(), "/home/anna/Library/Application Support/Quillowmar/host-password.hash");
  EXPECT_EQ(UpdateStatusPath(), "/home/anna/Library/Application Support/Quillowmar/update-status.json");
}

TEST(Paths, HomeUnknownUsesTempDir) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
    EXPECT_EQ(TempDir(), "/var/tmp/x/");
    EXPECT_EQ(configDirFor(""), "/var/tmp/x/quillowmar-agent");
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
    EXPECT_EQ(configDirFor(""), "/tmp/quillowmar-agent");
  }
  {
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(TempDir(), "/tmp");
  }
  // Without $HOME the user database answers; with neither, ConfigDir is
  // configDirFor("").
  ScopedEnv home("HOME", std::nullopt);
  const struct passwd* pw = ::getpwuid(::getuid());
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
  st = ProtectDir(file + "/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace quillowmar::winsvc
