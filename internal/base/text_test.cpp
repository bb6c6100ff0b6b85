#include "internal/base/text.hpp"

#include <gtest/gtest.h>

namespace quillowmar::base {
namespace {

TEST(Text, Trimming) {
  struct Case {
    std::string_view in, ascii, unicode;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\u00a0x\u3000", "\u00a0x\u3000", "x"},            // no-break and ideographic space
      {"\u2009 x \u2028", "\u2009 x \u2028", "x"},         // thin space, line separator
      {" \xff x \xc3", "\xff x \xc3", "\xff x \xc3"},      // not UTF-8: kept, only ASCII blanks go
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

TEST(Text, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa4", U'ä', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", kReplacementRune, 1},          // overlong
      {"\xe0\x80\xaf", kReplacementRune, 1},      // overlong, three bytes
      {"\xed\xa0\x80", kReplacementRune, 1},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementRune, 1},  // above U+10FFFF
      {"\xe2\x82", kReplacementRune, 1},          // cut short
      {"\x80", kReplacementRune, 1},              // continuation byte
  };
  for (const auto& c : cases) {
    auto [r, n] = DecodeRune(c.in, 0);
    EXPECT_EQ(r, c.rune) << c.in;
    EXPECT_EQ(n, c.len) << c.in;
  }
  auto [r, n] = DecodeLastRune("x\xe2\x82\xac", 4);
  EXPECT_EQ(r, U'€');
  EXPECT_EQ(n, 3u);
  std::tie(r, n) = DecodeLastRune("x\x82\xac", 3);
  EXPECT_EQ(r, kReplacementRune);
  EXPECT_EQ(n, 1u);
}

TEST(Text, LowerASCII) {
  EXPECT_EQ(LowerASCII("LaserJet M404-DN"), "laserjet m404-dn");
  EXPECT_EQ(LowerASCII("@[`{ AZaz09"), "@[`{ azaz09");  // the neighbours of A-Z and a-z stay
  EXPECT_EQ(LowerASCII("\xC3\x84RGER \xC4"), "\xC3\x84rger \xC4");  // bytes above 127 are kept
  EXPECT_EQ(LowerASCII(""), "");
}

TEST(Text, LastPathElement) {
  EXPECT_EQ(LastPathElement("/home/a/Bericht.pdf"), "Bericht.pdf");
  EXPECT_EQ(LastPathElement("Bericht.pdf"), "Bericht.pdf");
  EXPECT_EQ(LastPathElement("/home/a/"), "");
  EXPECT_EQ(LastPathElement(""), "");
}

}  // namespace
}  // namespace quillowmar::base
