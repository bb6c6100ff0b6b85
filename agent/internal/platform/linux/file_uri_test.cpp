#include "agent/internal/platform/linux/file_uri.hpp"

#include <gtest/gtest.h>

namespace quillowmar::platform {
namespace {

TEST(FileURI, EncodesEveryByteOutsideTheUnreservedOnes) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/anna/report.pdf", "file:///home/anna/report.pdf"},
      {"/home/anna/Mein Bericht (2).pdf", "file:///home/anna/Mein%20Bericht%20%282%29.pdf"},
      {"/tmp/Übersicht.txt", "file:///tmp/%C3%9Cbersicht.txt"},
      {"/tmp/a%b#c?d", "file:///tmp/a%25b%23c%3Fd"},
      {"/tmp/line\nbreak", "file:///tmp/line%0Abreak"},
      {"/x-y_z.~", "file:///x-y_z.~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileURI(c.path), c.uri) << c.path;
    auto back = PathOfFileURI(c.uri);
    ASSERT_TRUE(back) << c.uri << ": " << back.error().Message();
    EXPECT_EQ(*back, c.path);
  }
}

TEST(FileURI, PathOfFileURI) {
  struct Case {
    std::string uri;
    bool ok;
    std::string path;  // empty with ok: not a local file
  } cases[] = {
      {"file:///a/b", true, "/a/b"},
      {"FILE:///a/b", true, "/a/b"},
      {"file://localhost/a%20b", true, "/a b"},
      {"file://LOCALHOST/a", true, "/a"},
      {"file:/a/b", true, "/a/b"},
      {"file://otherhost/a", true, ""},
      {"file://localhost.example/a", true, ""},
      {"https://example.org/a", true, ""},
      {"trash:/x", true, ""},
      {"file:///a%2", false, ""},
      {"file:///a%zz", false, ""},
      {"file:///a%00b", false, ""},
      {"file://host", false, ""},
      {"file:relative", false, ""},
      {"file:///a?q=1", false, ""},
      {"file:///a\tb", false, ""},
  };
  for (const auto& c : cases) {
    auto r = PathOfFileURI(c.uri);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.uri;
    if (r) {
      EXPECT_EQ(*r, c.path) << c.uri;
    } else {
      EXPECT_NE(r.error().Message().find("ungültige Dateiadresse"), std::string::npos) << r.error().Message();
    }
  }
}

TEST(FileURI, ParseURIListSkipsCommentsBlanksAndForeignURIs) {
  auto r = ParseURIList(
      "# copied by a file manager\r\n"
      "file:///home/anna/a.txt\r\n"
      "\r\n"
      "  file:///home/anna/b%20c.txt  \n"
      "https://example.org/x\r\n"
      "file://elsewhere/d\r\n"
      "file:///last");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"/home/anna/a.txt", "/home/anna/b c.txt", "/last"}));
  EXPECT_TRUE(ParseURIList("")->empty());
  auto bad = ParseURIList("file:///ok\r\nfile:///bad%G0\r\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("bad%G0"), std::string::npos);
}

TEST(FileURI, GnomeCopiedFiles) {
  auto r = ParseGnomeCopiedFiles("copy\nfile:///a/one\nfile:///a/two%21");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"/a/one", "/a/two!"}));
  auto cut = ParseGnomeCopiedFiles("cut\nfile:///a/one\n");
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::vector<std::string>{"/a/one"});
  for (const char* bad : {"", "file:///a/one", "move\nfile:///a", "copy\nfile:///%"}) {
    EXPECT_FALSE(ParseGnomeCopiedFiles(bad)) << bad;
  }
}

TEST(FileURI, FormatsRoundTrip) {
  std::vector<std::string> paths = {"/home/anna/a b.txt", "/tmp/ä#%.bin"};
  EXPECT_EQ(FormatURIList(paths), "file:///home/anna/a%20b.txt\r\nfile:///tmp/%C3%A4%23%25.bin\r\n");
  EXPECT_EQ(FormatGnomeCopiedFiles(paths), "copy\nfile:///home/anna/a%20b.txt\nfile:///tmp/%C3%A4%23%25.bin");
  EXPECT_EQ(*ParseURIList(FormatURIList(paths)), paths);
  EXPECT_EQ(*ParseGnomeCopiedFiles(FormatGnomeCopiedFiles(paths)), paths);
  EXPECT_EQ(FormatGnomeCopiedFiles({}), "copy");
}

}  // namespace
}  // namespace quillowmar::platform
