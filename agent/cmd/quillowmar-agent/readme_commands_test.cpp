// Every command README.md shows in its ```sh blocks, run or checked as
// written:
// - the agent (build/<preset>/bin/quillowmar-agent) is the binary built
//   here: -version must print the version (and the comment beside it must
//   be that version); a run mode (-mode M) must reach the server, which is
//   this test's loopback server in place of a loopback -server URL and in
//   agent.json, and end with status 0 on SIGTERM. Other agent commands would
//   change this system or reach the network, so they fail the test until it
//   learns how to check them;
// - scripts/* must exist, be executable and pass bash -n;
// - cmake and ctest must name presets of CMakePresets.json, build
//   directories build/<preset> and test labels the CMake files give.
// Any other command fails the test, so that a new one gets its check here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/client/ws/test_server.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/base/json.hpp"
#include "internal/base/process.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = QM_SOURCE_DIR;
constexpr auto kLimit = 20s;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Shown is one command of the README: its line, the variables assigned
// before it, its words and the comment at the end of the line.
struct Shown {
  std::string line;
  std::vector<std::string> env;
  std::vector<std::string> argv;
  std::string comment;
};

bool isAssignment(const std::string& w) {
  const auto eq = w.find('=');
  return eq != std::string::npos && eq > 0 &&
         w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == eq;
}

// shownCommands reads the commands of the ```sh blocks: one per line, or one
// per part between "&&"; "sudo" and variable assignments come off the front.
std::vector<Shown> shownCommands(const std::string& readme) {
  std::vector<Shown> out;
  std::istringstream in(readme);
  bool fence = false;
  bool sh = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      sh = !fence && trim(std::string_view(line).substr(3)) == "sh";
      fence = !fence;
      continue;
    }
    if (!sh) continue;
    std::string code = line;
    std::string comment;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
        code = line.substr(0, i);
        comment = trim(std::string_view(line).substr(i + 1));
        break;
      }
    }
    for (size_t start = 0; start != std::string::npos;) {
      const size_t amp = code.find("&&", start);
      const std::string part = code.substr(start, amp == std::string::npos ? amp : amp - start);
      start = amp == std::string::npos ? amp : amp + 2;
      if (trim(part).empty()) continue;
      if (part.find_first_of("'\"`$|;<>()\\*?&") != std::string::npos) {
        ADD_FAILURE() << "README line uses shell syntax this test does not read: " << line;
        continue;
      }
      Shown c{line, {}, {}, comment};
      std::istringstream words(part);
      for (std::string w; words >> w;) {
        if (c.argv.empty() && w == "sudo") continue;
        if (c.argv.empty() && isAssignment(w)) {
          c.env.push_back(w);
          continue;
        }
        c.argv.push_back(w);
      }
      if (!c.argv.empty()) out.push_back(std::move(c));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Presets and labels

struct Preset {
  std::string Name;
  bool Hidden = false;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Always("name", &Preset::Name), base::json::Always("hidden", &Preset::Hidden)};
  }
};

struct Presets {
  std::vector<Preset> Configure;
  std::vector<Preset> Build;
  std::vector<Preset> Test;
  static constexpr auto JsonFields() {
    using base::json::Always;
    return std::tuple{Always("configurePresets", &Presets::Configure), Always("buildPresets", &Presets::Build),
                      Always("testPresets", &Presets::Test)};
  }
};

bool hasPreset(const std::vector<Preset>& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.Name == name && !p.Hidden) return true;
  }
  return false;
}

// isBuildDir reports whether dir is the build directory of a configure
// preset (all of them build into build/<name>).
bool isBuildDir(const Presets& presets, const std::string& dir) {
  return dir.starts_with("build/") && hasPreset(presets.Configure, dir.substr(6));
}

// testLabels are the labels the CMake files give tests (qm_add_test's LABEL,
// its default, and LABELS properties).
std::set<std::string> testLabels() {
  std::set<std::string> labels;
  const std::regex label(R"(LABELS?\s+([A-Za-z][A-Za-z0-9_-]*))");
  auto it = fs::recursive_directory_iterator(kSource);
  for (; it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "node_modules" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (name != "CMakeLists.txt" && !name.ends_with(".cmake")) continue;
    const std::string text = readText(it->path());
    for (std::sregex_iterator m(text.begin(), text.end(), label); m != std::sregex_iterator(); ++m) {
      labels.insert((*m)[1]);
    }
  }
  return labels;
}

// ---------------------------------------------------------------------------
// The agent

// flag finds -name or --name (with its value in the next word or after
// "="); the index of the word holding the value, or nullopt.
std::optional<size_t> flag(std::vector<std::string>& args, const std::string& name, bool boolean = false) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-")) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (a == name) {
      if (boolean) return i;
      if (i + 1 < args.size()) return i + 1;
      return std::nullopt;
    }
    if (a.starts_with(name + "=")) {
      args[i] = std::string(a.substr(name.size() + 1));  // the value alone
      args.insert(args.begin() + static_cast<long>(i), "-" + name);
      return i + 1;
    }
  }
  return std::nullopt;
}

bool isLoopbackURL(const std::string& url) {
  static const std::regex loopback(R"(https?://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/.*)?)");
  return std::regex_match(url, loopback);
}

// agentEnv is a scratch HOME and TMPDIR and the README's own variables.
std::vector<std::string> agentEnv(const testsupport::TempDir& home, const Shown& c) {
  std::vector<std::string> env = {"HOME=" + home.path(), "TMPDIR=" + home.path(), "PATH=/usr/bin:/bin",
                                  "LANG=C.UTF-8"};
  env.insert(env.end(), c.env.begin(), c.env.end());
  return env;
}

void checkVersion(const Shown& c, const std::vector<std::string>& args) {
  testsupport::TempDir home;
  base::Command cmd;
  cmd.argv = {QM_AGENT_BINARY};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = agentEnv(home, c);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
  auto res = base::Exec(ctx, cmd);
  cancel();
  EXPECT_TRUE(res.status) << res.status.error().Message() << "\n" << res.err;
  EXPECT_EQ(res.out, std::string(winsvc::kVersion) + "\n");
  if (!c.comment.empty()) {
    EXPECT_EQ(c.comment, winsvc::kVersion) << "the comment shows another version";
  }
}

// waitExit waits up to kLimit for the child; its exit status, 128 + signal,
// or -1 when it had to be killed.
int waitExit(pid_t pid) {
  int st = 0;
  for (auto end = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

void checkRunMode(const Shown& c, std::vector<std::string> args, const std::string& mode) {
  testsupport::WsTestServer server;
  testsupport::TempDir home;
  if (auto i = flag(args, "server")) {
    ASSERT_TRUE(isLoopbackURL(args[*i])) << "this test dials loopback only, not " << args[*i];
    args[*i] = server.URL();
  }
  const fs::path dir = winsvc::configDirFor(home.path());
  ASSERT_TRUE(winsvc::ProtectDir(dir.string()));
  std::ofstream(dir / "agent.json") << R"({"server":")" << server.URL()
                                    << R"(","device_id":"readme-device","token":"readme-token"})";

  std::vector<std::string> argv = {QM_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = agentEnv(home, c);
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = home.File("stdout");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // no controlling terminal
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);

  // Started correctly: it connects and says hello in its mode. An agent
  // that ends instead fails at once, with what it printed.
  base::Result<ws::Message> hello = base::Fail(base::Error("no connection"));
  for (auto end = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < end;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      FAIL() << "the agent ended (" << (WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : "signal")
             << ") instead of connecting:\n"
             << readText(out);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
    auto conn = server.Accept(ctx);
    cancel();
    if (!conn) continue;
    auto [rctx, rcancel] = base::WithTimeout(base::Background(), kLimit);
    hello = conn->first->Read(rctx);
    rcancel();
    break;
  }
  if (hello) {
    auto ctl = protocol::DecodeControl(hello->data);
    EXPECT_TRUE(ctl.has_value()) << hello->data;
    EXPECT_EQ(ctl ? ctl->Type : "", "hello");
    EXPECT_EQ(ctl ? ctl->Mode : "", mode == "helper" ? "host" : mode);
  } else {
    ADD_FAILURE() << "no hello: " << hello.error().Message();
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0) << readText(out);
}

void checkAgent(const Shown& c) {
  std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
  if (auto i = flag(args, "mode")) return checkRunMode(c, args, args[*i]);
  if (flag(args, "version", true)) return checkVersion(c, args);
  ADD_FAILURE() << "an agent command that is neither -version nor a run mode (-mode M): " << c.line;
}

// ---------------------------------------------------------------------------
// Scripts and the build tools

void checkScript(const Shown& c) {
  const fs::path script = kSource / c.argv[0];
  ASSERT_TRUE(fs::is_regular_file(script)) << script << " does not exist";
  EXPECT_EQ(::access(script.c_str(), X_OK), 0) << script << " is not executable";
  // Parsed, not run, by the interpreter its first line names.
  std::ifstream in(script);
  std::string shebang;
  std::getline(in, shebang);
  base::Command cmd;
  if (shebang.find("python") != std::string::npos) {
    cmd.argv = {"python3", "-c", "import ast, sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])", script.string()};
  } else {
    EXPECT_NE(shebang.find("bash"), std::string::npos) << script << " is neither bash nor python: " << shebang;
    cmd.argv = {"bash", "-n", script.string()};
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
  auto res = base::Exec(ctx, cmd);
  cancel();
  EXPECT_TRUE(res.status) << res.err;
}

void checkBuildTool(const Shown& c, const Presets& presets, const std::set<std::string>& labels) {
  const bool ctest = c.argv[0] == "ctest";
  bool build = false;
  for (const auto& w : c.argv) build = build || w == "--build" || w.starts_with("--build=");
  const auto& named = ctest ? presets.Test : build ? presets.Build : presets.Configure;
  for (size_t i = 1; i < c.argv.size(); ++i) {
    std::string opt = c.argv[i];
    std::string value;
    if (auto eq = opt.find('='); opt.starts_with("--") && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt.resize(eq);
    } else if (i + 1 < c.argv.size()) {
      value = c.argv[i + 1];
    }
    if (opt == "--preset") {
      EXPECT_TRUE(hasPreset(named, value)) << "no such preset: " << value;
    }
    if (opt == "--build" || opt == "--test-dir") {
      EXPECT_TRUE(isBuildDir(presets, value)) << "not the build directory of a preset: " << value;
    }
    if (ctest && (opt == "-L" || opt == "-LE" || opt == "--label-regex" || opt == "--label-exclude")) {
      EXPECT_TRUE(labels.contains(value)) << "no test has the label " << value;
    }
  }
}

TEST(Readme, EveryCommandRunsAsWritten) {
  const auto commands = shownCommands(readText(kSource / "README.md"));
  ASSERT_FALSE(commands.empty()) << "no commands found in README.md";
  auto presets = base::json::Decode<Presets>(readText(kSource / "CMakePresets.json"));
  ASSERT_TRUE(presets.has_value()) << presets.error().Message();
  const auto labels = testLabels();
  int agentCommands = 0;
  for (const auto& c : commands) {
    SCOPED_TRACE("README: " + c.line);
    const std::string& prog = c.argv[0];
    if (prog.starts_with("build/") && prog.ends_with("/bin/quillowmar-agent")) {
      EXPECT_TRUE(isBuildDir(*presets, prog.substr(0, prog.size() - 21))) << "not a preset's build directory";
      checkAgent(c);
      agentCommands++;
    } else if (prog.starts_with("scripts/") || prog.starts_with("bench/")) {
      checkScript(c);
    } else if (prog == "cmake" || prog == "ctest") {
      checkBuildTool(c, *presets, labels);
    } else {
      ADD_FAILURE() << "no check for this command yet";
    }
  }
  EXPECT_GT(agentCommands, 0);
}

// The reader of the commands itself, on a made-up README.
TEST(Readme, CommandsAreReadFromShBlocksOnly) {
  const auto got = shownCommands(
      "text\n```sh\nsudo scripts/setup   # packages\n\nQM_DESKTOP=demo a -x 1 && b#c\n```\n"
      "```json\n{\"x\": 1}\n```\n```\nnot sh\n```\n```sh\nc # 1.0.36\n```\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].argv, std::vector<std::string>{"scripts/setup"});
  EXPECT_EQ(got[0].comment, "packages");
  EXPECT_EQ(got[1].env, std::vector<std::string>{"QM_DESKTOP=demo"});
  EXPECT_EQ(got[1].argv, (std::vector<std::string>{"a", "-x", "1"}));
  EXPECT_EQ(got[2].argv, std::vector<std::string>{"b#c"});
  EXPECT_EQ(got[3].argv, std::vector<std::string>{"c"});
  EXPECT_EQ(got[3].comment, "1.0.36");
}

}  // namespace
}  // namespace quillowmar
