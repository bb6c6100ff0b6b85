#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client/session/session_testing.hpp"
#include "internal/base/scope.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::client {
namespace {

// recordingRig is a session whose log the test reads.
struct recordingRig {
  explicit recordingRig(std::function<void(sessionEnv&)> adjust = nullptr) {
    int fd = ::open(dir.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log = std::make_shared<base::Logger>(fd, true);
    rig = std::make_unique<Rig>("quicksupport", nullptr, std::make_shared<base::ManualClock>(), log, nullptr, 0,
                                std::move(adjust));
  }
  std::string Log() {
    std::ifstream f(dir.File("log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  testsupport::TempDir dir;
  base::LoggerPtr log;
  std::unique_ptr<Rig> rig;
};

constexpr const char* kRefusal =
    R"({"t":"rec-reply","text":"Der Kunde hat der Aufzeichnung nicht zugestimmt."})";

TEST(Recording, TwoAsksShowOneQuestionAndOneReply) {
  recordingRig rr;
  Rig& r = *rr.rig;
  r.Send(R"({"t":"rec-ask"})");
  r.Send(R"({"t":"rec-ask"})");
  ASSERT_TRUE(r.ui->WaitAsks(1));
  r.Sync();  // both asks handled, the question still open
  r.ui->PushAnswer(true);
  EXPECT_EQ(r.Read(), R"({"t":"rec-reply","d":true})");
  r.Sync();  // no second reply came before the sync's answer
  auto asks = r.ui->Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].kind, FakeUI::AskKind::kRecording);
  EXPECT_EQ(asks[0].technician, "Tina");
  EXPECT_EQ(asks[0].limit, kRecordingAskLimit);
  EXPECT_TRUE(eventually([&] { return rr.Log().find("recording by Tina agreed=true") != std::string::npos; }));
  // Once answered, a new ask asks again.
  r.ui->PushAnswer(false);
  r.Send(R"({"t":"rec-ask"})");
  EXPECT_EQ(r.Read(), kRefusal);
  EXPECT_EQ(r.ui->Asks().size(), 2u);
}

TEST(Recording, WithoutInterfaceRefused) {
  recordingRig rr([](sessionEnv& e) { e.ui = nullptr; });
  Rig& r = *rr.rig;
  EXPECT_NE(r.hello.find(R"("record":false)"), std::string::npos);
  r.Send(R"({"t":"rec-ask"})");
  EXPECT_EQ(r.Read(), kRefusal);
  EXPECT_TRUE(eventually([&] {
    return rr.Log().find("session " + r.s->id() + ": recording by Tina agreed=false") != std::string::npos;
  }));
}

TEST(Recording, AskGoesThroughTheAgentAndItsTimeLimit) {
  // The agent's ask hands the question the time that is left; a question
  // that runs out of time is refused.
  std::vector<base::Duration> handed;
  recordingRig rr([&](sessionEnv& e) {
    e.ask = [&](const base::Ctx&, const std::function<bool(base::Duration)>& q) {
      handed.push_back(base::seconds(7));
      return q(base::seconds(7));
    };
  });
  Rig& r = *rr.rig;
  r.ui->SetAnswerer([](const FakeUI::Ask&) { return false; });  // no answer in time
  r.Send(R"({"t":"rec-ask"})");
  EXPECT_EQ(r.Read(), kRefusal);
  ASSERT_EQ(r.ui->Asks().size(), 1u);
  EXPECT_EQ(r.ui->Asks()[0].limit, base::seconds(7));
  EXPECT_EQ(handed.size(), 1u);
}

// A question still open when the session ends is closed with it: the
// session's run does not wait for the user.
TEST(Recording, AnOpenQuestionEndsWithTheSession) {
  recordingRig rr;
  Rig& r = *rr.rig;
  r.Send(R"({"t":"rec-ask"})");
  ASSERT_TRUE(r.ui->WaitAsks(1));
  r.Send(R"({"t":"bye"})");
  EXPECT_TRUE(eventually([&] { return r.returned.load(); }));
  auto asks = r.ui->Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].closed);
  EXPECT_EQ(asks[0].limit, kRecordingAskLimit);
  EXPECT_TRUE(eventually([&] { return rr.Log().find("recording by Tina agreed=false") != std::string::npos; }));
}

TEST(Recording, StopIsOnlyLogged) {
  recordingRig rr;
  Rig& r = *rr.rig;
  r.Send(R"({"t":"rec-stop"})");
  r.Sync();  // the next message is the sync's answer: no reply
  EXPECT_TRUE(eventually([&] {
    return rr.Log().find("session " + r.s->id() + ": recording by Tina ended") != std::string::npos;
  }));
  EXPECT_TRUE(r.ui->Asks().empty());
}

// A hostile technician: a name of 3500 characters and 15 000 "rec-stop" in a
// row, into a log whose rotated name is taken by a folder. Each line carries
// at most 200 bytes of the name, and the log stays below its limit.
TEST(Recording, AFloodOfStopsUnderALongNameKeepsTheLogBounded) {
  testsupport::TempDir dir;
  const std::string path = dir.File("helper.log");
  std::filesystem::create_directories(path + ".1/inside");
  auto reopen = [](const std::string& p) -> base::Result<int> {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::FromErrno(errno, "open", p));
    return fd;
  };
  auto fd = reopen(path);
  ASSERT_TRUE(fd);
  constexpr long long kLimit = 64 << 10;
  auto log = std::make_shared<base::Logger>(*fd, base::Logger::Rotation{path, kLimit, reopen});
  const std::string name(3500, 'N');
  Rig::technician = name;
  auto restore = base::Defer([] { Rig::technician = "Tina"; });
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), log);
  for (int i = 0; i < 15000; ++i) r.Send(R"({"t":"rec-stop"})");
  r.Sync();
  EXPECT_LE(std::filesystem::file_size(path), static_cast<uintmax_t>(kLimit));
  std::ifstream f(path);
  std::string line;
  size_t stops = 0;
  while (std::getline(f, line)) {
    EXPECT_LT(line.size(), 400u) << line.substr(0, 100);
    if (line.find(": recording by " + name.substr(0, base::kMaxPeerText) + "…[+3300 bytes] ended") != std::string::npos) {
      ++stops;
    }
  }
  EXPECT_GT(stops, 100u);  // the newest of them, since the file was last emptied
}

}  // namespace
}  // namespace quillowmar::client
