/*
 * Checks the logger at two levels: Line and PeerText as plain functions on text, and whole loggers
 * writing to real files. The file tests work in a ScratchDir, open the log with openAppend and,
 * where rotation is wanted, usually pass the same function as Reopen. The logger owns the
 * descriptor from then on, so the tests do not close it. Results are read back from the log and
 * from its ".1" file. The rotation tests cover the normal case and three ways it can fail: a link
 * at the name, a folder at the rotated name and a refused reopen.
 */
#include "internal/base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillowmar::base {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed prefix of 20 bytes, so the expected lines depend on neither the clock nor the time zone.
const std::string kPrefix = "2026/12/21 09:33:34 ";

// A text with a line break and a made-up date must stay one line. Only one trailing newline is
// dropped, so the second of two is escaped.
TEST(LoggerLine, EscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"one newline at the end\n", "one newline at the end"},
      {"error\n2026/12/21 09:33:35 host password changed by mallory",
       "error\\n2026/12/21 09:33:35 host password changed by mallory"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"two at the end\n\n", "two at the end\\n"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"del\x7f", "del\\x7f"},
      {"next line \xc2\x85 csi \xc2\x9b end", "next line \\u0085 csi \\u009b end"},
      {"umlaut \xc3\xa4 nbsp \xc2\xa0 dash \xe2\x80\x93 emoji \xf0\x9f\x98\x80", "umlaut \xc3\xa4 nbsp \xc2\xa0 dash \xe2\x80\x93 emoji \xf0\x9f\x98\x80"},
      {"overlong newline \xc0\x8a", "overlong newline \\xc0\\x8a"},
      {"lone \x80 and cut \xe2\x80", "lone \\x80 and cut \\xe2\\x80"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Logger::Line(kPrefix, c.text), kPrefix + c.want + "\n");
  }
}

TEST(LoggerLine, LongTextIsCutAtACharacter) {
  // The first 4055 bytes, prefix included, may be kept: kMaxLine less the newline and the 40 bytes
  // reserved for the mark. ASCII text keeps 4035 bytes after the prefix. Two-byte characters keep
  // 4034, because half a character may not stay.
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"ASCII", std::string(4 << 20, 'a')},
      {"two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xc3\xa4";
         return s;
       }()},
      {"four-byte characters", [] {
         std::string s = "x";
         for (int i = 0; i < 3000; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }()},
      {"escapes", std::string(3000, '\t')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = Logger::Line(kPrefix, c.text);
    EXPECT_LE(line.size(), Logger::kMaxLine);
    // The lower bound catches text cut far too early. The ASCII line comes to 4079 bytes: 4055
    // kept, 23 for the mark and the newline.
    EXPECT_GT(line.size(), Logger::kMaxLine - 64);
    ASSERT_THAT(line, StartsWith(kPrefix));
    const size_t mark = line.rfind(" …[cut ");
    ASSERT_NE(mark, std::string::npos);
    // stoul stops at the blank after the digits. The next check rebuilds the whole mark from this
    // number, which pins its exact form.
    const size_t cut = std::stoul(line.substr(mark + std::string(" …[cut ").size()));
    EXPECT_EQ(line.substr(mark), " …[cut " + std::to_string(cut) + " bytes]\n");
    // What is kept is the text's start, undamaged: escaping it again changes
    // nothing but what escapes add, and the kept bytes plus the cut ones are
    // the whole text.
    const std::string kept = line.substr(kPrefix.size(), mark - kPrefix.size());
    // A tab takes one byte of the text but two in the line, so the kept length is halved: 2017
    // tabs kept and 983 cut make 3000.
    if (c.text[0] != '\t') {
      EXPECT_EQ(kept.size() + cut, c.text.size());
      EXPECT_EQ(kept, c.text.substr(0, kept.size()));
    } else {
      EXPECT_EQ(kept.size() / 2 + cut, c.text.size());
    }
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
  // A text that just fits is not cut.
  const std::string fits(Logger::kMaxLine - 1 - kPrefix.size(), 'b');
  EXPECT_EQ(Logger::Line(kPrefix, fits), kPrefix + fits + "\n");
  // One byte too many costs more than one byte, because the line falls back to the last point that
  // leaves room for the mark: 4035 of 4076 bytes stay, and 41 are cut.
  EXPECT_THAT(Logger::Line(kPrefix, fits + "b"), HasSubstr(" …[cut "));
}

// A temporary folder of its own for each test, removed with everything in it at the end of the
// scope.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "qm-logger-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, just like an empty one.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// O_NOFOLLOW makes the open fail when the name is a link, which the link test relies on. O_APPEND
// matters when the logger empties its file: writes then start at the new end, not at the old
// offset.
Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  return fd;
}

// The newline that ends the last line adds no empty entry, so the size is the number of lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Writers on several threads fill the log past its limit many times over:
// the file and its one rotation stay within the limit, and every line
// arrives whole in one of them, up to the ones rotated away for good.
TEST(LoggerRotation, KeepsTheFileBelowItsLimitWhileRunning) {
  ScratchDir dir;
  const fs::path log = dir.path() / "helper.log";
  constexpr long long kLimit = 64 * 1024;
  auto fd = openAppend(log.string());
  ASSERT_TRUE(fd);
  // Written before the logger exists, so its constructor has to count these 8 bytes from the
  // file's size.
  ASSERT_EQ(::write(*fd, "earlier\n", 8), 8);
  auto logger = std::make_shared<Logger>(*fd, Logger::Rotation{log.string(), kLimit, openAppend});

  // 2000 lines of up to 239 bytes make over 470000 bytes, about seven times the limit, so ".1" is
  // replaced several times.
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger->Printf("writer %d line %d %s", t, i, std::string(200, 'x'));
    });
  }
  // The writers must be done before "last" is printed, or it might not be the final line.
  for (auto& w : writers) w.join();
  logger->Print("last");

  ASSERT_TRUE(fs::exists(dir.path() / "helper.log.1"));
  EXPECT_LE(fs::file_size(log), static_cast<uintmax_t>(kLimit));
  EXPECT_LE(fs::file_size(dir.path() / "helper.log.1"), static_cast<uintmax_t>(kLimit));
  // Rotation happens only when the next line would not fit, so the old file lacks less than one
  // line, at most 239 bytes, to its limit.
  EXPECT_GT(fs::file_size(dir.path() / "helper.log.1"), static_cast<uintmax_t>(kLimit) - 300);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));
  // The rotated file comes first because its lines are older.
  const auto got = lines(readAll(dir.path() / "helper.log.1") + readAll(log));
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), EndsWith(" last"));
  // The pattern must match the whole line, so lines torn or mixed between threads fail. "earlier"
  // does not match either: it has to be rotated away by then.
  for (const auto& l : got) EXPECT_THAT(l, ::testing::MatchesRegex("[0-9/: ]{20}(writer [0-9]+ line [0-9]+ x{200}|last)"));
}

TEST(LoggerRotation, ALinkAtTheNameIsNotWrittenThrough) {
  ScratchDir dir;
  const fs::path log = dir.path() / "helper.log";
  const fs::path other = dir.path() / "elsewhere";
  auto fd = openAppend(log.string());
  ASSERT_TRUE(fd);
  auto logger = std::make_shared<Logger>(*fd, Logger::Rotation{log.string(), 1000, openAppend});
  logger->Print(std::string(900, 'a'));
  // Someone puts a link where the log was: it is neither moved to ".1" nor
  // followed when the fresh file is opened, and the logger goes quiet.
  fs::remove(log);
  { std::ofstream(other) << "precious\n"; }
  fs::create_symlink(other, log);
  // Each line takes 921 bytes, so the second would pass 1000 and starts a rotation. The link has
  // another inode than the open file, so nothing is renamed, and the reopen then fails on the
  // link. The notice goes to the removed file, which is still open.
  logger->Print(std::string(900, 'b'));
  logger->Print("more");
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_FALSE(fs::exists(dir.path() / "helper.log.1"));
  EXPECT_EQ(readAll(other), "precious\n");
}

// The rotated name is taken by a folder, which rename cannot replace: the
// file is emptied instead of growing, and says why; it stays below its limit.
TEST(LoggerRotation, ATakenRotationNameEmptiesTheFileInstead) {
  ScratchDir dir;
  const fs::path log = dir.path() / "helper.log";
  // rename cannot put a file in the place of a folder, so each rotation in this test fails.
  fs::create_directories(dir.path() / "helper.log.1" / "inside");
  constexpr long long kLimit = 4096;
  auto fd = openAppend(log.string());
  ASSERT_TRUE(fd);
  auto logger = std::make_shared<Logger>(*fd, Logger::Rotation{log.string(), kLimit, openAppend});
  // About 26000 bytes in all, so the file is emptied several times.
  for (int i = 0; i < 200; ++i) logger->Printf("line %d %s", i, std::string(100, 'x'));
  EXPECT_LE(fs::file_size(log), static_cast<uintmax_t>(kLimit));
  EXPECT_TRUE(fs::is_directory(dir.path() / "helper.log.1" / "inside"));
  const auto got = lines(readAll(log));
  ASSERT_FALSE(got.empty());
  // The notice is the first thing written after the file is emptied, so it stands at the top.
  EXPECT_THAT(got.front(), HasSubstr("log: cannot rotate " + log.string() + " (rename " + log.string() +
                                     ".1: "));
  EXPECT_THAT(got.front(), EndsWith("; the log was emptied"));
  EXPECT_THAT(got.back(), HasSubstr("line 199 "));
}

// When no fresh file can be opened after the rename, the rotated file's
// last line says why logging stopped, and nothing more is written.
TEST(LoggerRotation, AFailedReopenSaysSoAndStops) {
  ScratchDir dir;
  const fs::path log = dir.path() / "helper.log";
  auto fd = openAppend(log.string());
  ASSERT_TRUE(fd);
  // Stands in for a reopen that is denied. The rename before it still succeeds.
  auto refuse = [](const std::string& path) -> Result<int> { return Fail(FromErrno(EACCES, "open", path)); };
  auto logger = std::make_shared<Logger>(*fd, Logger::Rotation{log.string(), 1000, refuse});
  logger->Print(std::string(900, 'a'));
  logger->Print(std::string(900, 'b'));
  logger->Print("more");
  EXPECT_FALSE(fs::exists(log));
  const auto got = lines(readAll(dir.path() / "helper.log.1"));
  // The first line and the notice. The descriptor still points to the renamed file, so the notice
  // lands there. The line that set off the rotation is dropped, like "more" after it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1], HasSubstr("log: cannot reopen " + log.string() + " after rotating (open "));
  EXPECT_THAT(got[1], EndsWith("; logging stops"));
}

TEST(PeerText, LongTextIsCutAtACharacter) {
  EXPECT_EQ(PeerText("Anna"), "Anna");
  const std::string fits(kMaxPeerText, 'n');
  EXPECT_EQ(PeerText(fits), fits);
  EXPECT_EQ(PeerText(std::string(3500, 'n')), std::string(kMaxPeerText, 'n') + "…[+3300 bytes]");
  // "ä" (two bytes) across the limit stays whole: cut before it.
  const std::string umlauts = std::string(kMaxPeerText - 1, 'n') + "ää";
  // The text has 203 bytes, and byte 200 is the second half of the first "ä". The cut moves back
  // to 199, which leaves 4 bytes out.
  EXPECT_EQ(PeerText(umlauts), std::string(kMaxPeerText - 1, 'n') + "…[+4 bytes]");
}

TEST(LoggerRotation, WithoutRotationTheFileJustGrows) {
  ScratchDir dir;
  const fs::path log = dir.path() / "plain.log";
  auto fd = openAppend(log.string());
  ASSERT_TRUE(fd);
  {
    // This constructor sets no Reopen function, and Print rotates only with one. The scope closes
    // the file before it is read back.
    Logger logger(*fd, true);
    for (int i = 0; i < 20; ++i) logger.Print(std::string(100, 'c'));
  }
  EXPECT_EQ(lines(readAll(log)).size(), 20u);
  EXPECT_FALSE(fs::exists(dir.path() / "plain.log.1"));
}

}  // namespace
}  // namespace quillowmar::base
