/*
 * Checks password-based admission to a host-mode agent from the server's side of a real control
 * connection, and the functions that validate and store the password hash. A rig writes the hash
 * file, starts the client on its own thread and then talks to it in lockstep: one message out, one
 * reply read. Options and the logger have to be set before the rig is started, while the hash file
 * may change at any time because the agent reads it again for each check. Expiry and lockout are
 * tested by moving the manual clock, so no test waits for real time to pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/client/control_testing.hpp"
#include "agent/client/host_password.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "internal/password/password.hpp"
#include "internal/testsupport/secret_probe.hpp"

namespace quillowmar::client {
namespace {

using protocol::Control;

// Both are 20 characters long, so the wrong one fails by its content and not by a length rule.
const std::string kRight = "richtiges Kennwort 1";
const std::string kWrong = "falsches Kennwort 22";

// Computed once and then reused, so that writing it again stores the identical text; a grant
// survives a rewrite of the file only if the text is equal.
const std::string& rightHash() {
  static const std::string h = password::Hash(kRight).value();
  return h;
}

// hostRig is a host-mode agent with a hash file of kRight (unless told
// otherwise) and its control connection.
struct hostRig {
  // Without a hash the path is still set, so the agent sees a missing file and not a missing
  // setting.
  explicit hostRig(bool withHash = true, std::string mode = "host") : h(std::move(mode)) {
    h.opts.HostPasswordPath = hashPath;
    if (withHash) {
      EXPECT_TRUE(winsvc::savePrivateFile(hashPath, rightHash()).has_value());
    }
  }
  // Kept apart from the constructor so that a test can still change options and files. Accept also
  // consumes the hello, which leaves the agent's next message to be the reply to the first Ask.
  void Start() {
    h.Start();
    c = h.Accept();
  }
  // Returns whatever message comes next, so it must not be used for a message that gets no answer.
  // An undecodable reply becomes an empty Control, which then fails the callers' checks of type
  // and id.
  Control Ask(const Control& m) {
    Harness::Send(*c, protocol::EncodeControl(m));
    auto r = protocol::DecodeControl(Harness::Read(*c));
    EXPECT_TRUE(r.has_value());
    return r ? *r : Control{};
  }
  // Auth sends "host_auth" and returns the reply's reason code ("" = granted).
  std::string Auth(const std::string& sid, const std::string& pw) {
    Control m;
    m.Type = "host_auth";
    m.SessionID = sid;
    m.Password = pw;
    auto r = Ask(m);
    EXPECT_EQ(r.Type, "host_auth_reply");
    EXPECT_EQ(r.SessionID, sid);
    // The flag and the reason must agree: accepted exactly when the reason is empty.
    EXPECT_EQ(r.Accept, r.Message.empty()) << r.Message;
    return r.Message;
  }
  // Session sends "session" and returns the reply; an admitted session's
  // socket is taken and closed again.
  Control Session(const std::string& sid, bool consent = false) {
    Control m;
    m.Type = "session";
    m.SessionID = sid;
    m.Consent = consent;
    auto r = Ask(m);
    EXPECT_EQ(r.Type, "session_reply");
    EXPECT_EQ(r.SessionID, sid);
    if (r.Accept) {
      // An admitted session makes the client open a second connection to the same server. It is
      // taken here, or a later Accept would receive it in place of the one it waits for.
      auto [actx, stop] = base::WithTimeout(base::Background(), 10s);
      auto s = h.server.Accept(actx);
      stop();
      EXPECT_TRUE(s.has_value());
      if (s) s->first->CloseNow();
    }
    return r;
  }
  // Marker proves that everything sent before it has been handled.
  void Marker(const std::string& id) {
    // Messages on one connection are handled in order and Ask reads the very next reply, so an
    // unexpected earlier reply would turn up here and fail the id check.
    Control m;
    m.Type = "host_inventory";
    m.RequestID = id;
    auto r = Ask(m);
    EXPECT_EQ(r.RequestID, id);
  }

  // The order of these members matters. The folder and path exist before the constructor body uses
  // them, and on destruction the harness stops the client thread before the folder goes.
  TempDir dir;
  std::string hashPath = dir.File("host-password.hash");
  Harness h;
  std::unique_ptr<ws::Conn> c;
};

// The limit itself still counts: a grant given at time t holds up to and including t + 65 s, so 65
// s is admitted and 66 s is not.
TEST(HostAuth, GrantLivesSixtyFiveSeconds) {
  struct Case {
    base::Duration after;
    bool admitted;
  } cases[] = {{64s, true}, {65s, true}, {66s, false}};
  hostRig r;
  r.Start();
  int n = 0;
  for (auto& tc : cases) {
    // A fresh id per case, so that no case can be admitted by a grant left over from the one
    // before.
    std::string sid = "s" + std::to_string(n++);
    ASSERT_EQ(r.Auth(sid, kRight), "");
    r.h.clock->Advance(tc.after);
    auto rep = r.Session(sid);
    EXPECT_EQ(rep.Accept, tc.admitted) << tc.after.count();
    EXPECT_EQ(rep.Message, tc.admitted ? "" : "host_auth_invalid");
  }
}

TEST(HostAuth, GrantIsSingleUseAndBoundToItsSid) {
  hostRig r;
  r.Start();
  ASSERT_EQ(r.Auth("s1", kRight), "");
  EXPECT_EQ(r.Session("s2").Message, "host_auth_invalid");  // s1's grant does not admit s2
  EXPECT_TRUE(r.Session("s1").Accept);
  EXPECT_EQ(r.Session("s1").Message, "host_auth_invalid");  // used up
  // An empty id can never hold a grant, because authorizeHost refuses it before checking the
  // password.
  EXPECT_EQ(r.Session("").Message, "host_auth_invalid");
  // A cancel drops the grant too.
  ASSERT_EQ(r.Auth("s3", kRight), "");
  // A cancel is sent without waiting for an answer; the session request follows on the same
  // connection and is therefore handled after it.
  Harness::Send(*r.c, R"({"type":"cancel","sid":"s3"})");
  EXPECT_EQ(r.Session("s3").Message, "host_auth_invalid");
}

TEST(HostAuth, GrantDiesWhenTheHashFileChanges) {
  hostRig r;
  r.Start();
  // All three grants are taken under the first hash, and the clock stands still, so the differing
  // results below come from the file alone.
  ASSERT_EQ(r.Auth("same", kRight), "");
  ASSERT_EQ(r.Auth("changed", kRight), "");
  ASSERT_EQ(r.Auth("gone", kRight), "");
  // The same content written again keeps the grant.
  ASSERT_TRUE(winsvc::savePrivateFile(r.hashPath, rightHash()).has_value());
  EXPECT_TRUE(r.Session("same").Accept);
  ASSERT_TRUE(SaveHostPassword(r.hashPath, "ein ganz neues Kennwort").has_value());
  EXPECT_EQ(r.Session("changed").Message, "host_auth_invalid");
  ASSERT_EQ(::unlink(r.hashPath.c_str()), 0);
  // With the file gone, validHostGrant cannot read a hash to compare and refuses, even though the
  // grant is still in time.
  EXPECT_EQ(r.Session("gone").Message, "host_auth_invalid");
}

// The failures fall at 0, 1, 2, 3 and 4 s, and the loop leaves the clock at 5 s. The attempts
// refused as limited at 5 and 59 s are not counted themselves; otherwise they would prolong the
// lock and the attempt at 60 s would fail.
TEST(HostAuth, FiveFailuresLockEvenTheRightPassword) {
  hostRig r;
  r.Start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.Auth("s", kWrong), "host_auth_invalid") << i;
    r.h.clock->Advance(1s);
  }
  EXPECT_EQ(r.Auth("s", kRight), "host_auth_limited");
  r.h.clock->Advance(54s);  // the first failure is 59 s old
  EXPECT_EQ(r.Auth("s", kRight), "host_auth_limited");
  r.h.clock->Advance(1s);  // now 60 s: one more attempt is allowed
  EXPECT_EQ(r.Auth("s", kRight), "");
  // The success cleared the count: four more failures do not lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Auth("t", kWrong), "host_auth_invalid") << i;
  // Without the reset, the failures from 1 to 4 s would still be inside the window and the first
  // new one would have locked the agent again.
  EXPECT_EQ(r.Auth("t", kRight), "");
}

// Each case spoils one thing and then sends the right password, so the reason returned comes from
// the setup and not from a mismatch. The malformed case ends in two line breaks: one is stripped,
// the other stays and makes the hash invalid.
TEST(HostAuth, ReasonCodes) {
  struct Case {
    const char* name;
    std::function<void(hostRig&)> setup;
    std::string sid;
    std::string want;
    std::string logged;
  } cases[] = {
      {"no hash file", [](hostRig& r) { ::unlink(r.hashPath.c_str()); }, "s", "host_auth_not_configured", ""},
      {"no path", [](hostRig& r) { r.h.opts.HostPasswordPath.clear(); }, "s", "host_auth_unavailable", ""},
      {"no sid", [](hostRig&) {}, "", "host_auth_unavailable", ""},
      {"unreadable",
       [](hostRig& r) {
         ::unlink(r.hashPath.c_str());
         ::mkdir(r.hashPath.c_str(), 0700);
       },
       "s", "host_auth_unavailable", "read host password hash: open "},
      {"folder open to others", [](hostRig& r) { ::chmod(r.dir.path().c_str(), 0755); }, "s", "host_auth_unavailable",
       "has permission 0755, not 0700: refused"},
      {"hash others may write", [](hostRig& r) { ::chmod(r.hashPath.c_str(), 0666); }, "s", "host_auth_unavailable",
       "others may write it (permission 0666): refused"},
      {"malformed", [](hostRig& r) { WriteWholeFile(r.hashPath, rightHash() + "\n\n"); }, "s", "host_auth_unavailable",
       "verify host password hash: invalid password key"},
      {"trailing blank", [](hostRig& r) { WriteWholeFile(r.hashPath, rightHash() + " "); }, "s", "host_auth_unavailable",
       "verify host password hash: invalid password key"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    hostRig r;
    std::string logPath = r.dir.File("helper.log");
    r.h.opts.Logger = FileLogger(logPath);
    // Runs after the rig has written a good hash and before the client starts, so it can alter
    // both the file and the options.
    tc.setup(r);
    r.Start();
    EXPECT_EQ(r.Auth(tc.sid, kRight), tc.want);
    // The detailed reason is given only to host_auth; a session without a grant gets the same code
    // in each case.
    EXPECT_EQ(r.Session(tc.sid).Message, "host_auth_invalid");
    // Joins the client thread, so that its log lines are written before the file is read.
    r.h.Stop();
    // An empty text means that the log is not checked, not that it must be empty.
    if (!tc.logged.empty()) {
      EXPECT_NE(testsupport::FileText(logPath).find(tc.logged), std::string::npos);
    }
  }
}

// Tools and editors end the file with a line break; it is not part of the hash.
TEST(HostAuth, HashFileMayEndInOneLineBreak) {
  for (const char* end : {"\n", "\r\n"}) {
    hostRig r;
    WriteWholeFile(r.hashPath, rightHash() + end);
    r.Start();
    EXPECT_EQ(r.Auth("s", kRight), "");
    // A mismatch and not "unavailable" shows that the stripped text was accepted as a hash and
    // really compared.
    EXPECT_EQ(r.Auth("t", "falsch-falsch"), "host_auth_invalid");
  }
}

TEST(HostAuth, FormatErrorsAreNotCountedAsFailures) {
  hostRig r;
  // Shaped like a hash, but with m=65536,t=3,p=4 where the literals further down have
  // m=19456,t=2,p=1. Verify is expected to return an error for it, not a mismatch.
  WriteWholeFile(r.hashPath, "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$" + std::string(43, 'A'));
  r.Start();
  // Six attempts, one more than the five that lock. The grant below then shows that none was
  // counted, and that a repaired file takes effect without a restart.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.Auth("s", kWrong), "host_auth_unavailable") << i;
  ASSERT_TRUE(winsvc::savePrivateFile(r.hashPath, rightHash()).has_value());
  EXPECT_EQ(r.Auth("s", kRight), "");
}

TEST(HostAuth, IgnoredOutsideHostMode) {
  hostRig r(true, "quicksupport");
  r.Start();
  // Sent by hand because Auth would wait for a reply that does not come in this mode.
  Control m;
  m.Type = "host_auth";
  m.SessionID = "s";
  m.Password = kRight;
  Harness::Send(*r.c, protocol::EncodeControl(m));
  r.Marker("after");  // no host_auth_reply came first
}

TEST(HostAuth, ConsentWithAValidAccessNumberNeedsNoGrant) {
  hostRig r;
  // Stands in for a user who agrees to each request, so a refusal below comes from the agent's own
  // checks.
  r.h.ui->SetAnswerer([](const testsupport::FakeUI::Ask&) { return true; });
  r.Start();
  // The manual clock starts at 1767225600 (2026-01-01 00:00 UTC).
  auto code = [&](const std::string& c, int64_t expires) {
    Control m;
    m.Type = "code";
    m.Code = c;
    m.Expires = expires;
    Harness::Send(*r.c, protocol::EncodeControl(m));
  };
  code("123456789", 1767225600 + 120);
  EXPECT_TRUE(r.Session("c1", true).Accept);
  EXPECT_EQ(r.Session("c2", false).Message, "host_auth_invalid");  // no consent: a grant is needed
  // The clock now stands exactly at the number's expiry. Unlike a grant, a number is no longer
  // valid at its limit.
  r.h.clock->Advance(120s);                                       // the number has expired
  EXPECT_EQ(r.Session("c3", true).Message, "host_auth_invalid");
  code("987654321", 1767225600 + 600);
  EXPECT_TRUE(r.Session("c4", true).Accept);
  // An empty number withdraws the current one, which would otherwise have been valid for another
  // 480 s.
  code("", 0);
  EXPECT_EQ(r.Session("c5", true).Message, "host_auth_invalid");
  // With a grant, the expired number does not matter.
  ASSERT_EQ(r.Auth("c6", kRight), "");
  EXPECT_TRUE(r.Session("c6", true).Accept);
  // The three admitted consent sessions c1, c4 and c6 asked the user; the refused ones did not. A
  // grant does not replace the question: c6 had one and still asked.
  EXPECT_EQ(r.h.ui->Asks().size(), 3u);
}

// The lower limit counts characters and the upper one bytes. Eleven euro signs are 33 bytes and
// still too short, while 1024 letters fit and 1025 do not.
TEST(HostPassword, EntryRules) {
  struct Case {
    std::string pw;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"", "Bitte ein neues Host-Kennwort eingeben."},
      {std::string(11, 'a'), "Das Host-Kennwort muss mindestens 12 Zeichen lang sein."},
      {"ääääääääääö", "Das Host-Kennwort muss mindestens 12 Zeichen lang sein."},  // 11 characters, 22 bytes
      {"€€€€€€€€€€€", "Das Host-Kennwort muss mindestens 12 Zeichen lang sein."},  // 11 characters, 33 bytes
      {std::string(11, '\xff'), "Das Host-Kennwort muss mindestens 12 Zeichen lang sein."},  // invalid bytes count one each
      {std::string(12, 'a'), nullptr},
      {"ääääääääääää", nullptr},  // 12 two-byte characters
      {std::string(12, '\xff'), nullptr},
      {std::string(1024, 'a'), nullptr},
      {std::string(1025, 'a'), "Das Host-Kennwort ist zu lang (höchstens 1024 Bytes)."},
      {std::string(342, 'a') + std::string(683, '\xff'), "Das Host-Kennwort ist zu lang (höchstens 1024 Bytes)."},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.pw.size());
    auto st = CheckHostPasswordEntry(tc.pw);
    ASSERT_EQ(st.has_value(), tc.err == nullptr);
    if (tc.err) {
      EXPECT_EQ(st.error().Message(), tc.err);
    }
  }
}

TEST(HostPassword, SaveHashesIntoAPrivateFile) {
  TempDir dir;
  auto path = dir.File("host-password.hash");
  // One of each kind: empty, one character short and one byte too long. Saving answers all three
  // with one text, unlike the entry check.
  for (std::string bad : {std::string(""), std::string("ääääääääääö"), std::string(1025, 'a')}) {
    auto st = SaveHostPassword(path, bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "das Host-Kennwort muss mindestens 12 Zeichen und höchstens 1024 Bytes lang sein");
  }
  // The rules are applied before anything is written, so a refused password leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Twelve characters in 24 bytes, the shortest length that is accepted.
  const std::string pw = "ääääääääääää";
  ASSERT_TRUE(SaveHostPassword(path, pw).has_value());
  auto content = testsupport::FileText(path);
  EXPECT_EQ(content.find('\n'), std::string::npos);
  auto ok = password::Verify(pw, content);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostPassword, ProvisionedHashNeverOverwrites) {
  TempDir dir;
  auto path = dir.File("host-password.hash");
  // The format is checked before the path is looked at, so a bad hash is an error whether or not a
  // file exists.
  auto st = SaveInitialHostPasswordHash(path, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$short");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "ungültiger Hash des Host-Kennworts");
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(SaveInitialHostPasswordHash(path, rightHash()).has_value());
  EXPECT_EQ(testsupport::FileText(path), rightHash());
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  WriteWholeFile(path, "what the user set");
  const std::string other = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$iPOQ5f2O21FsjnBvo1AiFcDuSXciCnKUrXFO+yfgNoM";
  // Success here means only that some file is in place. Its content is not examined, so even text
  // that is no hash is kept.
  ASSERT_TRUE(SaveInitialHostPasswordHash(path, other).has_value());
  EXPECT_EQ(testsupport::FileText(path), "what the user set");

  WriteWholeFile(dir.File("plain"), "x");
  // A path below a regular file makes lstat fail with ENOTDIR. Only ENOENT counts as "no file
  // yet"; any other error is returned and nothing is written.
  auto under = dir.File("plain") + "/host-password.hash";
  st = SaveInitialHostPasswordHash(under, other);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "lstat " + under + ": not a directory");
}

// A host password is wiped everywhere on its way from the message to the
// hash check, right or wrong, and so is a new one set remotely: once the
// reply has gone out no copy is left in the agent's memory (nothing else is
// sent in between that could overwrite one by chance). The server sends the
// passwords as JSON escapes, so that only the agent's decoding makes plain
// copies; the socket's buffers are the WebSocket tests' business.
TEST(HostAuth, PasswordsLeaveNoCopyOnceChecked) {
  // Two different secrets, so that copies of the new password are counted apart from those of the
  // old one.
  const testsupport::SecretProbe secret(7), next(8);
  hostRig r(false);
  std::string hash;
  secret.Use("", "", [&](std::string_view pw) { hash = password::Hash(pw).value(); });
  ASSERT_TRUE(winsvc::savePrivateFile(r.hashPath, hash).has_value());
  r.Start();
  // The baseline: the test's own hashing must leave nothing behind, or the later counts could not
  // be blamed on the agent.
  ASSERT_EQ(secret.CopiesInMemory(), 0u) << "hashing kept a copy\n" << secret.Where();

  // Waits for the reply before any count is taken; for host_auth the agent sends it only after
  // wiping the password.
  auto ask = [&](const std::string& text) {
    Harness::Send(*r.c, text);
    auto rep = protocol::DecodeControl(Harness::Read(*r.c));
    EXPECT_TRUE(rep.has_value());
    return rep ? *rep : Control{};
  };
  auto right = ask(R"({"type":"host_auth","sid":"s1","password":")" + secret.JsonEscaped() + R"("})");
  EXPECT_TRUE(right.Accept) << right.Message;
  EXPECT_EQ(secret.CopiesInMemory(), 0u) << "after a right password\n" << secret.Where();

  // The added "!" makes the password wrong while it still contains the whole secret, so the probe
  // would find a leftover copy.
  auto wrong = ask(R"({"type":"host_auth","sid":"s2","password":")" + secret.JsonEscaped() + R"(!"})");
  EXPECT_EQ(wrong.Message, "host_auth_invalid");
  EXPECT_EQ(secret.CopiesInMemory(), 0u) << "after a wrong password\n" << secret.Where();

  // A long message puts the decoded text on the heap.
  const std::string padding = R"(,"note":")" + std::string(8000, 'n') + R"(")";
  auto longer = ask(R"({"type":"host_auth","sid":"s3")" + padding + R"(,"password":")" + secret.JsonEscaped() + R"("})");
  EXPECT_TRUE(longer.Accept) << longer.Message;
  EXPECT_EQ(secret.CopiesInMemory(), 0u) << "after a long message\n" << secret.Where();

  auto set = ask(R"({"type":"host_password","request_id":"p1","password":")" + next.JsonEscaped() + R"("})");
  EXPECT_TRUE(set.Accept) << set.Message;
  EXPECT_EQ(next.CopiesInMemory(), 0u) << "after a new password was stored\n" << next.Where();
}

}  // namespace
}  // namespace quillowmar::client
