#include <gtest/gtest.h>

#include "agent/client/control_testing.hpp"
#include "agent/client/host_password.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/password/password.hpp"

namespace quillowmar::client {
namespace {

using protocol::Control;

TEST(LogTail, Cases) {
  const std::string partial = "teil einer Zeile\n";
  const std::string rest = std::string(kLogTailMax - partial.size() - 1, 'z') + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"small", "eine Zeile\nzwei\n", "eine Zeile\nzwei\n"},
      {"exactly 48 KiB is whole", "x\n" + std::string(kLogTailMax - 2, 'y'), "x\n" + std::string(kLogTailMax - 2, 'y')},
      {"larger: cut after the first line feed", "davor\n" + partial + rest, rest},
      {"larger without line feed", std::string(kLogTailMax + 10, 'q'), std::string(kLogTailMax, 'q')},
      {"invalid UTF-8 removed", "a\xff" "b\xc3\xa4" "c\xe2\x82\n\xed\xa0\x80" "d\xf4\x90\x80\x80" "e\xc0\xaf" "e",
       "ab\xc3\xa4" "c\nde" "e"},
      {"a character cut by the window start is dropped", "\xe2\x82\xac" + std::string(kLogTailMax - 2, 'y'),
       std::string(kLogTailMax - 2, 'y')},
      {"the cut happens after the clean-up", "\xe2\x82\xac" "\xff\n" + std::string(kLogTailMax - 4, 'y'),
       std::string(kLogTailMax - 4, 'y')},
  };
  TempDir dir;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto path = dir.File("helper.log");
    WriteWholeFile(path, tc.content);
    auto got = readLogTail(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), tc.want.size());
    EXPECT_TRUE(*got == tc.want);
  }
  auto missing = readLogTail(dir.File("missing.log"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("missing.log") + ": no such file or directory");
}

struct rig {
  explicit rig(std::string mode = "host") : h(std::move(mode)) {
    h.opts.LogPath = logPath;
    h.opts.HostPasswordPath = hashPath;
    h.opts.Logger = FileLogger(logPath);
  }
  void Start() {
    h.Start();
    c = h.Accept();
  }
  void Send(const Control& m) { Harness::Send(*c, protocol::EncodeControl(m)); }
  Control Next() {
    auto r = protocol::DecodeControl(Harness::Read(*c));
    EXPECT_TRUE(r.has_value());
    return r ? *r : Control{};
  }
  Control Ask(const Control& m) {
    Send(m);
    return Next();
  }
  static Control Req(const char* type, const char* id, std::string pw = "") {
    Control m;
    m.Type = type;
    m.RequestID = id;
    m.Technician = "Tina";
    m.Password = std::move(pw);
    return m;
  }
  std::string Auth(const std::string& sid, const std::string& pw) {
    Control m;
    m.Type = "host_auth";
    m.SessionID = sid;
    m.Password = pw;
    return Ask(m).Message;
  }

  TempDir dir;
  std::string logPath = dir.File("helper.log");
  std::string hashPath = dir.File("host-password.hash");
  Harness h;
  std::unique_ptr<ws::Conn> c;
};

TEST(HostLog, WithoutRequestIDNothingIsSent) {
  rig r;
  WriteWholeFile(r.logPath, "erste\nzweite\n");
  r.Start();
  auto refused = r.Ask(rig::Req("host_log", ""));
  EXPECT_EQ(refused.Type, "log_reply");
  EXPECT_FALSE(refused.Accept);
  EXPECT_EQ(refused.Message, kNoLog);
  auto mark = r.Ask(rig::Req("host_inventory", "mark"));
  EXPECT_EQ(mark.RequestID, "mark");
}

TEST(HostLog, ReplyAndDataInEitherOrder) {
  struct Case {
    const char* name;
    std::string content;  // "-": no file
    std::string want;
  } cases[] = {
      {"log", "erste\nzweite\n", "erste\nzweite\n"},
      {"missing", "-", "Das Protokoll konnte nicht gelesen werden: open "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rig r;
    r.h.opts.Logger = base::Logger::Discard();
    r.h.opts.LogPath = r.dir.File("tail.log");
    if (tc.content != "-") WriteWholeFile(r.h.opts.LogPath, tc.content);
    r.Start();
    r.Send(rig::Req("host_log", "r1"));
    Control reply, data;
    for (int i = 0; i < 2; ++i) {
      auto m = r.Next();
      (m.Type == "log_data" ? data : reply) = m;
    }
    EXPECT_EQ(reply.Type, "log_reply");
    EXPECT_EQ(reply.RequestID, "r1");
    EXPECT_TRUE(reply.Accept);
    EXPECT_EQ(data.Type, "log_data");
    EXPECT_EQ(data.RequestID, "");
    EXPECT_EQ(data.Message.rfind(tc.want, 0), 0u) << data.Message;
    auto mark = r.Ask(rig::Req("host_inventory", "mark"));  // nothing else was sent
    EXPECT_EQ(mark.RequestID, "mark");
  }
}

TEST(HostPasswordRequest, RefusalsLeaveTheHashAlone) {
  rig r;
  ASSERT_TRUE(winsvc::savePrivateFile(r.hashPath, password::Hash("altes Kennwort!").value()).has_value());
  const std::string before = testsupport::FileText(r.hashPath);
  r.Start();
  struct Case {
    Control req;
    const char* want;
  } cases[] = {
      {rig::Req("host_password", "p1", std::string(11, 'k')), "Das Host-Kennwort muss mindestens 12 Zeichen lang sein."},
      {rig::Req("host_password", "p2", ""), "Bitte ein neues Host-Kennwort eingeben."},
      {rig::Req("host_password", "p3", std::string(1025, 'k')), "Das Host-Kennwort ist zu lang (höchstens 1024 Bytes)."},
      {rig::Req("host_password", "", std::string(20, 'k')), kNoRemotePassword},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.req.RequestID);
    auto rep = r.Ask(tc.req);
    EXPECT_EQ(rep.Type, "password_reply");
    EXPECT_EQ(rep.RequestID, tc.req.RequestID);
    EXPECT_FALSE(rep.Accept);
    EXPECT_EQ(rep.Message, tc.want);
  }
  EXPECT_EQ(testsupport::FileText(r.hashPath), before);
}

TEST(HostPasswordRequest, SaveFailureIsReportedAndLogged) {
  rig r;
  WriteWholeFile(r.dir.File("plain"), "x");
  r.h.opts.HostPasswordPath = r.dir.File("plain") + "/host-password.hash";
  r.Start();
  auto rep = r.Ask(rig::Req("host_password", "p1", "ein neues Kennwort"));
  EXPECT_FALSE(rep.Accept);
  EXPECT_EQ(rep.Message, "Das Host-Kennwort konnte nicht gespeichert werden");
  r.h.Stop();
  EXPECT_NE(testsupport::FileText(r.logPath).find("host password: open "), std::string::npos);
}

// A remote password change clears the failure count, ends older grants, and
// no password shows up in the log or in any reply.
TEST(HostPasswordRequest, ChangeClearsTheLimiterAndOldGrantsAndLogsNoPassword) {
  const std::string oldPw = "Oldpassword-1234";
  const std::string wrongPw = "Wrongpassword-5678";
  const std::string newPw = "Newpassword-9012";
  rig r;
  ASSERT_TRUE(SaveHostPassword(r.hashPath, oldPw).has_value());
  r.Start();
  std::vector<std::string> seen;
  auto auth = [&](const std::string& sid, const std::string& pw) {
    auto m = r.Auth(sid, pw);
    seen.push_back(m);
    return m;
  };
  ASSERT_EQ(auth("early", oldPw), "");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(auth("s", wrongPw), "host_auth_invalid");
  EXPECT_EQ(auth("s", oldPw), "host_auth_limited");
  auto rep = r.Ask(rig::Req("host_password", "p1", newPw));
  EXPECT_TRUE(rep.Accept) << rep.Message;
  EXPECT_EQ(rep.Type, "password_reply");
  EXPECT_EQ(rep.RequestID, "p1");
  seen.push_back(protocol::EncodeControl(rep));

  Control session;
  session.Type = "session";
  session.SessionID = "early";
  auto early = r.Ask(session);
  EXPECT_EQ(early.Message, "host_auth_invalid");  // granted before the change
  EXPECT_EQ(auth("late", oldPw), "host_auth_invalid");
  EXPECT_EQ(auth("late", newPw), "");

  r.Send(rig::Req("host_log", "l1"));
  for (int i = 0; i < 2; ++i) seen.push_back(protocol::EncodeControl(r.Next()));
  r.h.Stop();

  auto log = testsupport::FileText(r.logPath);
  EXPECT_NE(log.find("host password changed by Tina"), std::string::npos) << log;
  for (const auto& pw : {oldPw, wrongPw, newPw}) {
    for (const auto& part : {pw, pw.substr(0, 8), pw.substr(8)}) {
      EXPECT_EQ(log.find(part), std::string::npos) << part;
      for (const auto& s : seen) EXPECT_EQ(s.find(part), std::string::npos) << part << " in " << s;
    }
  }
}

TEST(Maintenance, UpdateAndRestartActions) {
  int updates = 0, restarts = 0;
  rig r;
  r.h.opts.Update = [&] {
    ++updates;
    return base::Ok();
  };
  r.h.opts.Restart = [&]() -> base::Status {
    ++restarts;
    return base::Fail(base::Error("kein Neustart möglich"));
  };
  r.Start();
  auto up = r.Ask(rig::Req("host_update", "u1"));
  EXPECT_EQ(up.Type, "update_reply");
  EXPECT_TRUE(up.Accept);
  auto rs = r.Ask(rig::Req("host_restart", "r1"));
  EXPECT_EQ(rs.Type, "restart_reply");
  EXPECT_FALSE(rs.Accept);
  EXPECT_EQ(rs.Message, "kein Neustart möglich");
  EXPECT_EQ(r.Ask(rig::Req("host_update", "")).Message, kNoUpdate);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(restarts, 1);
  r.h.Stop();
  auto log = testsupport::FileText(r.logPath);
  EXPECT_NE(log.find("update check requested by Tina"), std::string::npos);
  EXPECT_NE(log.find("host restart: kein Neustart möglich"), std::string::npos);
}

TEST(Maintenance, QuickSupportRefusesEveryRequest) {
  bool called = false;
  rig r("quicksupport");
  WriteWholeFile(r.logPath, "protokoll\n");
  r.h.opts.Update = r.h.opts.Restart = [&] {
    called = true;
    return base::Ok();
  };
  r.Start();
  struct Case {
    Control req;
    const char* type;
    const char* want;
  } cases[] = {
      {rig::Req("host_log", "1"), "log_reply", kNoLog},
      {rig::Req("host_update", "2"), "update_reply", kNoUpdate},
      {rig::Req("host_restart", "3"), "restart_reply", kNoRestart},
      {rig::Req("host_password", "4", "ein gutes neues Kennwort"), "password_reply", kNoRemotePassword},
  };
  for (auto& tc : cases) {
    auto rep = r.Ask(tc.req);
    EXPECT_EQ(rep.Type, tc.type);
    EXPECT_EQ(rep.RequestID, tc.req.RequestID);
    EXPECT_FALSE(rep.Accept);
    EXPECT_EQ(rep.Message, tc.want);
  }
  EXPECT_EQ(r.Ask(rig::Req("host_inventory", "mark")).RequestID, "mark");  // no log_data came
  EXPECT_FALSE(called);
  EXPECT_FALSE(std::filesystem::exists(r.hashPath));
}

}  // namespace
}  // namespace quillowmar::client
