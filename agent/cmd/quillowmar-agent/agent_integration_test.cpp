// The built agent binary against an in-process WebSocket server on loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "internal/protocol/protocol.hpp"
#include "agent/client/ws/test_server.hpp"

// Runs the real agent executable as a child process and judges it from outside: by the messages it
// sends to a loopback WebSocket server, its exit status and the files it leaves behind. A test
// sets up an Agent, writes any configuration into its scratch home, calls Start, talks to the
// child through acceptHello and readText, then ends it with a signal or lets it exit by itself.
// Wait must return before exit codes and final log contents are checked, since the child writes
// its files while it runs. The scratch home is the state both sides share: the child gets it
// through its environment, and the test reads it through File.
extern char** environ;

namespace quillowmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Agent runs the binary with HOME and TMPDIR in a scratch directory and its
// output in files there.
class Agent {
 public:
  explicit Agent(std::vector<std::string> args) {
    // The process id keeps parallel test processes apart and the counter keeps several Agents
    // within one process apart, so no two live instances share a folder.
    home_ = fs::temp_directory_path() / ("qm-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A folder left by an earlier process that had the same id would otherwise feed old logs or
    // configuration into this run.
    fs::remove_all(home_);
    fs::create_directories(home_);
    args_ = std::move(args);
  }
  ~Agent() {
    // pid_ is positive only between a successful start and a successful Wait. A test that leaves
    // early through an ASSERT therefore leaves no child running, and the child is reaped before
    // its folder is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    fs::remove_all(home_);
  }
  const fs::path& Home() const { return home_; }

  // Spawns the child and returns at once, without waiting for it to be ready. The public switches
  // and any files the child should find must be in place before this call. The ASSERT macros
  // return from this function only, so the calling test continues after a failure here.
  void Start() {
    std::vector<std::string> env = {"HOME=" + home_.string(), "TMPDIR=" + home_.string(), "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8"};
    // This relies on HOME being the first entry. It has to happen before envp is filled, because
    // envp holds raw pointers into these strings. TMPDIR still points to the scratch folder.
    if (noHome) env.erase(env.begin());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = QM_AGENT_BINARY;
    argv.push_back(bin.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto out = (home_ / "stdout").string(), err = (home_ / "stderr").string();
    int broken[2] = {-1, -1};
    if (brokenStdout) {
      // Standard output is a pipe whose reader has gone.
      ASSERT_EQ(::pipe2(broken, O_CLOEXEC), 0);
      ::close(broken[0]);
      // The pipe's own descriptors close on exec, but the duplicate made as descriptor 1 does not
      // inherit that flag, so the child keeps a standard output that nobody reads.
      posix_spawn_file_actions_adddup2(&fa, broken[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // no controlling terminal
    if (runAs) {
      // posix_spawn cannot change the user: fork, and only async-signal-safe calls in the child.
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Both output files are opened before the fork, with the test's own rights. The open
      // descriptors stay usable after the child has given up those rights.
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(outFd, 0);
      ASSERT_GE(errFd, 0);
      const uid_t uid = *runAs;
      pid_ = ::fork();
      if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::setsid();
        // The order matters: once setuid has dropped root, the process may no longer change its
        // groups. The uid also serves as the group id. Exit status 126 means the switch of user
        // failed, 127 that the binary could not be executed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
      }
      ::close(outFd);
      ::close(errFd);
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      return;
    }
    // posix_spawn returns the error number itself instead of setting errno, so zero is the only
    // success value.
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (broken[1] >= 0) ::close(broken[1]);
  }
  // Sends standard output to a pipe without a reader. No stdout file is created then, so
  // WaitOutput and File("stdout") find nothing.
  bool brokenStdout = false;
  std::optional<uid_t> runAs;  // run as this user (root only)
  bool noHome = false;         // no HOME in the environment
  // Wait returns the exit status (or 128 + signal).
  int Wait() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) < 0) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Call this only between Start and Wait: with pid_ at -1, kill would address every process the
  // caller may signal.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Reads the whole file, by its path relative to the scratch home. A file that is missing yields
  // an empty string, so a search for expected text simply fails.
  std::string File(const std::string& name) const {
    std::ifstream f(home_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // WaitOutput polls standard output until it contains the text.
  bool WaitOutput(const std::string& text) const {
    // 1000 rounds of 10 ms give the child about ten seconds before the wait counts as failed.
    for (int i = 0; i < 1000; ++i) {
      if (File("stdout").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static inline int counter_ = 0;
  fs::path home_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Waits for the next agent connection and decodes its first message as the hello. One 20 second
// deadline covers both steps. If nothing connects, the returned connection is null, so callers
// assert on it before use; a failed read or decode is recorded as a test failure and gives a
// default Control.
std::pair<std::unique_ptr<ws::Conn>, protocol::Control> acceptHello(testsupport::WsTestServer& server) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto got = server.Accept(ctx);
  EXPECT_TRUE(got.has_value());
  if (!got) return {};
  auto m = got->first->Read(ctx);
  cancel();
  EXPECT_TRUE(m.has_value());
  EXPECT_EQ(got->second.target, "/ws/agent");
  auto hello = protocol::DecodeControl(m ? m->data : "");
  EXPECT_TRUE(hello.has_value());
  return {std::move(got->first), hello ? *hello : protocol::Control{}};
}

// Puts a read error into the returned text, so a failed comparison prints the cause.
std::string readText(ws::Conn& c) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto m = c.Read(ctx);
  cancel();
  return m ? m->data : "read failed: " + m.error().Message();
}

TEST(AgentBinary, QuickSupportConnectsShowsTheCodeAndEndsOnSigterm) {
  // Declared before the Agent and so destroyed after it: the child is already gone when the server
  // shuts down.
  testsupport::WsTestServer server;
  Agent agent({"-mode", "quicksupport", "-server", server.URL()});
  agent.Start();
  auto [conn, hello] = acceptHello(server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(hello.Type, "hello");
  EXPECT_EQ(hello.Mode, "quicksupport");
  EXPECT_EQ(hello.Version, "1.0.36");
  EXPECT_EQ(hello.OS, "windows");
  EXPECT_TRUE(hello.MultiSession);
  EXPECT_TRUE(hello.Token.empty());
  EXPECT_FALSE(hello.HostAuth);

  ASSERT_TRUE(conn->Write(base::Background(), ws::MessageType::kText,
                          R"({"type":"code","code":"123456789","expires":4102444800})")
                  .has_value());
  // The nine digits sent as 123456789 must appear in groups of three.
  EXPECT_TRUE(agent.WaitOutput("123 456 789"));
  // Garbage on the wire ends this connection, not the process: it dials again.
  ASSERT_TRUE(conn->Write(base::Background(), ws::MessageType::kText, "{not json").has_value());
  auto [again, hello2] = acceptHello(server);
  ASSERT_TRUE(again);
  EXPECT_EQ(hello2.Mode, "quicksupport");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  struct stat st{};
  ASSERT_EQ(::stat((agent.Home() / "quillowmar-quicksupport.log").c_str(), &st), 0);
  // The mask leaves only the permission bits: the log must be readable and writable by its owner
  // and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(agent.File("quillowmar-quicksupport.log").find("control connection: "), std::string::npos);
}

TEST(AgentBinary, StandardOutputWithoutAReaderEndsNothing) {
  testsupport::WsTestServer server;
  Agent agent({"-mode", "quicksupport", "-server", server.URL()});
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process. The
  // second hello and the exit status 0 below show that the agent outlives it.
  agent.brokenStdout = true;
  agent.Start();
  // The status lines written before and after connecting find no reader.
  auto [conn, hello] = acceptHello(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(base::Background(), ws::MessageType::kText,
                          R"({"type":"code","code":"123456789","expires":4102444800})")
                  .has_value());
  ASSERT_TRUE(conn->Write(base::Background(), ws::MessageType::kText, "{not json").has_value());
  // Still alive: it dials again after the garbage.
  auto [again, hello2] = acceptHello(server);
  ASSERT_TRUE(again);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(AgentBinary, HostModeUsesAgentJsonAndAnswersRequests) {
  testsupport::WsTestServer server;
  Agent agent({"--mode=host"});
  auto dir = agent.Home() / ".config" / "quillowmar";
  fs::create_directories(dir);
  // Replacing the mode gives exactly 0700, whatever the umask of the test run was.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  {
    // The inner scope closes the stream, so the file is complete on disk before the agent starts.
    std::ofstream f(dir / "agent.json");
    f << R"({"server":")" << server.URL() << R"(","device_id":"dev-42","token":"s3cret"})";
  }
  agent.Start();
  auto [conn, hello] = acceptHello(server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(hello.Mode, "host");
  EXPECT_EQ(hello.DeviceID, "dev-42");
  EXPECT_EQ(hello.Token, "s3cret");
  EXPECT_TRUE(hello.HostAuth);
  EXPECT_TRUE(hello.CanLog);
  EXPECT_TRUE(hello.CanInventory);  // the system's inventory, collected as the user
  EXPECT_TRUE(hello.CanWinUpdate);

  ASSERT_TRUE(conn->Write(base::Background(), ws::MessageType::kText, R"({"type":"host_inventory","request_id":"i1"})")
                  .has_value());
  // Messages arrive in the order they were sent: first the short acceptance carrying the request's
  // id, then the report itself.
  EXPECT_EQ(readText(*conn), R"({"type":"inventory_reply","request_id":"i1","accept":true})"
                             "\n");
  const std::string report = readText(*conn);
  auto inv = protocol::DecodeControl(report);
  ASSERT_TRUE(inv.has_value()) << report;
  EXPECT_EQ(inv->Type, "inventory");
  std::ifstream osRelease("/etc/os-release");
  std::string line, name;
  while (std::getline(osRelease, line)) {
    // Only a match at position 0 counts, so PRETTY_NAME= is passed over. A line NAME="Debian"
    // leaves "Debian" with its quotes, which are stripped below.
    if (line.rfind("NAME=", 0) == 0) name = line.substr(5);
  }
  if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
  EXPECT_NE(report.find(R"("os":{"name":")" + name + "\""), std::string::npos) << report.substr(0, 300);
  // 3145728 is 3 * 1024 * 1024 bytes; the further 64 leave a little room on top of it.
  EXPECT_LE(report.size(), 3145728u + 64);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  auto log = agent.File(".local/state/quillowmar/helper.log");
  EXPECT_NE(log.find("client stopped: "), std::string::npos) << log;
  // The token from agent.json must not reach the log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(AgentBinary, HostModeWithoutConfigurationFails) {
  Agent agent({"-mode", "host"});
  // The folder exists but holds no agent.json, so the failure under test is opening the file.
  fs::create_directories(agent.Home() / ".config" / "quillowmar");
  fs::permissions(agent.Home() / ".config" / "quillowmar", fs::perms::owner_all, fs::perm_options::replace);
  agent.Start();
  EXPECT_EQ(agent.Wait(), 1);
  auto err = agent.File("stderr");
  EXPECT_NE(err.find("Fehler: open "), std::string::npos) << err;
  EXPECT_NE(agent.File(".local/state/quillowmar/helper.log").find("config: "), std::string::npos);
}

// An earlier build's folder is moved over at the host's start: the host
// runs on the moved agent.json, the log says so, and the old folder is gone.
TEST(AgentBinary, HostModeMovesTheEarlierFolderOver) {
  testsupport::WsTestServer server;
  Agent agent({"--mode=host"});
  const fs::path old = agent.Home() / "Library" / "Application Support" / "Quillowmar";
  fs::create_directories(old);
  fs::permissions(old, fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ofstream f(old / "agent.json");
    f << R"({"server":")" << server.URL() << R"(","device_id":"dev-7","token":"tok-7"})";
  }
  { std::ofstream(old / "helper.log") << "2026/12/01 10:00:00 an earlier line\n"; }
  fs::permissions(old / "agent.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  agent.Start();
  auto [conn, hello] = acceptHello(server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(hello.DeviceID, "dev-7");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // The parent folders must be gone as well, not just the innermost one.
  EXPECT_FALSE(fs::exists(agent.Home() / "Library"));
  EXPECT_NE(agent.File(".config/quillowmar/agent.json").find("dev-7"), std::string::npos);
  const std::string log = agent.File(".local/state/quillowmar/helper.log");
  // A match at position 0 means the earlier log was carried over and new lines follow it. The two
  // files counted in the next check are agent.json and helper.log.
  EXPECT_EQ(log.rfind("2026/12/01 10:00:00 an earlier line\n", 0), 0u) << log;
  EXPECT_NE(log.find(" migrated 2 files from " + old.string() + " to "), std::string::npos) << log;
}

// Without a home, the folder that serves instead is one another local user
// may have made first, with their server and password in it: the host
// refuses it and connects nowhere.
TEST(AgentBinary, HostRefusesAFolderPlantedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a home and to plant as nobody";
  testsupport::WsTestServer server;
  const uid_t victim = 54321;  // no entry in the user database: no home
  ASSERT_EQ(::getpwuid(victim), nullptr);
  Agent agent({"--mode=host"});
  ::chmod(agent.Home().c_str(), 01777);  // a shared temporary folder
  // The scratch home is also the child's TMPDIR, so this is the path the agent falls back to
  // without a home, here ending in quillowmar-agent-54321.
  const fs::path planted = agent.Home() / ("quillowmar-agent-" + std::to_string(victim));
  fs::create_directories(planted);
  {
    std::ofstream f(planted / "agent.json");
    f << R"({"server":")" << server.URL() << R"(","device_id":"planted","token":"planted"})";
  }
  { std::ofstream(planted / "host-password.hash") << "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$a2V5"; }
  for (const fs::path& p : {planted, planted / "agent.json", planted / "host-password.hash"}) {
    // The folder and both files go to another uid but stay readable for everyone, so the refusal
    // comes from the ownership and not from a failed read.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
  }
  agent.runAs = victim;
  agent.noHome = true;
  agent.Start();
  EXPECT_EQ(agent.Wait(), 1);
  const std::string err = agent.File("stderr");
  EXPECT_NE(err.find("Fehler: configuration folder " + planted.string() + " belongs to another user (uid 65534): refused"),
            std::string::npos)
      << err;
  // It exited before dialling: nothing is waiting at the server.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1ms);
  EXPECT_FALSE(server.Accept(ctx).has_value());
  cancel();
}

TEST(AgentBinary, OddCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"foo"}, 1, "Fehler: unbekannter Befehl \"foo\"\n"},
      {{""}, 1, "Fehler: unbekannter Befehl \"\"\n"},
      {{"-mode", "x"}, 1, "Fehler: unbekannter Modus \"x\"\n"},
      {{"-nosuchflag"}, 1, "Fehler: "},
      {{"open-website", "https://example.com/"}, 1,
       "Fehler: open-website erwartet keine Argumente oder eine Bestätigungsadresse\n"},
      {{"collect-file-drag", "x"}, 1, "Fehler: collect-file-drag erwartet keine Argumente\n"},
  };
  for (auto& tc : cases) {
    Agent agent(tc.args);
    agent.Start();
    EXPECT_EQ(agent.Wait(), tc.code);
    auto err = agent.File("stderr");
    // A substring match, because a log line comes before the message. For the unknown flag only
    // the prefix is fixed.
    EXPECT_NE(err.find(tc.err), std::string::npos) << err;
    EXPECT_NE(err.find(" quillowmar-agent: "), std::string::npos) << err;  // the dated log line comes first
  }
  Agent version({"-version"});
  version.Start();
  EXPECT_EQ(version.Wait(), 0);
  // Compared in full: the version and a newline are all that may appear on standard output.
  EXPECT_EQ(version.File("stdout"), "1.0.36\n");
  EXPECT_FALSE(fs::exists(version.Home() / "Library"));
}

}  // namespace
}  // namespace quillowmar
