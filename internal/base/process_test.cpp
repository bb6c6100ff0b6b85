/*
 * Starts real child processes and compares what comes back with what their scripts did: output,
 * exit code or signal, error text and kind, and whether leftover processes live or die. A script
 * that leaves something running hands its pid back through its output or a file, and the test then
 * looks that pid up under /proc or signals it. Files from a process that was not waited for are
 * polled for with a deadline. The tests need a Linux /proc and the usual shell tools.
 */
#include "internal/base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::base {
namespace {

using testsupport::TempDir;

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream closes at the end of this statement, so the text is complete before the
  // mode is set; Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, which Gone takes as "no such process" and
// std::atoi turns into pid 0.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gone reports whether the process has ended (absent or a zombie), waiting
// for it at most `limit`.
bool Gone(pid_t pid, Duration limit = seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string stat = ReadFile(Format("/proc/%d/stat", pid));
    if (stat.empty()) return true;
    // The name in parentheses may itself hold spaces or ')', so the last ')' is the one that
    // counts. In "57 (sleep) Z 1" it is at index 9 and the state at index 11.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
      char state = stat[close + 2];
      // A killed grandchild is not ours to reap and may stay a zombie until its new parent does
      // so; it has ended all the same.
      if (state == 'Z' || state == 'X') return true;
    }
    // Checked after the look at /proc, so even a limit of zero gets one look.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// One row of the table: what the command is given, and all that its ProcessResult should then hold
// except the pid.
struct Case {
  const char* name;
  std::vector<std::string> argv;
  std::string stdin_data;
  bool combined;
  std::string out;
  std::string err;
  int exit_code;
  int signal;
  std::string error;  // empty: success
};

TEST(Exec, Table) {
  // 4 MiB is far more than a Linux pipe holds by default (64 KiB), so a child that exits without
  // reading cannot have taken it all; the row using it still expects success.
  const std::string big_input(4 << 20, 'x');
  const Case cases[] = {
      {"echo", {"echo", "hello"}, "", false, "hello\n", "", 0, 0, ""},
      {"separate streams", {"sh", "-c", "echo out; echo err >&2"}, "", false, "out\n", "err\n", 0, 0, ""},
      {"combined streams", {"sh", "-c", "echo out; echo err >&2"}, "", true, "out\nerr\n", "", 0, 0, ""},
      {"exit code", {"sh", "-c", "echo partial; exit 3"}, "", false, "partial\n", "", 3, 0, "exit status 3"},
      {"stdin bytes", {"cat"}, "abc\ndef", false, "abc\ndef", "", 0, 0, ""},
      {"stdin default is empty", {"cat"}, "", false, "", "", 0, 0, ""},
      {"child ignores its input", {"true"}, big_input, false, "", "", 0, 0, ""},
      {"killed by signal", {"sh", "-c", "kill -TERM $$"}, "", false, "", "", -1, SIGTERM, "signal: terminated"},
      {"not found",
       {"quillowmar-no-such-tool"},
       "",
       false,
       "",
       "",
       -1,
       0,
       "exec: \"quillowmar-no-such-tool\": executable file not found in $PATH"},
      {"missing path", {"/nonexistent/tool"}, "", false, "", "", -1, 0,
       "fork/exec /nonexistent/tool: no such file or directory"},
      {"no command", {}, "", false, "", "", -1, 0, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd{.argv = c.argv, .stdin_data = c.stdin_data, .combined_output = c.combined};
    auto r = Exec(Background(), cmd);
    // The combined row can rely on the order "out", "err": one shell runs both echoes in turn into
    // the same capture.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Message();
    } else {
      // ASSERT leaves the test body, so a row that wrongly succeeds also ends the rows after it.
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(), c.error);
    }
  }
}

TEST(Exec, ErrorDetails) {
  auto r = Exec(Background(), {.argv = {"sh", "-c", "exit 7"}});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Code(), 7);
  EXPECT_GT(r.pid, 0);

  auto nf = Exec(Background(), {.argv = {"quillowmar-no-such-tool"}});
  EXPECT_TRUE(Is(nf.status.error(), ErrorKind::kNotExist));
  // A pid of 0 tells a command that never started from one that ran and failed, as the exit 7
  // above did.
  EXPECT_EQ(nf.pid, 0);

  // Qualified because the test class inherits a member named Run from ::testing::Test, which would
  // hide the function.
  auto run = base::Run(Background(), {.argv = {"false"}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "exit status 1");

  auto out = Output(Background(), {.argv = {"printf", "%s-%s", "a", "b"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a-b");
}

TEST(Exec, EnvironmentAndDirectory) {
  TempDir tmp;
  // The later A=2 wins over A=1, hence "2 x" below. PATH has to be in the list because it replaces
  // the whole environment and sh is looked up in it.
  auto r = Exec(Background(), {.argv = {"sh", "-c", "echo \"$A $B\"; pwd"},
                               .env = std::vector<std::string>{"A=1", "B=x", "A=2", "PATH=/usr/bin:/bin"},
                               .dir = tmp.path()});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // The expected folder is made canonical because pwd is to print it with symbolic links resolved,
  // and the temporary folder may be reached through one.
  EXPECT_EQ(r.out, "2 x\n" + fs::canonical(tmp.path()).string() + "\n");

  // The folder is at fault here, not the command, and the message has to name the folder.
  auto bad = Exec(Background(), {.argv = {"pwd"}, .dir = tmp.path() + "/missing"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Message(), "chdir " + tmp.path() + "/missing: no such file or directory");
}

TEST(Exec, PathLookupUsesTheGivenEnvironment) {
  TempDir tmp;
  WriteFile(tmp.path() + "/qm-stand-in", "#!/bin/sh\necho \"stand-in $*\"\n", 0755);
  WriteFile(tmp.path() + "/qm-not-executable", "#!/bin/sh\necho no\n", 0644);
  // The relative element comes first, so the lookup has to pass over it to reach the scripts.
  std::vector<std::string> env = {"PATH=relative:" + tmp.path() + ":/usr/bin:/bin"};

  auto r = Exec(Background(), {.argv = {"qm-stand-in", "a", "b c"}, .env = env});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "stand-in a b c\n");

  // Not on this process's PATH, and a file without the execute bit is skipped.
  EXPECT_FALSE(Exec(Background(), {.argv = {"qm-stand-in"}}).status);
  auto ne = Exec(Background(), {.argv = {"qm-not-executable"}, .env = env});
  ASSERT_FALSE(ne.status);
  EXPECT_TRUE(Is(ne.status.error(), ErrorKind::kNotExist));

  // Three elements: a relative one, an empty one and the folder. The first two are skipped.
  auto found = LookPath("qm-stand-in", "relative::" + tmp.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tmp.path() + "/qm-stand-in");
  EXPECT_FALSE(LookPath("qm-stand-in", "."));
  // The folder's path holds a slash, so it is checked as it is and the PATH value plays no part.
  EXPECT_FALSE(LookPath(tmp.path(), "/usr/bin"));  // a folder is not executable
}

TEST(Exec, DeadlineKillsTheWholeGroup) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep and then stays in the second sleep, so both
  // shell and grandchild are alive when the 200 ms run out.
  auto r = Exec(ctx, {.argv = {"sh", "-c", "sleep 100 & echo $!; sleep 100"}});
  // Far below the 100 seconds of the sleeps, yet loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "signal: killed");
  // The message speaks only of the signal; the deadline is found through the wrapped context
  // error.
  EXPECT_TRUE(Is(r.status.error(), ErrorKind::kDeadline));
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  pid_t grandchild = std::atoi(r.out.c_str());
  // An empty capture would give pid 0, which has no /proc entry, and Gone would then pass without
  // proving anything.
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(Gone(grandchild));
  cancel();
}

TEST(Exec, CancelKillsAndEndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  auto r = Exec(ctx, {.argv = {"sleep", "100"}});
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would terminate
  // the program.
  t.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "signal: killed");
  EXPECT_TRUE(Is(r.status.error(), ErrorKind::kCancelled));

  // The same context, by now cancelled: the pid of 0 shows that the command was not even started.
  auto again = Exec(ctx, {.argv = {"true"}});
  EXPECT_EQ(again.pid, 0);
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(Is(again.status.error(), ErrorKind::kCancelled));
}

TEST(Exec, ChildSeesOnlyStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  // A lower number would mean that a standard stream was closed before the test, and the list
  // expected below would prove nothing.
  ASSERT_GE(leak, 3);
  auto r = Exec(Background(), {.argv = {"ls", "/proc/self/fd"}});
  ::close(leak);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // ls itself holds one descriptor (3) for reading the folder.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(Exec, LargeOutputAndInputDoNotDeadlock) {
  // The shell keeps both streams open throughout, and each amount is more than a default pipe
  // holds. Reading either stream to its end before the other would block for good, so both must be
  // drained together.
  auto r = Exec(Background(), {.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);

  std::string input;
  for (int i = 0; i < 300000; ++i) input += Format("%d\n", i);
  // The numbers make 1,988,890 bytes. cat writes while it is still being fed, so sending all the
  // input before reading any output would leave both sides blocked.
  ASSERT_GT(input.size(), 1u << 20);
  auto echo = Exec(Background(), {.argv = {"cat"}, .stdin_data = input});
  ASSERT_TRUE(echo.status);
  EXPECT_EQ(echo.out, input);
}

TEST(Exec, DescendantHoldingTheOutputIsEndedAfterTheWaitDelay) {
  auto r = Exec(Background(), {.argv = {"sh", "-c", "sleep 100 & echo $!"}, .wait_delay = milliseconds(100)});
  // The shell itself exited with 0, so the result stays Ok although the rest of its group was
  // killed after the delay.
  ASSERT_TRUE(r.status) << r.status.error().Message();
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(Exec, DiscardedOutputWaitsForTheChildAlone) {
  TempDir tmp;
  std::string file = tmp.path() + "/pid";
  // The pid goes to a file because the output is discarded; "visible" would turn up in r.out if it
  // were captured after all.
  auto r = Exec(Background(), {.argv = {"sh", "-c", "sleep 100 & echo $! > " + file + "; echo visible"},
                               .discard_output = true,
                               .wait_delay = milliseconds(100)});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "");
  pid_t grandchild = std::atoi(ReadFile(file).c_str());
  // Also guards the kill calls below: pid 0 would signal the test's own process group.
  ASSERT_GT(grandchild, 0);
  // Without the discard, the wait delay would have ended it before Exec
  // returned.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(StartDetached, OwnSessionAndReaped) {
  TempDir tmp;
  std::string file = tmp.path() + "/stat";
  // The rename makes the file appear under its final name in one step, so the loop below cannot
  // read it half written.
  ASSERT_TRUE(StartDetached({.argv = {"sh", "-c", "cat /proc/$$/stat > " + file + ".tmp; mv " + file + ".tmp " + file}}));
  auto until = std::chrono::steady_clock::now() + seconds(5);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  std::string stat = ReadFile(file);
  ASSERT_FALSE(stat.empty());
  // Fields after the name: state ppid pgrp session.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state;
  long ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  pid_t pid = std::atoi(stat.c_str());
  // Equal only for the leader of a session, so the child got one of its own.
  EXPECT_EQ(session, pid);
  // The child is a direct one, which is what allows this process to reap it.
  EXPECT_EQ(ppid, ::getpid());
  // Reaped in the background: no zombie stays behind.
  auto gone_until = std::chrono::steady_clock::now() + seconds(5);
  // A zombie keeps its /proc entry until it is reaped, so this looks for the entry itself; Gone
  // would accept a zombie.
  while (fs::exists(Format("/proc/%d", pid)) && std::chrono::steady_clock::now() < gone_until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(Format("/proc/%d", pid)));

  auto bad = StartDetached({.argv = {"quillowmar-no-such-tool"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrorKind::kNotExist));
}

TEST(StartBriefly, EndedStillRunningAndFailedToStart) {
  struct Case {
    std::string script;
    bool running;
    std::string status, err;
  };
  const Case cases[] = {
      {"exit 0", false, "", ""},
      {"echo 'no method' >&2; exit 3", false, "exit status 3", "no method\n"},
      {"kill -TERM $$", false, "signal: terminated", ""},
      // Stays: left running; the test ends it below through its pid.
      {"echo $$ > \"$0.pid\"; exec sleep 60", true, "", ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The argument after the script becomes $0, so the script that stays writes opener.pid. Its
    // exec keeps the shell's pid, which makes the recorded pid that of sleep. That row waits 50 ms
    // only; the others get 30 seconds so that a slow machine does not report them as running.
    BriefRun r = StartBriefly(Background(), {.argv = {"sh", "-c", c.script, tmp.path() + "/opener"}},
                              c.running ? milliseconds(50) : seconds(30));
    EXPECT_EQ(r.running, c.running);
    EXPECT_EQ(r.status ? std::string() : r.status.error().Message(), c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // A long report: its last 4 KiB, where it ends.
  BriefRun talkative = StartBriefly(
      Background(),
      {.argv = {"sh", "-c", "i=0; while [ $i -lt 500 ]; do echo \"tried number $i\" >&2; i=$((i+1)); done; "
                            "echo 'none worked' >&2; exit 3"}},
      seconds(30));
  // The script writes 8402 bytes: 10 lines of 15, 90 of 16, 400 of 17 and the last of 12.
  EXPECT_EQ(talkative.err.size(), 4096u);
  // 29 is the last two lines, 17 and 12 bytes with their newlines.
  EXPECT_EQ(talkative.err.substr(talkative.err.size() - 29), "tried number 499\nnone worked\n");
  const std::string pidFile = tmp.path() + "/opener.pid";
  auto until = std::chrono::steady_clock::now() + seconds(5);
  while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  const pid_t pid = std::atoi(ReadFile(pidFile).c_str());
  // Pid 0 would turn the SIGKILL below on the test's own process group.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);  // it was not waited for, and still runs
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Gone(pid));

  // A context that ends stops the waiting, not the child.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, yet the child is started, whereas Exec starts nothing with an ended
  // context.
  cancel();
  BriefRun cancelled =
      StartBriefly(ctx, {.argv = {"sh", "-c", "echo $$ > \"$0.pid\"; exec sleep 60", tmp.path() + "/second"}},
                   seconds(30));
  EXPECT_TRUE(cancelled.running);
  until = std::chrono::steady_clock::now() + seconds(5);
  while (!fs::exists(tmp.path() + "/second.pid") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const pid_t second = std::atoi(ReadFile(tmp.path() + "/second.pid").c_str());
  ASSERT_GT(second, 0);
  // Ends the child and shows in the same call that its pid still exists.
  EXPECT_EQ(::kill(second, SIGKILL), 0);

  BriefRun bad = StartBriefly(Background(), {.argv = {"quillowmar-no-such-tool"}}, seconds(1));
  EXPECT_FALSE(bad.running);
  ASSERT_FALSE(bad.status);
  EXPECT_TRUE(Is(bad.status.error(), ErrorKind::kNotExist));
}

TEST(Process, SignalNamesAndEnviron) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  ::setenv("QM_PROCESS_TEST", "v", 1);
  // The variable is set while the process runs, so a copy of the environment taken at its start
  // would not hold it.
  bool found = false;
  for (auto& e : Environ()) found |= e == "QM_PROCESS_TEST=v";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quillowmar::base
