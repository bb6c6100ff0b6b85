/*
 * Checks the path from JSON text or a file on disk to the display lines, and the helpers clean and
 * ParseRFC3339 on their own. The display cases go through DecodeStatus and Lines with a fixed
 * zone, so they give the same result in any system time zone. The file cases work in a temporary
 * directory and cover the kind of file, the size limit and failing content.
 */
#include "internal/update/update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "internal/testsupport/scratch.hpp"

namespace quillowmar::update {
namespace {

// 2026-03-05T07:09:00Z, shown at UTC+1 as 05.03. 08:09.
constexpr std::string_view kChecked = "2026-03-05T07:09:00Z";

// Runs each JSON text through DecodeStatus and Lines and compares both lines. Besides the named
// states, the table covers an unknown and a missing state, errors that clean to nothing, key names
// in other letter case, and the zero time, which must show no check time.
TEST(Update, LinesForEveryState) {
  struct Case {
    std::string json, first, second;
  };
  // 40 characters exceed the 32 allowed for a version, so 31 of them and "…" are expected.
  const std::string v40(40, 'v');
  const std::vector<Case> cases{
      {R"({"version":"1.0.36","state":"current","checked_at":"2026-03-05T07:09:00Z"})", "Version 1.0.36 – aktuell",
       "Zuletzt geprüft: 05.03. 08:09"},
      {R"({"version":"1.0.36","state":"current"})", "Version 1.0.36 – aktuell", ""},
      {R"({"version":"1.0.36","state":"checking"})", "Version 1.0.36 – suche nach Updates …", ""},
      {R"({"version":"1.0.36","state":"disabled"})", "Version 1.0.36 – automatische Updates deaktiviert", ""},
      {R"({"version":"1.0.36","state":"installing","latest":"1.0.37"})", "Update auf 1.0.37 wird installiert …",
       "Installiert: Version 1.0.36"},
      {R"({"version":"1.0.36","state":"failed","error":"kein Netz"})", "Version 1.0.36 – Update-Prüfung fehlgeschlagen",
       "kein Netz"},
      {R"({"version":"1.0.36","state":"failed","checked_at":"2026-03-05T07:09:00Z","error":"kein Netz"})",
       "Version 1.0.36 – Update-Prüfung fehlgeschlagen", "Letzter Versuch: 05.03. 08:09 – kein Netz"},
      {R"({"version":"1.0.36","state":"failed","checked_at":"2026-03-05T07:09:00Z","error":" \t\n\u007f "})",
       "Version 1.0.36 – Update-Prüfung fehlgeschlagen", "Letzter Versuch: 05.03. 08:09"},
      {R"({"version":"1.0.36","state":"failed","error":"  \r\n"})", "Version 1.0.36 – Update-Prüfung fehlgeschlagen",
       ""},
      {R"({"version":"1.0.36","state":"failed","error":"Zeile 1\nZeile 2"})",
       "Version 1.0.36 – Update-Prüfung fehlgeschlagen", "Zeile 1 Zeile 2"},
      {R"({"version":")" + v40 + R"(","state":"current"})", "Version " + std::string(31, 'v') + "… – aktuell", ""},
      {R"({"version":"1.0.36","state":"whatever"})", "Version 1.0.36 – Update-Prüfung ausstehend", ""},
      {R"({"version":"1.0.36"})", "Version 1.0.36 – Update-Prüfung ausstehend", ""},
      {R"({"VERSION":"1.0.36","State":"current","checked_at":"0001-01-01T00:00:00Z"})", "Version 1.0.36 – aktuell",
       ""},
  };
  for (const Case& c : cases) {
    auto st = DecodeStatus(c.json);
    ASSERT_TRUE(st) << c.json << ": " << st.error().Message();
    // One hour ahead of UTC, so 07:09 in the file is expected as 08:09.
    auto [first, second] = st->Lines(FixedZone(3600));
    EXPECT_EQ(first, c.first) << c.json;
    EXPECT_EQ(second, c.second) << c.json;
  }
}

TEST(Update, Clean) {
  // The literal is split because "\x7fc" would be read as one longer hex escape. The tab and the
  // DEL inside become blanks, while the blanks at the ends go.
  EXPECT_EQ(clean("  a\tb\x7f" "c  ", 10), "a b c");
  // Six characters in twelve bytes: the limit counts characters, so nothing is cut.
  EXPECT_EQ(clean("äöüäöü", 6), "äöüäöü");
  EXPECT_EQ(clean("äöüäöüx", 6), "äöüäö…");
  EXPECT_EQ(clean("", 5), "");
  EXPECT_EQ(clean("\x01\x02", 5), "");
  // Bytes that lead no sequence (0xF5 to 0xFF, lone continuation bytes) are
  // each one replacement character, never the start of a three-byte one.
  for (const char* lead : {"\xF5", "\xF8", "\xFF", "\x80", "\xC0"}) {
    // The lead byte is shown as a number because it is not printable text on its own.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(lead[0])));
    EXPECT_EQ(clean(std::string(lead) + "\x80\x80x", 10), "\uFFFD\uFFFD\uFFFDx");
  }
  // The highest code point, four bytes long, and a three-byte character after it must come through
  // unchanged.
  EXPECT_EQ(clean("\xF4\x8F\xBF\xBF\xE2\x82\xAC", 10), "\U0010FFFF\u20AC");
}

// Something that is not a regular file is refused at once: a FIFO would
// hold the open (and the read) until a writer came.
TEST(Update, ReadStatusRefusesWhatIsNotARegularFile) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // A FIFO, a directory and a device must all give the same message.
  for (const std::string& path : {dir.File("fifo"), dir.path(), std::string("/dev/null")}) {
    auto st = ReadStatus(path);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().Message(), "open " + path + ": not a regular file");
  }
}

TEST(Update, ReadStatusLimit) {
  testsupport::TempDir dir;
  auto write = [&](size_t size) {
    // Pads the JSON to exactly size bytes; the 2 stands for the closing quote and brace. The "pad"
    // key is no field of Status, so the test also needs unknown keys to be ignored.
    std::string json = R"({"version":"1.0.36","state":"current","pad":")";
    json += std::string(size - json.size() - 2, ' ') + "\"}";
    std::ofstream(dir.File("s.json"), std::ios::binary) << json;
  };
  // 4096 bytes is kMaxStatusSize itself and must pass; one byte more must fail.
  write(4096);
  auto ok = ReadStatus(dir.File("s.json"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->State, "current");
  write(4097);
  auto big = ReadStatus(dir.File("s.json"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "update status too large");
  auto missing = ReadStatus(dir.File("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotExist));
  // The JSON is well formed, but a time that does not parse must fail the read as a whole.
  std::ofstream(dir.File("bad.json")) << R"({"version":"1","checked_at":"yesterday"})";
  EXPECT_FALSE(ReadStatus(dir.File("bad.json")));
}

TEST(Update, RFC3339) {
  auto t = ParseRFC3339(kChecked);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, 1772694540);
  // The same instant as kChecked written with an offset, so the seconds must match and only the
  // fraction differs.
  auto z = ParseRFC3339("2026-03-05T08:09:00.5+01:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->first, 1772694540);
  EXPECT_EQ(z->second, 500000000);
  // In turn: a day that February lacks, a blank for the "T", no zone, far too short, text after
  // the zone, and hour 24.
  for (std::string_view bad : {"2026-02-30T00:00:00Z", "2026-03-05 07:09:00Z", "2026-03-05T07:09:00", "x",
                               "2026-03-05T07:09:00Zjunk", "2026-03-05T24:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillowmar::update
