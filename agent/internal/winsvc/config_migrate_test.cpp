#include "agent/internal/winsvc/config_migrate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "internal/testsupport/scratch.hpp"

namespace quillowmar::winsvc {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, std::string_view data, unsigned perm = 0600) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), perm);
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The files of an earlier install, each with content of its own (one
// larger than a copy buffer).
const std::map<std::string, std::string>& earlierFiles() {
  static const std::map<std::string, std::string> files = {
      {"agent.json", R"({"server":"https://s","device_id":"d","token":"t"})"},
      {"host-password.hash", "$argon2id$v=19$m=19456,t=2,p=1$salt$key"},
      {"update-status.json", "{}"},
      {"helper.log", std::string(200000, 'h')},
      {"helper.log.1", "older lines\n"},
      {"host.log", "service output\n"},
  };
  return files;
}

bool isLog(const std::string& name) { return name.find(".log") != std::string::npos; }

// Home is a scratch home with the earlier folder and the new ones below it.
struct Home {
  testsupport::TempDir tmp;
  fs::path home = tmp.path();
  fs::path legacy = home / "Library" / "Application Support" / "Quillowmar";
  Dirs to{(home / ".config" / "quillowmar").string(), (home / ".local" / "state" / "quillowmar").string()};
  std::unique_ptr<testsupport::TempDir> extra;  // a folder elsewhere, for cases that need one

  void plantEarlier() {
    fs::create_directories(legacy);
    ::chmod(legacy.c_str(), 0700);
    for (const auto& [name, data] : earlierFiles()) writeAll(legacy / name, data);
  }
  fs::path target(const std::string& name) const { return fs::path(isLog(name) ? to.logs : to.config) / name; }

  // checkNothingLost: every file is whole at one of its two places at
  // least, and no name holds anything else.
  void checkNothingLost(const std::string& when) const {
    for (const auto& [name, data] : earlierFiles()) {
      const bool atOld = fs::exists(legacy / name), atNew = fs::exists(target(name));
      EXPECT_TRUE(atOld || atNew) << when << ": " << name << " lost";
      if (atOld) {
        EXPECT_EQ(readAll(legacy / name), data) << when << ": " << name;
      }
      if (atNew) {
        EXPECT_EQ(readAll(target(name)), data) << when << ": " << name;
      }
    }
  }
  void checkMigrated(const std::string& when, bool interrupted = false) const {
    for (const auto& [name, data] : earlierFiles()) {
      EXPECT_EQ(readAll(target(name)), data) << when << ": " << name;
      EXPECT_EQ(modeOf(target(name)), 0600u) << when << ": " << name;
    }
    EXPECT_FALSE(fs::exists(legacy)) << when;
    // Its emptied parents go too, unless the process died just before.
    if (!interrupted) {
      EXPECT_FALSE(fs::exists(home / "Library")) << when;
    }
    if (fs::exists(home / "Library")) {
      for (const auto& e : fs::recursive_directory_iterator(home / "Library")) {
        EXPECT_TRUE(e.is_directory()) << when << ": " << e.path();
      }
    }
    EXPECT_EQ(modeOf(to.config), 0700u) << when;
    EXPECT_EQ(modeOf(to.logs), 0700u) << when;
  }
};

TEST(Migration, MovesEveryFileOnceAndRemovesTheEmptiedFolder) {
  for (bool across : {false, true}) {
    Home h;
    h.plantEarlier();
    MigrationHooks hooks;
    hooks.copyAcross = across;
    MigrationReport rep = migrateFolder(h.legacy.string(), h.to, hooks);
    EXPECT_EQ(rep.moved, 6);
    EXPECT_TRUE(rep.legacyRemoved);
    ASSERT_EQ(rep.lines.size(), 1u);
    EXPECT_EQ(rep.lines[0], "migrated 6 files from " + h.legacy.string() + " to " + h.to.config + " and " + h.to.logs);
    h.checkMigrated(across ? "copy" : "rename");
    // No temporary file is left, and a second run has nothing to do.
    for (const std::string& d : {h.to.config, h.to.logs}) {
      for (const auto& e : fs::directory_iterator(d)) {
        EXPECT_EQ(e.path().filename().string().rfind(".agent-", 0), std::string::npos) << e.path();
      }
    }
    MigrationReport again = migrateFolder(h.legacy.string(), h.to, hooks);
    EXPECT_EQ(again.moved, 0);
    EXPECT_TRUE(again.lines.empty());
  }
}

TEST(Migration, AcrossFileSystems) {
  testsupport::TempDir other;
  struct stat a {}, b {};
  Home h;
  if (::stat("/dev/shm", &b) != 0 || ::stat(h.home.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path shm = fs::path("/dev/shm") / ("qm-migrate-" + std::to_string(::getpid()));
  fs::remove_all(shm);
  h.plantEarlier();
  h.to = Dirs{(shm / "config").string(), (shm / "state").string()};
  MigrationReport rep = migrateFolder(h.legacy.string(), h.to);
  EXPECT_EQ(rep.moved, 6);
  h.checkMigrated("/dev/shm");
  fs::remove_all(shm);
}

TEST(Migration, SituationsThatLeaveFilesBehind) {
  struct Case {
    const char* name;
    std::function<void(Home&)> plant;
    int moved;
    bool removed;
    std::string line;  // a part of one of the lines; "" = none expected
    bool whole = true;  // each file whole at one place at least
  };
  const std::vector<Case> cases = {
      {"no earlier folder", [](Home&) {}, 0, false, ""},
      {"the same file in both places",
       [](Home& h) {
         h.plantEarlier();
         fs::create_directories(h.to.config);
         writeAll(fs::path(h.to.config) / "agent.json", earlierFiles().at("agent.json"));
       },
       6, true, "migrated 6 files"},
      {"a different file in the new place",
       [](Home& h) {
         h.plantEarlier();
         fs::create_directories(h.to.config);
         writeAll(fs::path(h.to.config) / "agent.json", "newer");
       },
       5, false, "agent.json left in ", false},
      {"a link among the files",
       [](Home& h) {
         h.plantEarlier();
         fs::remove(h.legacy / "host.log");
         fs::create_symlink("/etc/passwd", h.legacy / "host.log");
       },
       5, false, "host.log left in ", false},
      {"files that are not the agent's",
       [](Home& h) {
         h.plantEarlier();
         writeAll(h.legacy / "notes.txt", "mine");
       },
       6, false, "1 entries that are not the agent's"},
      {"the earlier folder is a link",
       [](Home& h) {
         h.extra = std::make_unique<testsupport::TempDir>();
         testsupport::TempDir* elsewhere = h.extra.get();
         for (const auto& [name, data] : earlierFiles()) writeAll(fs::path(elsewhere->path()) / name, data);
         fs::create_directories(h.legacy.parent_path());
         fs::create_directory_symlink(elsewhere->path(), h.legacy);
       },
       0, false, "left alone"},
  };
  for (const Case& c : cases) {
    Home h;
    c.plant(h);
    MigrationReport rep = migrateFolder(h.legacy.string(), h.to);
    EXPECT_EQ(rep.moved, c.moved) << c.name;
    EXPECT_EQ(rep.legacyRemoved, c.removed) << c.name;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(h.legacy))) << c.name;
    }
    bool found = c.line.empty() && rep.lines.empty();
    for (const std::string& l : rep.lines) found = found || (!c.line.empty() && l.find(c.line) != std::string::npos);
    EXPECT_TRUE(found) << c.name << ": " << (rep.lines.empty() ? "(no lines)" : rep.lines.back());
    if (c.moved > 0 && c.whole) h.checkNothingLost(c.name);
    if (!c.whole && c.moved > 0) {
      // Both versions stay: the one found in the new place and the old one.
      EXPECT_TRUE(fs::exists(fs::symlink_status(h.legacy / (c.line.substr(0, c.line.find(' ')))))) << c.name;
    }
  }
}

// runKilledAt runs a migration in a child process that is killed (SIGKILL)
// just before its stop-th change; it reports whether the child got that far.
bool runKilledAt(const Home& h, int stop, bool across) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int n = 0;
    MigrationHooks hooks;
    hooks.copyAcross = across;
    hooks.before = [&] {
      if (n++ == stop) ::raise(SIGKILL);
    };
    (void)migrateFolder(h.legacy.string(), h.to, hooks);
    ::_exit(0);
  }
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

// A migration killed before any one of its changes loses nothing, and the
// next run completes it.
TEST(Migration, KilledAtEveryStepLosesNothing) {
  for (bool across : {false, true}) {
    int stop = 0;
    for (;; ++stop) {
      Home h;
      h.plantEarlier();
      const bool killed = runKilledAt(h, stop, across);
      const std::string when = std::string(across ? "copy" : "rename") + ", killed before change " + std::to_string(stop);
      h.checkNothingLost(when);
      (void)migrateFolder(h.legacy.string(), h.to, MigrationHooks{{}, across});
      h.checkMigrated(when + ", then run again", killed);
      if (!killed) break;
      ASSERT_LT(stop, 200) << "a migration makes a bounded number of changes";
    }
    EXPECT_GT(stop, 6) << "every file took at least one change";
  }
}

// kill -9 in a loop: each run dies right after its first change, the next
// goes on from there, until one finishes.
TEST(Migration, KilledAgainAndAgainConverges) {
  for (bool across : {false, true}) {
    Home h;
    h.plantEarlier();
    int runs = 0;
    // Each run dies after one to six changes (a copy takes four per file).
    while (runKilledAt(h, 1 + runs % 6, across)) {
      h.checkNothingLost("run " + std::to_string(runs));
      ASSERT_LT(++runs, 200);
    }
    (void)migrateFolder(h.legacy.string(), h.to, MigrationHooks{{}, across});
    h.checkMigrated(across ? "copy" : "rename", true);
    EXPECT_GT(runs, 1) << "the loop did kill runs midway";
  }
}

}  // namespace
}  // namespace quillowmar::winsvc
