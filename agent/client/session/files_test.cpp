// File transfer of a session, through the viewer's socket: uploads and
// their acknowledgements, clipboard pastes, listings, downloads paced by
// acknowledgements (and their time-out on the manual clock), the drag-out
// request, and the session's end cancelling uploads.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <fstream>

#include "agent/client/session/session_testing.hpp"
#include "internal/protocol/frames.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::client {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// partFiles lists the receiver's temporary files left in dir.
std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.rfind(".quillowmar-", 0) == 0) out.push_back(name);
  }
  return out;
}

// fileRig is a session whose uploads land in a scratch folder ("in", and
// "clip" for clipboard pastes); captures fail, so the screen loop stays
// quiet, and its notices are passed over.
struct fileRig {
  explicit fileRig(int64_t maxFile = 0)
      : r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, maxFile) {
    r.desk->Fail(DesktopOp::kCapture, base::Error("aus"));
    fs::create_directories(in());
    fs::create_directories(clip());
    r.desk->SetIncomingDir(in());
    r.desk->SetClipboardDir(clip());
  }
  std::string in() const { return tmp.File("in"); }
  std::string clip() const { return tmp.File("clip"); }

  void Send(const Msg& m) { r.Send(protocol::EncodeMsg(m)); }
  void Put(uint32_t id, const std::string& name, int64_t size, bool clip = false, uint32_t seq = 0) {
    Msg m;
    m.T = "fput";
    m.ID = id;
    m.Name = name;
    m.Size = size;
    m.Clip = clip;
    m.Seq = seq;
    Send(m);
  }
  void Chunk(uint32_t id, std::string_view data) {
    ASSERT_TRUE(r.viewer->Write(base::Background(), ws::MessageType::kBinary, protocol::EncodeChunk(id, data)));
  }
  void Simple(const std::string& t, uint32_t id, int64_t size = 0, const std::string& path = "") {
    Msg m;
    m.T = t;
    m.ID = id;
    m.Size = size;
    m.Path = path;
    Send(m);
  }
  // Sync waits until everything sent before has been handled; nothing of
  // the file transfer may arrive meanwhile.
  void Sync() {
    r.desk->Fail(DesktopOp::kSecureAttention, base::ErrNotSupported(), 1);
    r.Send(R"({"t":"cad"})");
    EXPECT_EQ(Next(), R"({"t":"info","text":"Strg+Alt+Entf ist nur im Host-Modus verfügbar."})");
  }
  // Next is the next message of the file transfer, raw.
  std::string Next() {
    for (;;) {
      auto m = r.Read();
      if (m.rfind("error: ", 0) == 0) return m;
      if (!m.empty() && m[0] == '{') {
        if (m.find("Bildschirmaufnahme") != std::string::npos || m.rfind(R"({"t":"stream")", 0) == 0) continue;
        return m;
      }
      if (!m.empty() && static_cast<uint8_t>(m[0]) == protocol::kFrameChunk) return m;
    }
  }
  Msg NextMsg() {
    auto raw = Next();
    auto m = protocol::DecodeMsg(raw);
    EXPECT_TRUE(m.has_value()) << raw.substr(0, 80);
    return m ? *m : Msg{};
  }
  // Upload sends a whole file in one chunk and returns the answer to "fend".
  Msg Upload(uint32_t id, const std::string& name, const std::string& content, bool clip = false,
             uint32_t seq = 0) {
    Put(id, name, static_cast<int64_t>(content.size()), clip, seq);
    if (!content.empty()) Chunk(id, content);
    Simple("fend", id);
    return NextMsg();
  }

  testsupport::TempDir tmp;
  Rig r;
};

TEST(Files, UploadsAreStoredUnderSafeUniqueNamesWithinTheLimit) {
  fileRig f(10485760);
  struct step {
    std::string name;
    int64_t size;
    std::string want;  // the stored file's name, or the "ferr" text
    bool ok;
  };
  const std::vector<step> steps = {
      {"report.pdf", 3, "report.pdf", true},
      {"report.pdf", 3, "report (2).pdf", true},
      {"../../report.pdf", 3, "report (3).pdf", true},
      {"a\x01" "b.txt", 3, "a_b.txt", true},
      {"notes", 3, "notes", true},
      {"notes", 3, "notes (2)", true},
      {"gross.bin", 10485761, "Datei zu groß (Limit 10 MB)", false},
      {"negativ.bin", -1, "Datei zu groß (Limit 10 MB)", false},
  };
  uint32_t id = 10;
  for (const auto& s : steps) {
    ++id;
    if (!s.ok) {
      f.Put(id, s.name, s.size);
      auto m = f.NextMsg();
      EXPECT_EQ(m.T, "ferr") << s.name;
      EXPECT_EQ(m.ID, id);
      EXPECT_EQ(m.Text, s.want);
      continue;
    }
    auto m = f.Upload(id, s.name, "abc");
    EXPECT_EQ(m.T, "fdone") << s.name << ": " << m.Text;
    EXPECT_EQ(m.ID, id);
    EXPECT_EQ(m.Path, f.in() + "/" + s.want);
    EXPECT_FALSE(m.Clip);
    EXPECT_EQ(testsupport::FileText(m.Path), "abc");
  }
  EXPECT_TRUE(partFiles(f.in()).empty());
}

TEST(Files, AFifthSimultaneousUploadIsRefusedUntilOneEnds) {
  fileRig f;
  for (uint32_t id = 1; id <= 4; ++id) f.Put(id, "f" + std::to_string(id), 1);
  f.Put(5, "f5", 1);
  auto m = f.NextMsg();
  EXPECT_EQ(m.T, "ferr");
  EXPECT_EQ(m.ID, 5u);
  EXPECT_EQ(m.Text, "zu viele gleichzeitige Übertragungen");
  f.Put(4, "again", 1);
  EXPECT_EQ(f.NextMsg().Text, "Übertragung läuft bereits");
  f.Chunk(1, "x");
  f.Simple("fend", 1);
  EXPECT_EQ(f.NextMsg().T, "fdone");
  m = f.Upload(5, "f5", "y");
  EXPECT_EQ(m.T, "fdone");
  EXPECT_EQ(m.Path, f.in() + "/f5");
  // Cancelled uploads leave nothing behind and free their places.
  for (uint32_t id = 2; id <= 4; ++id) f.Simple("fcancel", id);
  f.Sync();
  EXPECT_TRUE(partFiles(f.in()).empty());
}

TEST(Files, BadChunksAndUnknownTransfersGetErrors) {
  fileRig f;
  f.Put(7, "klein.txt", 10);
  f.Chunk(7, "12345");
  f.Chunk(7, "123456");  // 11 bytes of 10
  auto m = f.NextMsg();
  EXPECT_EQ(m.T, "ferr");
  EXPECT_EQ(m.ID, 7u);
  EXPECT_EQ(m.Text, "mehr Daten als angekündigt");
  f.Simple("fend", 7);
  m = f.NextMsg();
  EXPECT_EQ(m.ID, 7u);
  EXPECT_EQ(m.Text, "unbekannte Übertragung");
  f.Chunk(99, "x");
  m = f.NextMsg();
  EXPECT_EQ(m.ID, 99u);
  EXPECT_EQ(m.Text, "unbekannte Übertragung");
  f.Put(8, "halb.txt", 4);
  f.Chunk(8, "12");
  f.Simple("fend", 8);
  EXPECT_EQ(f.NextMsg().Text, "Übertragung unvollständig");
  // Malformed frames are ignored.
  ASSERT_TRUE(f.r.viewer->Write(base::Background(), ws::MessageType::kBinary, std::string("\x03\x00\x00", 3)));
  f.Sync();
  EXPECT_TRUE(partFiles(f.in()).empty());
  EXPECT_TRUE(fs::is_empty(f.in()));
}

TEST(Files, UploadsAreAcknowledgedEvery256KiB) {
  struct tc {
    size_t size;
    std::vector<int64_t> acks;
  };
  const std::vector<tc> cases = {
      {1048576, {262144, 524288, 786432, 1048576}},
      {102400, {}},
      {300000, {262144}},
  };
  for (const auto& c : cases) {
    fileRig f;
    const auto content = pattern(c.size);
    f.Put(1, "daten.bin", static_cast<int64_t>(c.size));
    for (size_t at = 0; at < c.size; at += 65536) f.Chunk(1, std::string_view(content).substr(at, 65536));
    f.Simple("fend", 1);
    std::vector<int64_t> acks;
    Msg m;
    for (m = f.NextMsg(); m.T == "fack"; m = f.NextMsg()) {
      EXPECT_EQ(m.ID, 1u);
      acks.push_back(m.Size);
    }
    EXPECT_EQ(acks, c.acks) << c.size;
    EXPECT_EQ(m.T, "fdone") << m.Text;
    EXPECT_TRUE(testsupport::FileText(m.Path) == content);
  }
}

TEST(Files, PastedFilesGoOnTheClipboardByBatch) {
  fileRig f;
  auto a = f.Upload(1, "a.txt", "A", true, 5);
  EXPECT_EQ(a.T, "fdone");
  EXPECT_TRUE(a.Clip);
  EXPECT_EQ(a.Path, f.clip() + "/a.txt");
  EXPECT_EQ(f.r.desk->ClipboardPaths(), std::vector<std::string>{a.Path});
  auto b = f.Upload(2, "b.txt", "B", true, 5);
  EXPECT_EQ(f.r.desk->ClipboardPaths(), (std::vector<std::string>{a.Path, b.Path}));
  auto c = f.Upload(3, "c.txt", "C", true, 6);
  EXPECT_EQ(f.r.desk->ClipboardPaths(), std::vector<std::string>{c.Path});
  // The session's own change of the clipboard is not offered back.
  EXPECT_EQ(sessionProbe::ignoreClip(*f.r.s), f.r.desk->ClipboardSequence());
  // A plain upload leaves the clipboard alone.
  auto d = f.Upload(4, "d.txt", "D");
  EXPECT_EQ(d.Path, f.in() + "/d.txt");
  EXPECT_EQ(f.r.desk->ClipboardPaths(), std::vector<std::string>{c.Path});
  // A clipboard that refuses the files: the file stays, the viewer learns why.
  f.r.desk->Fail(DesktopOp::kSetClipboardFiles, base::Error("belegt"), 1);
  auto e = f.Upload(5, "e.txt", "E", true, 7);
  EXPECT_EQ(e.T, "ferr");
  EXPECT_EQ(e.Text, "Datei gespeichert, aber Zwischenablage konnte nicht gesetzt werden: belegt");
  EXPECT_EQ(testsupport::FileText(f.clip() + "/e.txt"), "E");
}

TEST(Files, ListingsCheckPathsSortAndStopAt5000) {
  fileRig f;
  const std::string big = f.tmp.File("big");
  fs::create_directories(big + "/d2");
  fs::create_directories(big + "/d1");
  ASSERT_EQ(::symlink(big.c_str(), (big + "/e-link").c_str()), 0);
  for (int i = 0; i < 6000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    writeFile(big + "/" + name, "xy");
  }
  protocol::Entry root;
  root.Name = "/Users/tester";
  root.Dir = true;
  f.r.desk->SetRoots({root});

  struct tc {
    std::string path;
    std::string err;  // "" for a listing
  };
  const std::vector<tc> cases = {
      {"", ""},
      {"/Users/../etc", "ungültiger Pfad"},
      {"relativ/pfad", "ungültiger Pfad"},
      {"/tmp/", "ungültiger Pfad"},
      {"//tmp", "ungültiger Pfad"},
      {std::string("/tmp\0/x", 7), "ungültiger Pfad"},
      {big, ""},
  };
  for (const auto& c : cases) {
    f.Simple("ls", 0, 0, c.path);
    auto m = f.NextMsg();
    EXPECT_EQ(m.Path, c.path);
    if (!c.err.empty()) {
      EXPECT_EQ(m.T, "ferr") << c.path;
      EXPECT_EQ(m.Text, c.err);
      continue;
    }
    ASSERT_EQ(m.T, "lsr") << c.path << ": " << m.Text;
    if (c.path.empty()) {
      EXPECT_EQ(m.Entries, std::vector<protocol::Entry>{root});
      continue;
    }
    ASSERT_EQ(m.Entries.size(), 5000u);
    EXPECT_EQ(m.Entries[0].Name, "d1");
    EXPECT_TRUE(m.Entries[0].Dir);
    EXPECT_EQ(m.Entries[1].Name, "d2");
    EXPECT_EQ(m.Entries[2].Name, "e-link");  // a link is no folder
    EXPECT_FALSE(m.Entries[2].Dir);
    EXPECT_EQ(m.Entries[3].Name, "f0000");
    EXPECT_EQ(m.Entries[3].Size, 2);
    EXPECT_GT(m.Entries[3].MTime, 0);
    EXPECT_EQ(m.Entries.back().Name, "f4996");
  }
  f.Simple("ls", 0, 0, f.tmp.File("fehlt"));
  auto m = f.NextMsg();
  EXPECT_EQ(m.T, "ferr");
  EXPECT_NE(m.Text.find("no such file"), std::string::npos) << m.Text;
}

TEST(Files, DownloadsOfFoldersEmptyAndSmallFiles) {
  fileRig f;
  writeFile(f.tmp.File("leer.txt"), "");
  const auto small = pattern(100000);
  writeFile(f.tmp.File("klein.bin"), small);

  f.Simple("fget", 1, 0, f.tmp.path());
  auto m = f.NextMsg();
  EXPECT_EQ(m.T, "ferr");
  EXPECT_EQ(m.ID, 1u);
  EXPECT_EQ(m.Text, "keine reguläre Datei");

  f.Simple("fget", 2, 0, f.tmp.path() + "/../x");
  EXPECT_EQ(f.NextMsg().Text, "ungültiger Pfad");

  f.Simple("fget", 3, 0, f.tmp.File("leer.txt"));
  EXPECT_EQ(f.Next(), R"({"t":"fput","id":3,"name":"leer.txt"})");
  EXPECT_EQ(f.Next(), R"({"t":"fend","id":3})");

  f.Simple("fget", 4, 0, f.tmp.File("klein.bin"));
  m = f.NextMsg();
  EXPECT_EQ(m.T, "fput");
  EXPECT_EQ(m.Name, "klein.bin");
  EXPECT_EQ(m.Size, 100000);
  std::string got;
  for (size_t want : {49152u, 49152u, 1696u}) {
    const auto raw = f.Next();
    auto chunk = protocol::DecodeChunk(raw);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->ID, 4u);
    EXPECT_EQ(chunk->Data.size(), want);
    got += chunk->Data;
  }
  EXPECT_TRUE(got == small);
  m = f.NextMsg();
  EXPECT_EQ(m.T, "fend");
  EXPECT_EQ(m.Size, 100000);
}

TEST(Files, DownloadFollowsAcknowledgements) {
  fileRig f;
  const auto content = pattern(3 * 1048576 + 5);
  writeFile(f.tmp.File("gross.bin"), content);
  f.Simple("fget", 9, 0, f.tmp.File("gross.bin"));
  EXPECT_EQ(f.NextMsg().T, "fput");
  std::string got;
  for (;;) {
    auto raw = f.Next();
    if (raw.empty() || raw[0] != protocol::kFrameChunk) {
      auto m = protocol::DecodeMsg(raw);
      ASSERT_TRUE(m.has_value()) << raw.substr(0, 80);
      EXPECT_EQ(m->T, "fend");
      EXPECT_EQ(m->Size, static_cast<int64_t>(content.size()));
      break;
    }
    auto chunk = protocol::DecodeChunk(raw);
    ASSERT_TRUE(chunk.has_value());
    got += chunk->Data;
    f.Simple("fack", 9, static_cast<int64_t>(got.size()));
  }
  EXPECT_TRUE(got == content);
}

TEST(Files, DownloadToASilentViewerTimesOutAndCancelStopsIt) {
  fileRig f;
  writeFile(f.tmp.File("zehn.bin"), pattern(10 * 1048576));
  for (uint32_t id : {1u, 2u}) {
    f.Simple("fget", id, 0, f.tmp.File("zehn.bin"));
    EXPECT_EQ(f.NextMsg().T, "fput");
    for (int i = 0; i < 22; ++i) {
      const auto raw = f.Next();
      auto chunk = protocol::DecodeChunk(raw);
      ASSERT_TRUE(chunk.has_value()) << i;
      EXPECT_EQ(chunk->ID, id);
    }
    if (id == 2) {
      // "fcancel" ends it without a word.
      f.Simple("fcancel", 2);
      f.Sync();
      break;
    }
    // The screen loop, the clipboard loop and the download's wait.
    ASSERT_TRUE(f.r.manual()->WaitPending(3));
    f.r.manual()->Advance(59s);
    f.Sync();  // nothing yet
    ASSERT_TRUE(f.r.manual()->WaitPending(3));
    f.r.manual()->Advance(1s);
    auto m = f.NextMsg();
    EXPECT_EQ(m.T, "ferr");
    EXPECT_EQ(m.ID, id);
    EXPECT_EQ(m.Text, "Zeitüberschreitung");
  }
  // Nothing more of either download.
  ASSERT_TRUE(f.r.manual()->WaitPending(2));
  f.r.manual()->Advance(61s);
  f.Sync();
}

size_t entriesOf(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// A viewer asking for far more downloads than a session runs at once: a
// few run (holding a thread and a file each), a few more wait their turn,
// the rest are refused at once; a cancelled waiting one never starts, and a
// running one that ends makes room for the next waiting one.
TEST(Files, DownloadsBeyondTheBoundWaitOrAreRefused) {
  fileRig f;
  writeFile(f.tmp.File("zwei.bin"), pattern(2 * 1048576));  // more than the window: each stays running
  f.Sync();  // whatever the session starts lazily runs by now
  const size_t threads = entriesOf("/proc/self/task"), fds = entriesOf("/proc/self/fd");
  constexpr size_t kSlack = 3;  // helpers of the process that may start meanwhile (timer, I/O)
  constexpr uint32_t kAsked = 200;
  for (uint32_t id = 1; id <= kAsked; ++id) f.Simple("fget", id, 0, f.tmp.File("zwei.bin"));
  const size_t refusedWanted = kAsked - kRunningDownloads - kWaitingDownloads;
  std::set<uint32_t> started, refused;
  while (refused.size() < refusedWanted || started.size() < static_cast<size_t>(kRunningDownloads)) {
    auto raw = f.Next();
    ASSERT_NE(raw.rfind("error: ", 0), 0u) << raw;
    if (raw[0] != '{') continue;  // a chunk
    auto m = protocol::DecodeMsg(raw);
    ASSERT_TRUE(m.has_value());
    if (m->T == "fput") {
      started.insert(m->ID);
    } else {
      ASSERT_EQ(m->T, "ferr") << raw;
      EXPECT_EQ(m->Text, kTooManyDownloads);
      refused.insert(m->ID);
    }
  }
  EXPECT_EQ(started, (std::set<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(*refused.begin(), static_cast<uint32_t>(kRunningDownloads + kWaitingDownloads + 1));
  EXPECT_LE(entriesOf("/proc/self/task"), threads + kRunningDownloads + kSlack);
  EXPECT_LE(entriesOf("/proc/self/fd"), fds + kRunningDownloads + kSlack);

  // The first waiting one is cancelled, then a running one: the second
  // waiting one takes its place.
  f.Simple("fcancel", 5);
  f.Simple("fcancel", 1);
  for (;;) {
    auto raw = f.Next();
    ASSERT_NE(raw.rfind("error: ", 0), 0u) << raw;
    if (raw[0] != '{') continue;
    auto m = protocol::DecodeMsg(raw);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->T, "fput") << raw;
    EXPECT_EQ(m->ID, 6u);
    break;
  }
}

// Listings have a bound of their own: a listing that cannot start is
// answered with an error for its path.
TEST(Files, ListingsBeyondTheBoundAreRefused) {
  fileRig f;
  // The session's sweep for leftovers at its start has (nearly always) gone
  // by; if the gate holds it too, it is let go with the listings.
  ASSERT_TRUE(eventually([&] { return f.r.desk->RunAsUserCalls() >= 1; }));
  // The desktop's RunAsUser holds the listings until released.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int held = 0;
  f.r.desk->SetGate(DesktopOp::kRunAsUser, [&] {
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  const int asked = kRunningListings + static_cast<int>(kWaitingListings) + 3;
  for (int i = 0; i < asked; ++i) f.Simple("ls", 0, 0, f.tmp.path());
  for (int i = 0; i < 3; ++i) {
    auto m = f.NextMsg();
    EXPECT_EQ(m.T, "ferr");
    EXPECT_EQ(m.Path, f.tmp.path());
    EXPECT_EQ(m.Text, kTooManyListings);
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held >= kRunningListings; });
    release = true;
    cv.notify_all();
  }
  for (int i = 0; i < asked - 3; ++i) EXPECT_EQ(f.NextMsg().T, "lsr") << i;
}

TEST(Files, DragRequestWithoutAnExporter) {
  fileRig f;
  f.Simple("drag-request", 0);
  EXPECT_EQ(f.Next(), R"({"t":"info","text":"Ungültige Anfrage zum Herausziehen"})");
  f.Simple("drag-request", 7);
  EXPECT_EQ(f.Next(), R"({"t":"drag-offer","id":7})");
  f.r.Send(R"({"t":"mb","b":0,"d":true})");
  f.Simple("drag-request", 8);
  auto m = f.NextMsg();
  EXPECT_EQ(m.T, "drag-offer");
  EXPECT_EQ(m.ID, 8u);
  EXPECT_TRUE(m.Files.empty());
  EXPECT_EQ(m.Text, "Dateien herausziehen: not supported on this platform");
  EXPECT_EQ(f.r.desk->Log(), (std::vector<std::string>{"button 0 down=1", "button 0 down=0"}));
}

// A session's start removes what uploads cut short by an earlier end left
// in its target folders; a fresh one (perhaps another session's) stays.
TEST(Files, TheSessionsStartRemovesLeftoversOfCutUploads) {
  testsupport::TempDir dir;
  const std::string old = dir.File(".quillowmar-abgebrochen.part");
  const std::string fresh = dir.File(".quillowmar-laeuft.part");
  std::ofstream(old) << "x";
  std::ofstream(fresh) << "x";
  fs::last_write_time(old, fs::file_time_type::clock::now() - files::kLeftoverAge - std::chrono::minutes(1));
  Rig r("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, 0, [&](sessionEnv& e) {
    auto& desk = dynamic_cast<FakeDesktop&>(*e.desktop);
    desk.SetIncomingDir(dir.path());
    desk.SetClipboardDir(dir.File("clip"));
  });
  EXPECT_TRUE(eventually([&] { return !fs::exists(old); }));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST(Files, TheSessionsEndCancelsUploads) {
  fileRig f;
  f.Put(1, "a.bin", 100);
  f.Put(2, "b.bin", 100, true, 1);
  f.Chunk(1, "halb");
  f.Sync();
  EXPECT_EQ(partFiles(f.in()).size(), 1u);
  EXPECT_EQ(partFiles(f.clip()).size(), 1u);
  f.r.viewer->CloseNow();
  f.r.runner.join();
  EXPECT_TRUE(partFiles(f.in()).empty());
  EXPECT_TRUE(partFiles(f.clip()).empty());
  EXPECT_TRUE(fs::is_empty(f.in()));
}

}  // namespace
}  // namespace quillowmar::client
