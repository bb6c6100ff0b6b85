#include "agent/internal/files/receiver.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::files {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Names in dir, sorted; links are listed, not followed.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : entries(dir)) {
    if (n.starts_with(".quillowmar-") && n.ends_with(".part")) out.push_back(n);
  }
  return out;
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A receiver whose uploads go to dir (clipboard uploads to its subfolder).
struct Fixture {
  TempDir tmp;
  std::string dir = tmp.File("in");
  Receiver r;
  std::atomic<int> execs{0};
  Fixture() {
    fs::create_directory(dir);
    r.Dir = [this] { return base::Result<std::string>(dir); };
    r.Exec = [this](const Receiver::Work& w) {
      execs++;
      return w();
    };
  }
  // upload runs a whole upload and returns its final path.
  base::Result<std::string> upload(uint32_t id, const std::string& name, const std::string& data,
                                   bool clip = false) {
    if (auto s = r.Start(id, name, static_cast<int64_t>(data.size()), clip); !s) return base::Fail(s.error());
    if (!data.empty()) {
      auto w = r.Write(id, data);
      if (!w) return base::Fail(w.error());
    }
    auto d = r.End(id);
    if (!d) return base::Fail(d.error());
    EXPECT_EQ(d->Clip, clip);
    return d->Path;
  }
};

TEST(SafeName, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // last path element only
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"a/b\\c/d.txt", "d.txt"},
      {"dir/", "datei"},
      {"..", "datei"},
      // replaced characters
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"<x>|\"y\".txt", "_x___y_.txt"},
      {"a\x01" "b\x7f" "c\n.txt", "a_b_c_.txt"},
      {"x\xc2\x85y\xc2\x9fz", "x_y_z"},          // U+0085, U+009F
      {"\xef\xbf\xbd.txt", "_.txt"},              // U+FFFD itself
      {"a\xff" "b", "a_b"},                       // stray byte
      {"x\xe2\x82.txt", "x__.txt"},               // cut-off sequence: one "_" per byte
      {"\xc0\xaf" "y", "__y"},                    // overlong "/"
      {"\xed\xa0\x80z", "___z"},                  // surrogate
      {"\xf4\x90\x80\x80q", "____q"},             // above U+10FFFF
      {"größe ä € 😀.txt", "größe ä € 😀.txt"},  // valid characters stay
      // trims
      {"  x.txt  ", "x.txt"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},             // NBSP, ideographic space
      {"name. . .", "name"},
      {"\tname", "_name"},                        // a tab is a control character, not trimmed
      // reserved names
      {"con.txt", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"nul", "_nul"},
      {"CONOUT$", "_CONOUT$"},
      {"com9.tar.gz", "_com9.tar.gz"},
      {"aux .txt", "_aux .txt"},
      {"con\xc4\xb1n$", "_con\xc4\xb1n$"},        // "ı" upper-cases to "I": CONIN$
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"xcon.txt", "xcon.txt"},
      // nothing left
      {"", "datei"},
      {"...", "datei"},
      {"___", "datei"},
      {" . ", "datei"},
      {"/", "datei"},
      {"???", "datei"},
      {"\x01\x02", "datei"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeName(c.in), c.want) << "input: " << c.in;
  }
}

TEST(SafeName, LongNamesAreCutAtCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // 300 bytes ending in .txt: 196 bytes of the name plus the extension
      {std::string(296, 'a') + ".txt", std::string(196, 'a') + ".txt"},
      // 300 bytes with a 25-byte extension: cut to 200 bytes without it
      {std::string(275, 'a') + "." + std::string(24, 'e'), std::string(200, 'a')},
      // exactly 200 bytes stay
      {std::string(196, 'b') + ".txt", std::string(196, 'b') + ".txt"},
      // the cut would split "ä" (2 bytes): it moves back one byte
      {"x" + repeat("ä", 150) + ".txt", "x" + repeat("ä", 97) + ".txt"},
      // ... and over a 4-byte character
      {"ab" + repeat("😀", 75), "ab" + repeat("😀", 49)},
      // 3-byte characters: one split at the cut goes, one ending there stays
      {"x" + repeat("€", 100), "x" + repeat("€", 66)},
      {"xy" + repeat("€", 100), "xy" + repeat("€", 66)},
      // a long reserved name gets its prefix after the cut (202 bytes)
      {"con." + std::string(296, 'z'), "_con." + std::string(196, 'z')},
  };
  for (const auto& c : cases) {
    const std::string got = SafeName(c.in);
    EXPECT_EQ(got, c.want) << "input of " << c.in.size() << " bytes";
    EXPECT_TRUE(validUTF8(got));
    EXPECT_LE(got.size(), kMaxNameBytes + 1);  // +1: a reserved name's "_"
  }
}

TEST(SafeName, AnyBytesGiveAPlainName) {
  // Every single byte value, and every pair of a lead byte with an odd
  // follower, ends as a valid, separator-free, non-empty name.
  for (int a = 0; a < 256; a++) {
    for (int b : {0x00, 0x2e, 0x2f, 0x5c, 0x80, 0xbf, 0xc0, 0xff}) {
      std::string in{static_cast<char>(a), static_cast<char>(b), 'x'};
      const std::string got = SafeName(in);
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(validUTF8(got)) << a << "," << b;
      EXPECT_EQ(got.find_first_of("/\\<>:\"|?*"), std::string::npos) << a << "," << b;
    }
  }
}

TEST(UniquePath, CountsUpAndSeesDanglingLinks) {
  TempDir tmp;
  EXPECT_EQ(UniquePath(tmp.path(), "a.txt"), tmp.File("a.txt"));
  spit(tmp.File("a.txt"), "1");
  ::symlink("/nonexistent/target", tmp.File("a (2).txt").c_str());
  EXPECT_EQ(UniquePath(tmp.path(), "a.txt"), tmp.File("a (3).txt"));
  spit(tmp.File("notes"), "");
  EXPECT_EQ(UniquePath(tmp.path(), "notes"), tmp.File("notes (2)"));
  spit(tmp.File("x.tar.gz"), "");
  EXPECT_EQ(UniquePath(tmp.path(), "x.tar.gz"), tmp.File("x.tar (2).gz"));
}

TEST(Receiver, SameNameGetsNumbered) {
  Fixture f;
  const std::vector<std::string> want = {"report.pdf", "report (2).pdf", "report (3).pdf"};
  for (uint32_t i = 0; i < want.size(); i++) {
    auto p = f.upload(i + 1, "report.pdf", "data" + std::to_string(i));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, f.dir + "/" + want[i]);
    EXPECT_EQ(testsupport::FileText(*p), "data" + std::to_string(i));
  }
  ASSERT_TRUE(f.upload(7, "notes", "a"));
  auto p = f.upload(8, "../notes", "b");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, f.dir + "/notes (2)");
  EXPECT_TRUE(partFiles(f.dir).empty());
  EXPECT_GT(f.execs, 0);
}

TEST(Receiver, ParallelUploadsOfOneNameNeverMeet) {
  // Two receivers (two sessions) upload the same name into one folder from
  // eight tasks at once: every upload ends under a name of its own.
  Fixture f;
  Receiver other;
  other.Dir = f.r.Dir;
  std::vector<std::string> paths(8);
  std::vector<std::thread> tasks;
  for (uint32_t i = 0; i < paths.size(); i++) {
    tasks.emplace_back([&, i] {
      Receiver& r = i % 2 ? other : f.r;
      const std::string data = std::string(1000 + i, static_cast<char>('a' + i));
      if (!r.Start(i, "same.txt", static_cast<int64_t>(data.size()), false)) return;
      for (size_t off = 0; off < data.size(); off += 100) {
        if (!r.Write(i, std::string_view(data).substr(off, 100))) return;
      }
      if (auto d = r.End(i)) paths[i] = d->Path;
    });
  }
  for (auto& t : tasks) t.join();
  std::set<std::string> distinct;
  for (uint32_t i = 0; i < paths.size(); i++) {
    ASSERT_FALSE(paths[i].empty()) << "upload " << i;
    EXPECT_EQ(testsupport::FileText(paths[i]), std::string(1000 + i, static_cast<char>('a' + i)));
    distinct.insert(paths[i]);
  }
  EXPECT_EQ(distinct.size(), paths.size());
  EXPECT_TRUE(distinct.contains(f.dir + "/same.txt"));
  EXPECT_TRUE(distinct.contains(f.dir + "/same (8).txt"));
  EXPECT_EQ(entries(f.dir).size(), paths.size());
}

TEST(Receiver, TemporaryFileIsHiddenAndPrivate) {
  Fixture f;
  ASSERT_TRUE(f.r.Start(1, "a.txt", 3, false));
  auto parts = partFiles(f.dir);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(entries(f.dir), parts);  // nothing else, nothing under the final name
  struct stat st;
  ASSERT_EQ(::lstat((f.dir + "/" + parts[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(f.r.Write(1, "abc"));
  auto d = f.r.End(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(entries(f.dir), std::vector<std::string>{"a.txt"});
}

TEST(Receiver, EmptyUpload) {
  Fixture f;
  auto p = f.upload(1, "leer.txt", "");
  ASSERT_TRUE(p);
  EXPECT_TRUE(fs::is_regular_file(*p));
  EXPECT_EQ(fs::file_size(*p), 0u);
}

TEST(Receiver, SizeLimit) {
  struct Case {
    int64_t max, size;
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {10485760, 10485761, "Datei zu groß (Limit 10 MB)"},
      {10485760, 10485760, ""},
      {10485760, -1, "Datei zu groß (Limit 10 MB)"},
      {1572864, 2000000, "Datei zu groß (Limit 1 MB)"},  // 1.5 MiB: whole MB only
      {1000, 1001, "Datei zu groß (Limit 0 MB)"},
      {0, int64_t{1} << 50, ""},
      {-5, int64_t{1} << 50, ""},
      {0, -1, "Datei zu groß (Limit 0 MB)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.r.MaxSize = c.max;
    auto s = f.r.Start(1, "big.bin", c.size, false);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.max << " " << c.size;
      f.r.Cancel(1);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
    EXPECT_TRUE(entries(f.dir).empty());
  }
}

TEST(Receiver, AtMostFourAtOnceAndIdsUnique) {
  Fixture f;
  for (uint32_t id = 1; id <= 4; id++) ASSERT_TRUE(f.r.Start(id, "f.txt", 0, false));
  auto again = f.r.Start(2, "g.txt", 0, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Übertragung läuft bereits");
  auto fifth = f.r.Start(5, "f.txt", 0, false);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().Message(), "zu viele gleichzeitige Übertragungen");
  EXPECT_EQ(partFiles(f.dir).size(), 4u);

  ASSERT_TRUE(f.r.End(3));
  EXPECT_TRUE(f.r.Start(5, "f.txt", 0, false));
  EXPECT_EQ(f.r.Running(), 4u);
  // An id is free again once its upload ended.
  f.r.Cancel(1);
  EXPECT_TRUE(f.r.Start(1, "h.txt", 0, false));
  f.r.CancelAll();
  EXPECT_EQ(f.r.Running(), 0u);
  EXPECT_EQ(entries(f.dir), std::vector<std::string>{"f.txt"});
}

TEST(Receiver, UnknownAndOverrunIds) {
  Fixture f;
  auto w = f.r.Write(9, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "unbekannte Übertragung");
  auto e = f.r.End(9);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "unbekannte Übertragung");
  f.r.Cancel(9);  // ignored

  ASSERT_TRUE(f.r.Start(1, "a.txt", 5, false));
  auto n = f.r.Write(1, "abc");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  auto over = f.r.Write(1, "abc");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "mehr Daten als angekündigt");
  EXPECT_TRUE(entries(f.dir).empty());
  auto late = f.r.End(1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "unbekannte Übertragung");
  EXPECT_FALSE(f.r.Write(1, "ab"));

  ASSERT_TRUE(f.r.Start(2, "b.txt", 5, false));
  ASSERT_TRUE(f.r.Write(2, "abcd"));
  auto short_ = f.r.End(2);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Message(), "Übertragung unvollständig");
  EXPECT_TRUE(entries(f.dir).empty());
}

TEST(Receiver, CancelLeavesNothing) {
  Fixture f;
  for (uint32_t id = 1; id <= 3; id++) {
    ASSERT_TRUE(f.r.Start(id, "c.txt", 10, id == 3));
    ASSERT_TRUE(f.r.Write(id, "12345"));
  }
  f.r.Cancel(1);
  EXPECT_EQ(partFiles(f.dir).size(), 1u);
  f.r.CancelAll();
  EXPECT_TRUE(partFiles(f.dir).empty());
  EXPECT_TRUE(partFiles(f.dir + "/Zwischenablage").empty());
  EXPECT_EQ(f.r.Running(), 0u);
  {
    Receiver r2;
    r2.Dir = f.r.Dir;
    ASSERT_TRUE(r2.Start(1, "d.txt", 1, false));
  }  // the destructor cancels
  EXPECT_TRUE(partFiles(f.dir).empty());
}

TEST(Receiver, ClipboardFolders) {
  Fixture f;
  auto p = f.upload(1, "bild.png", "png", true);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, f.dir + "/Zwischenablage/bild.png");
  struct stat st;
  ASSERT_EQ(::stat((f.dir + "/Zwischenablage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string clip = f.tmp.File("clip");
  fs::create_directory(clip);
  f.r.ClipDir = [clip] { return base::Result<std::string>(clip); };
  p = f.upload(2, "bild.png", "png", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, clip + "/bild.png");
  p = f.upload(3, "normal.txt", "n", false);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, f.dir + "/normal.txt");
}

TEST(Receiver, FolderAndExecFailuresLeaveNothing) {
  Fixture f;
  f.r.Dir = [] { return base::Result<std::string>(base::Fail(base::Error("kein Ordner"))); };
  auto s = f.r.Start(1, "a", 0, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "kein Ordner");

  f.r.Dir = [&] { return base::Result<std::string>(f.dir + "/missing"); };
  s = f.r.Start(1, "a", 0, false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrorKind::kNotExist));

  f.r.Dir = [&] { return base::Result<std::string>(f.dir); };
  f.r.Exec = [](const Receiver::Work&) { return base::Status(base::Fail(base::Error("nicht als Benutzer"))); };
  s = f.r.Start(1, "a", 0, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nicht als Benutzer");
  EXPECT_EQ(f.r.Running(), 0u);
  EXPECT_TRUE(entries(f.dir).empty());

  // Exec refusing the rename: the upload ends without a file.
  int calls = 0;
  f.r.Exec = [&](const Receiver::Work& w) {
    if (++calls == 2) return base::Status(base::Fail(base::Error("verweigert")));
    return w();
  };
  ASSERT_TRUE(f.r.Start(1, "a", 0, false));
  auto e = f.r.End(1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "verweigert");
  EXPECT_TRUE(entries(f.dir).empty());
}

TEST(Receiver, LinkTricksWriteNothingOutside) {
  Fixture f;
  const std::string outside = f.tmp.File("outside");
  fs::create_directory(outside);
  spit(outside + "/victim", "keep");

  // A link at the final name is a taken name, never written through.
  ::symlink((outside + "/victim").c_str(), (f.dir + "/report.pdf").c_str());
  ::symlink((outside + "/absent").c_str(), (f.dir + "/report (2).pdf").c_str());
  auto p = f.upload(1, "report.pdf", "new");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, f.dir + "/report (3).pdf");
  EXPECT_EQ(testsupport::FileText(*p), "new");
  EXPECT_TRUE(fs::is_symlink(f.dir + "/report.pdf"));

  // The temporary file swapped for a link while the upload runs: the data
  // stays in our file, and the link is not moved to a final name.
  ASSERT_TRUE(f.r.Start(2, "swap.txt", 6, false));
  auto parts = partFiles(f.dir);
  ASSERT_EQ(parts.size(), 1u);
  const std::string part = f.dir + "/" + parts[0];
  ASSERT_EQ(::unlink(part.c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), part.c_str()), 0);
  ASSERT_TRUE(f.r.Write(2, "secret"));
  auto e = f.r.End(2);
  ASSERT_FALSE(e);
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir + "/swap.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));

  // The target folder replaced by a link while the upload runs: the file
  // lands in the folder the upload started in.
  const std::string moved = f.tmp.File("moved");
  ASSERT_TRUE(f.r.Start(3, "late.txt", 4, false));
  fs::rename(f.dir, moved);
  fs::create_directory_symlink(outside, f.dir);
  ASSERT_TRUE(f.r.Write(3, "late"));
  ASSERT_TRUE(f.r.End(3));
  EXPECT_EQ(testsupport::FileText(moved + "/late.txt"), "late");

  // Our own clipboard subfolder must not be a link.
  fs::remove(f.dir);
  fs::rename(moved, f.dir);
  fs::create_directory_symlink(outside, f.dir + "/Zwischenablage");
  EXPECT_FALSE(f.r.Start(4, "clip.txt", 1, true));
  EXPECT_EQ(f.r.Running(), 0u);

  EXPECT_EQ(entries(outside), std::vector<std::string>{"victim"});
  EXPECT_EQ(testsupport::FileText(outside + "/victim"), "keep");
  EXPECT_TRUE(partFiles(f.dir).empty());
}

TEST(Receiver, TargetFolderNamedByALink) {
  // A folder the desktop names through a link is used as that folder.
  Fixture f;
  const std::string real = f.tmp.File("real");
  fs::create_directory(real);
  const std::string link = f.tmp.File("link");
  fs::create_directory_symlink(real, link);
  f.r.Dir = [link] { return base::Result<std::string>(link); };
  auto p = f.upload(1, "a.txt", "x");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, link + "/a.txt");
  EXPECT_EQ(entries(real), std::vector<std::string>{"a.txt"});
}

TEST(OpenForRead, RefusesWhatIsNoPlainFile) {
  TempDir tmp;
  const std::string fifo = tmp.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"", "ungültiger Pfad"},
      {"relative/file", "ungültiger Pfad"},
      {"/a/../b", "ungültiger Pfad"},
      {"/a/./b", "ungültiger Pfad"},
      {"//etc/hosts", "ungültiger Pfad"},
      {"/etc//hosts", "ungültiger Pfad"},
      {"/etc/", "ungültiger Pfad"},
      {"/etc/..", "ungültiger Pfad"},
      {"/", "keine reguläre Datei"},
      {tmp.path(), "keine reguläre Datei"},
      {"/dev/null", "keine reguläre Datei"},
      {fifo, "keine reguläre Datei"},  // and no wait for a writer
  };
  for (const auto& c : cases) {
    auto r = OpenForRead(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want) << c.path;
  }
  auto missing = OpenForRead(tmp.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotExist));
}

TEST(OpenForRead, ReadsInChunks) {
  TempDir tmp;
  spit(tmp.File("f"), "0123456789");
  auto f = OpenForRead(tmp.File("f"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Size, 10);
  std::string buf(4, '\0');
  struct Want {
    std::string data;
    bool eof;
  };
  for (const Want& w : {Want{"0123", false}, Want{"4567", false}, Want{"89", true}, Want{"", true}}) {
    ChunkRead c = ReadChunk(f->File.Get(), buf);
    EXPECT_EQ(std::string(buf.data(), c.N), w.data);
    if (w.eof) {
      ASSERT_FALSE(c.Status);
      EXPECT_TRUE(base::Is(c.Status.error(), base::ErrorKind::kEOF));
    } else {
      EXPECT_TRUE(c.Status);
    }
  }
}

// ageBy sets the path's (or a link's own) modification time that far back.
void ageBy(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const timespec ts{std::chrono::system_clock::to_time_t(t), 0};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Leftovers of cut uploads go: only regular files of the pattern, of this
// user, unchanged for the leftover age and not running; links, folders,
// other names, fresh files and what lies behind links stay.
TEST(Receiver, RemoveLeftoversTakesOnlyOldTemporaryFilesOfOurs) {
  Fixture f;
  const auto old = kLeftoverAge + std::chrono::seconds(60);
  const std::string clip = f.dir + "/Zwischenablage";
  const std::string outside = f.tmp.File("outside");
  fs::create_directory(clip);
  fs::create_directory(outside);
  struct Case {
    std::string path;
    bool gone;
  };
  std::vector<Case> cases = {
      {f.dir + "/.quillowmar-abc123.part", true},
      {clip + "/.quillowmar-def456.part", true},
      {f.dir + "/.quillowmar-frisch.part", false},  // aged by less below
      {f.dir + "/.quillowmar-.part", false},        // no random part
      {f.dir + "/quillowmar-abc.part", false},
      {f.dir + "/.quillowmar-abc.part.txt", false},
      {outside + "/.quillowmar-hinter.part", false},  // behind the link below
  };
  for (const auto& c : cases) spit(c.path, "x");
  for (const auto& c : cases) ageBy(c.path, old);
  ageBy(f.dir + "/.quillowmar-frisch.part", kLeftoverAge - std::chrono::seconds(60));
  // A link by the pattern to a file elsewhere, a folder by the pattern.
  ASSERT_EQ(::symlink((outside + "/.quillowmar-hinter.part").c_str(), (f.dir + "/.quillowmar-link.part").c_str()), 0);
  ageBy(f.dir + "/.quillowmar-link.part", old);
  fs::create_directory(f.dir + "/.quillowmar-ordner.part");
  ageBy(f.dir + "/.quillowmar-ordner.part", old);
  // Someone else's file (the tests may run as root).
  const bool root = ::geteuid() == 0;
  if (root) {
    spit(f.dir + "/.quillowmar-fremd.part", "x");
    ASSERT_EQ(::chown((f.dir + "/.quillowmar-fremd.part").c_str(), 65534, 65534), 0);
    ageBy(f.dir + "/.quillowmar-fremd.part", old);
  }
  // A running upload whose file has not changed for long.
  const auto before = partFiles(f.dir);
  ASSERT_TRUE(f.r.Start(9, "läuft.bin", 10, false));
  auto running = partFiles(f.dir);
  std::erase_if(running, [&](const std::string& n) { return std::find(before.begin(), before.end(), n) != before.end(); });
  ASSERT_EQ(running.size(), 1u);
  ageBy(f.dir + "/" + running[0], old);

  auto removed = f.r.RemoveLeftovers();
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.gone) << c.path;
  for (const char* kept : {"/.quillowmar-link.part", "/.quillowmar-ordner.part"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.dir + kept))) << kept;
  }
  if (root) {
    EXPECT_TRUE(fs::exists(f.dir + "/.quillowmar-fremd.part"));
  }
  EXPECT_TRUE(fs::exists(f.dir + "/" + running[0]));
  // The running upload still completes.
  ASSERT_TRUE(f.r.Write(9, "0123456789"));
  auto done = f.r.End(9);
  ASSERT_TRUE(done);
  EXPECT_EQ(testsupport::FileText(done->Path), "0123456789");
}

// The clipboard subfolder is swept only as itself, never through a link;
// a folder of its own (ClipDir) is swept; missing folders are nothing to do.
TEST(Receiver, RemoveLeftoversInClipboardFolders) {
  Fixture f;
  const auto old = kLeftoverAge + std::chrono::seconds(60);
  const std::string outside = f.tmp.File("outside");
  fs::create_directory(outside);
  spit(outside + "/.quillowmar-weg.part", "x");
  ageBy(outside + "/.quillowmar-weg.part", old);
  ASSERT_EQ(::symlink(outside.c_str(), (f.dir + "/Zwischenablage").c_str()), 0);
  auto removed = f.r.RemoveLeftovers();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(fs::exists(outside + "/.quillowmar-weg.part"));

  f.r.ClipDir = [&] { return base::Result<std::string>(outside); };
  removed = f.r.RemoveLeftovers();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(outside + "/.quillowmar-weg.part"));

  f.r.ClipDir = [&] { return base::Result<std::string>(f.tmp.File("noch-nicht-da")); };
  removed = f.r.RemoveLeftovers();
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 0u);
  EXPECT_GT(f.execs.load(), 0);  // as the user
}

}  // namespace
}  // namespace quillowmar::files
