// The built agent started the way a desktop starts it: no controlling
// terminal, an X display, no QM_UI. Its consent question is a zenity dialog
// — with a stand-in zenity that answers, and with the real one on a private
// X server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/client/ws/test_server.hpp"
#include "agent/internal/platform/dialogs/standin.hpp"
#include "internal/base/process.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/testsupport/scratch.hpp"
#include "internal/testsupport/xvfb.hpp"

extern char** environ;

namespace quillowmar {
namespace {

using namespace std::chrono_literals;

// desktopAgent runs the binary in quick-support mode in a session of its
// own (no controlling terminal) on the display.
class desktopAgent {
 public:
  desktopAgent(const std::string& server, const std::string& display) {
    std::vector<std::string> env = {"HOME=" + home_.path(), "TMPDIR=" + home_.path(), "DISPLAY=" + display,
                                    "LANG=C.UTF-8", std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<std::string> args = {QM_AGENT_BINARY, "-mode", "quicksupport", "-server", server};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, home_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~desktopAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Stop ends the agent as the desktop's logout does and returns its status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Log() const {
    auto r = base::Output(base::Background(), base::Command{{"cat", home_.File("quillowmar-quicksupport.log")}});
    return r ? *r : "";
  }

 private:
  testsupport::TempDir home_;
  pid_t pid_ = -1;
};

// connectAndAsk accepts the agent's control connection, gives it a number
// and asks it for a session with consent.
std::unique_ptr<ws::Conn> connectAndAsk(testsupport::WsTestServer& server) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto got = server.Accept(ctx);
  EXPECT_TRUE(got.has_value());
  if (!got) return nullptr;
  auto conn = std::move(got->first);
  EXPECT_TRUE(conn->Read(ctx).has_value());  // hello
  for (const char* m : {R"({"type":"code","code":"123456789","expires":4102444800})",
                        R"({"type":"session","sid":"s1","key":"k1","consent":true,"technician":"Tina"})"}) {
    EXPECT_TRUE(conn->Write(ctx, ws::MessageType::kText, m).has_value());
  }
  cancel();
  return conn;
}

std::string readReply(ws::Conn& c) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  for (;;) {
    auto m = c.Read(ctx);
    if (!m) return "read failed: " + m.error().Message();
    auto ctl = protocol::DecodeControl(m->data);
    if (ctl && ctl->Type == "session_reply") return m->data;
  }
}

class DesktopStart : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testsupport::Xvfb::Start("1024x768x24");
    if (!xvfb) GTEST_SKIP() << "Xvfb did not start";
  }
  std::unique_ptr<testsupport::Xvfb> xvfb;
};

TEST_F(DesktopStart, ConsentIsAskedThroughAStandInZenity) {
  testsupport::StandIn zenity("zenity");
  zenity.Hold();  // every dialog stays open until the test answers it
  testsupport::WsTestServer server;
  desktopAgent agent(server.URL(), xvfb->Display());
  auto conn = connectAndAsk(server);
  ASSERT_TRUE(conn);
  // Dialogs replaced at once may be gone before they recorded anything:
  // look at every call's record, not at a count of consecutive ones.
  int question = -1;
  for (auto end = std::chrono::steady_clock::now() + 20s; question < 0 && std::chrono::steady_clock::now() < end;) {
    for (int i = 0; i < 16 && question < 0; ++i) {
      const auto argv = zenity.Argv(i);
      if (!argv.empty() && argv[0] == "--question") question = i;
    }
    if (question < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(question, 0) << "no question was asked\n" << agent.Log();
  const auto argv = zenity.Argv(question);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--ok-label=Zulassen"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--title=Quillowmar Fernwartung"), argv.end());
  zenity.Answer("", 0, question);
  zenity.Release(question);
  const std::string reply = readReply(*conn);
  EXPECT_NE(reply.find(R"("accept":true)"), std::string::npos) << reply;
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_NE(agent.Log().find("no terminal: using zenity dialogs"), std::string::npos) << agent.Log();
}

// windowCount counts the X windows whose name contains the text.
int windowCount(const std::string& display, const std::string& name) {
  base::Command cmd{{"xdotool", "search", "--name", name}};
  cmd.env = base::Environ();
  cmd.env->push_back("DISPLAY=" + display);
  auto r = base::Exec(base::Background(), cmd);
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

TEST_F(DesktopStart, ConsentIsAskedThroughTheRealZenity) {
  const char* path = ::getenv("PATH");
  if (!base::LookPath("zenity", path ? path : "/usr/bin")) GTEST_SKIP() << "zenity is not installed";
  if (!base::LookPath("xdotool", path ? path : "/usr/bin")) GTEST_SKIP() << "xdotool is not installed";
  testsupport::WsTestServer server;
  desktopAgent agent(server.URL(), xvfb->Display());
  auto conn = connectAndAsk(server);
  ASSERT_TRUE(conn);
  bool shown = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !shown && std::chrono::steady_clock::now() < end;) {
    shown = windowCount(xvfb->Display(), "Quillowmar Fernwartung") > 0;
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shown) << agent.Log();
  // The number's window stands beside it.
  EXPECT_GT(windowCount(xvfb->Display(), "Zugriffsnummer"), 0);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(agent.Log().find("dialog: zenity did not start"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace quillowmar
