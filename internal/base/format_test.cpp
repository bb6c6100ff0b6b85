#include "internal/base/format.hpp"

#include <gtest/gtest.h>

#include "internal/base/logger.hpp"

namespace quillowmar::base {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("unbekannter Befehl %q", "foo"), "unbekannter Befehl \"foo\""},
      {Format("%d of %d", 3, int64_t{-4}), "3 of -4"},
      {Format("%v|%s|%t", true, "x", false), "true|x|false"},
      {Format("%#x %x %X", 255, uint32_t{0xABC}, 0xabc), "0xff abc ABC"},
      {Format("%02d:%3d|%-3d|", 7, 5, 1), "07:  5|1  |"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("a", 1), "a%!(EXTRA 1)"},
      {Format("%v", 0.5), "0.5"},
      {Format("control connection: %v", Error("boom")), "control connection: boom"},
      {Format("%+d %+d %+v", 3, -3, 0), "+3 -3 +0"},
      {Format("%x %#X %x|%4x|%-#6x|", -255, -1, uint64_t{0}, 10, 10), "-ff -0X1 0|   a|0xa   |"},
      {Format("%x %#x", "Az", ""), "417a 0x"},
      {Format("%d %z", "x", 5), "%!d(x) %!z(5)"},
      {Format("%05s|%05d|%5q", "ab", -7, "a"), "   ab|-0007|  \"a\""},
      {Format("tail %"), "tail %!(NOVERB)"},
      {Format("tail %-08", 1), "tail %!(NOVERB)%!(EXTRA 1)"},
      {Format("%d %s", 1, "a", 2, "b"), "1 a%!(EXTRA 2, b)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Grüße „x“ …", "\"Grüße „x“ …\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, RuneCountCountsInvalidBytesAsOne) {
  EXPECT_EQ(RuneCount("äöü"), 3u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  EXPECT_TRUE(ValidUTF8("äöü"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
}

TEST(Format, ToValidUTF8ReplacesEachBadByte) {
  struct row {
    std::string in, want;
  };
  for (const row& r : std::vector<row>{
           {"äöü", "äöü"},
           {"", ""},
           {"a\xff", "a\uFFFD"},
           {"\xc3", "\uFFFD"},
           {"\xed\xa0\x80x", "\uFFFD\uFFFD\uFFFDx"},
           {"Anna \xe2\x80", "Anna \uFFFD\uFFFD"},
       }) {
    EXPECT_EQ(ToValidUTF8(r.in), r.want) << Quote(r.in);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(r.in)));
  }
}

TEST(Errors, WrapKeepsKind) {
  Error inner = ErrCredentialsRejected();
  Error outer = Errorf("control connection: %w", inner);
  EXPECT_EQ(outer.Message(), "control connection: device credentials rejected");
  EXPECT_TRUE(Is(outer, ErrorKind::kCredentialsRejected));
  EXPECT_FALSE(Is(Errorf("x: %v", inner), ErrorKind::kCredentialsRejected));
  Error nf = FromErrno(ENOENT, "open", "/nope");
  EXPECT_EQ(nf.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(Errorf("config: %w", nf), ErrorKind::kNotExist));
}

TEST(Logger, PrefixIsDateAndTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(Logger::Prefix(t), "2026/01/02 03:04:05 ");
}

}  // namespace
}  // namespace quillowmar::base
