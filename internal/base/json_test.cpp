/*
 * Exercises the JSON codec in both directions: records are encoded and compared with exact text,
 * and texts are decoded and compared with either a re-encoded record or an exact error message.
 * Item and Rec are the shared fixtures, and their JsonFields tuples tell the codec which key
 * belongs to which member. The decode table shows its results through Encode, so a change in the
 * encoder can make decode cases fail too. Smaller tests cover indented output, string escapes,
 * number formats, key matching, decoding into a filled record and raw values. A final test
 * searches memory for left-over copies of a decoded secret.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <string.h>

#include <cmath>
#include <limits>

#include "internal/testsupport/secret_probe.hpp"

namespace quillowmar::base::json {
namespace {

// The nested record, used as a single member, as a list element and on its own. At its emptiest it
// is {"name":""}, because only N may be left out. The tests brace-initialise it as {"n1", 0}, so
// the order of the two members matters.
struct Item {
  std::string Name;
  int64_t N = 0;
  // Each entry ties a key to a member pointer. Always writes the member whatever it holds, while
  // OmitEmpty drops it when it is empty, such as N at 0.
  static constexpr auto JsonFields() { return std::tuple{Always("name", &Item::Name), OmitEmpty("n", &Item::N)}; }
};

// Holds one member for each kind of value the tests cover. Adding an Always member changes
// kEmptyRec and nearly all expected texts below, whereas an OmitEmpty member leaves those of
// records that don't set it alone.
struct Rec {
  std::string Type;
  std::string S;
  bool B = false;
  int64_t I = 0;
  uint32_t U = 0;
  int32_t I32 = 0;
  double D = 0;
  std::optional<bool> OB;
  RawJson Raw;
  std::vector<std::string> L;
  std::vector<Item> Items;
  Item One;
  std::map<std::string, bool> Caps;
  std::map<std::string, RawJson> Cand;
  int64_t Zero = 0;

  // The order here is the order of the members in the output. The keys also appear in decode
  // errors, joined by a dot for nested records, as in "items.n".
  static constexpr auto JsonFields() {
    return std::tuple{
        Always("type", &Rec::Type),   OmitEmpty("s", &Rec::S),       OmitEmpty("b", &Rec::B),
        OmitEmpty("i", &Rec::I),      OmitEmpty("u", &Rec::U),       OmitEmpty("i32", &Rec::I32),
        OmitEmpty("d", &Rec::D),      OmitEmpty("ob", &Rec::OB),     OmitEmpty("raw", &Rec::Raw),
        OmitEmpty("l", &Rec::L),      OmitEmpty("items", &Rec::Items), Always("one", &Rec::One),
        OmitEmpty("caps", &Rec::Caps), OmitEmpty("cand", &Rec::Cand), Always("zero", &Rec::Zero),
    };
  }
};

// Also the expected result of decode cases in which nothing may be stored, such as unknown keys,
// null members and a top-level null.
constexpr const char* kEmptyRec = R"({"type":"","one":{"name":""},"zero":0})";

TEST(JSON, EncodeRecords) {
  struct Case {
    const char* name;
    Rec in;
    std::string want;
  } cases[] = {
      {"empty members left out, always members kept", Rec{}, kEmptyRec},
      {"members in declaration order",
       [] {
         // The members are set out of order, yet the output must start with type, s and b, so the
         // order of assignment has no influence.
         Rec r;
         r.Zero = 7;
         r.Type = "t";
         r.D = 0.25;
         r.S = "x";
         r.B = true;
         r.I = -5;
         r.U = 4294967295u;
         // The smallest int32 is written as a difference because 2147483648 does not fit an int,
         // and the minus sign would then apply to a wider type.
         r.I32 = -2147483647 - 1;
         return r;
       }(),
       R"({"type":"t","s":"x","b":true,"i":-5,"u":4294967295,"i32":-2147483648,"d":0.25,"one":{"name":""},"zero":7})"},
      {"present false optional written",
       [] {
         // An optional counts as empty only when it holds no value. A present false is therefore
         // written, unlike a false in the plain bool B.
         Rec r;
         r.OB = false;
         return r;
       }(),
       R"({"type":"","ob":false,"one":{"name":""},"zero":0})"},
      {"raw value embedded and compacted",
       [] {
         Rec r;
         // Blanks and line breaks between tokens go, but those inside a string stay. The escaped
         // quote in the text must not end the string, or the blank before z would be lost.
         r.Raw.text = "{ \"a\" : [1, 2 ,\n {}],\"s\":\"x y\\\" z\" }";
         return r;
       }(),
       R"({"type":"","raw":{"a":[1,2,{}],"s":"x y\" z"},"one":{"name":""},"zero":0})"},
      {"lists of texts and records",
       [] {
         // OmitEmpty judges the list as a whole, so the empty text inside it is kept. Inside an
         // element the rules of Item apply again: n1 loses its n of 0, and n2 keeps its 3.
         Rec r;
         r.L = {"a", ""};
         r.Items = {{"n1", 0}, {"n2", 3}};
         r.One = {"o", 1};
         return r;
       }(),
       R"({"type":"","l":["a",""],"items":[{"name":"n1"},{"name":"n2","n":3}],"one":{"name":"o","n":1},"zero":0})"},
      {"maps written with every entry, keys in byte order",
       [] {
         Rec r;
         // Bytes compare as unsigned values: B (0x42) comes before a (0x61) and b (0x62), and the
         // first byte of ä (0xC3) comes after all of them. False entries are written too, since
         // only a whole map can be left out.
         r.Caps = {{"b", false}, {"a", true}, {"B", false}, {"\xc3\xa4", true}};
         // A RawJson without text becomes null here, the same output as one holding "null". As a
         // member under OmitEmpty it would be left out instead.
         r.Cand = {{"sdpMid", RawJson{}}, {"candidate", RawJson{"\"c\""}}, {"idx", RawJson{"null"}}, {"n", RawJson{"0"}}};
         return r;
       }(),
       R"({"type":"","one":{"name":""},"caps":{"B":false,"a":true,"b":false,"ä":true},)"
       R"("cand":{"candidate":"c","idx":null,"n":0,"sdpMid":null},"zero":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.name;
}

// Indented output uses two spaces per level and one blank after the colon.
TEST(JSON, EncodeIndent) {
  struct Cfg {
    std::string Server, DeviceID;
    static constexpr auto JsonFields() {
      return std::tuple{Always("server", &Cfg::Server), Always("device_id", &Cfg::DeviceID)};
    }
  };
  EXPECT_EQ(EncodeIndent(Cfg{"x", "y"}), "{\n  \"server\": \"x\",\n  \"device_id\": \"y\"\n}");

  Rec r;
  r.L = {"a"};
  // The raw value arrives compact and must be laid out at its own depth: k stands at four spaces
  // and its elements at six. The empty object and the empty array stay on one line.
  r.Raw.text = R"({"k":[1,{}],"e":[]})";
  r.Caps = {{"c", true}};
  EXPECT_EQ(EncodeIndent(r),
            "{\n"
            "  \"type\": \"\",\n"
            "  \"raw\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"l\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"one\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"caps\": {\n"
            "    \"c\": true\n"
            "  },\n"
            "  \"zero\": 0\n"
            "}");
  // Empty containers get no line break at the top level either.
  EXPECT_EQ(EncodeIndent(std::vector<int>{}), "[]");
  EXPECT_EQ(EncodeIndent(std::map<std::string, bool>{}), "{}");
}

TEST(JSON, StringEscapes) {
  // The input with a zero byte needs its length spelled out, because a plain literal would end
  // there. The literal after \xff is split because the b would otherwise be read as another hex
  // digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&'", R"("<a>&'")"},
      {"Grüße „x“ … 😀", R"("Grüße „x“ … 😀")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Doubles are written with the fewest digits that read back to the same value. The form changes at
// both ends: 1e-6 is still 0.000001 but 1e-7 takes an exponent, and 1e20 is written out but 1e21
// is not. Exponents are not padded with zeros, and infinity and NaN, for which JSON has no number,
// become null.
TEST(JSON, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0.25, "0.25"},
      {0, "0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e100, "-1.25e+100"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  EXPECT_EQ(Encode(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0}), "[-9223372036854775808,0]");
  // Integers must not pass through double on their way out: the largest uint64 would round up to
  // 18446744073709551616.
  EXPECT_EQ(Encode(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}), "[18446744073709551615]");
}

// Keys match without regard to case, the last duplicate wins even when its case differs, and
// unknown keys are skipped whatever they hold. A null leaves a member as it was, but inside a list
// it adds a zero element. Integers accept 1e3 as 1000 and 2.0 as 2, and refuse 1.5.
TEST(JSON, Decode) {
  struct Case {
    const char* name;
    std::string in;
    // A type error names the path without list indexes, and the type at the point of failure: an
    // object for the whole list reports []string, a number inside it reports string. The number
    // shown may differ from the input: -9223372036854775809 appears as -9223372036854775808, its
    // nearest double, and 1e30 as 1e+30.
    std::string want;  // the decoded record encoded again, or the error text
    // Selects how want is read. The failing cases also keep apart input that ends early, anything
    // but blanks after the value, broken syntax and excessive nesting, each with its own message.
    bool fails = false;
  } cases[] = {
      {"all kinds",
       R"({"type":"t","s":"x","b":true,"i":-5,"u":4294967295,"i32":-2147483648,"d":0.5,"ob":false,)"
       R"("raw":{"a" : [1, "x"]},"l":["a"],"items":[{"name":"n","n":2},{}],"one":{"name":"o"},)"
       R"("caps":{"b":false,"a":true},"cand":{"c":"x","m":null,"i":0},"zero":3})",
       R"({"type":"t","s":"x","b":true,"i":-5,"u":4294967295,"i32":-2147483648,"d":0.5,"ob":false,)"
       R"("raw":{"a":[1,"x"]},"l":["a"],"items":[{"name":"n","n":2},{"name":""}],"one":{"name":"o"},)"
       R"("caps":{"a":true,"b":false},"cand":{"c":"x","i":0,"m":null},"zero":3})"},
      {"keys without regard to case", R"({"TYPE":"t","S":"x","Items":[{"NAME":"n"}],"CaPs":{"K":true}})",
       R"({"type":"t","s":"x","items":[{"name":"n"}],"one":{"name":""},"caps":{"K":true},"zero":0})"},
      {"long s folds to s", "{\"\xc5\xbf\":\"x\"}", R"({"type":"","s":"x","one":{"name":""},"zero":0})"},
      {"other non-ASCII does not fold", "{\"\xc3\x9f\":\"x\",\"\xc5\xbf\xc5\xbf\":\"y\"}", kEmptyRec},
      {"last duplicate wins", R"({"s":"a","s":"b","S":"c","i":1,"i":2})",
       R"({"type":"","s":"c","i":2,"one":{"name":""},"zero":0})"},
      {"unknown keys ignored", R"({"x":{"deep":[1,2,{"y":null}]},"t":1})", kEmptyRec},
      {"null leaves members unchanged", R"({"s":null,"i":null,"raw":null,"l":null,"ob":null,"one":null,"caps":null})",
       kEmptyRec},
      {"null inside lists gives the zero value", R"({"l":["a",null],"items":[null]})",
       R"({"type":"","l":["a",""],"items":[{"name":""}],"one":{"name":""},"zero":0})"},
      {"explicit zero values", R"({"b":false,"i":0,"u":0,"d":0,"s":"","ob":true})",
       R"({"type":"","ob":true,"one":{"name":""},"zero":0})"},
      {"integral floats for integers", R"({"i":1e3,"u":2.0,"i32":-0})",
       R"({"type":"","i":1000,"u":2,"one":{"name":""},"zero":0})"},
      {"integers for doubles", R"({"d":3})", R"({"type":"","d":3,"one":{"name":""},"zero":0})"},
      {"doubles read exactly", R"({"d":1.5e200})", R"({"type":"","d":1.5e+200,"one":{"name":""},"zero":0})"},
      {"int64 bounds", R"({"i":-9223372036854775808,"zero":9223372036854775807})",
       R"({"type":"","i":-9223372036854775808,"one":{"name":""},"zero":9223372036854775807})"},
      {"escapes in strings", R"({"s":"a\u00e4\n\ud83d\ude00\u0000\/"})",
       std::string("{\"type\":\"\",\"s\":\"a\xc3\xa4\\n\xf0\x9f\x98\x80\\u0000/\",\"one\":{\"name\":\"\"},\"zero\":0}")},
      {"blanks around the value", " \n{ \"s\" : \"x\" }\r\n\t ", R"({"type":"","s":"x","one":{"name":""},"zero":0})"},
      {"top-level null", "null", kEmptyRec},

      {"string for an integer", R"({"i":"5"})", R"(json: cannot unmarshal string into field "i" of type int64)", true},
      {"number for a string", R"({"s":5})", R"(json: cannot unmarshal number 5 into field "s" of type string)", true},
      {"number for a bool", R"({"b":1})", R"(json: cannot unmarshal number 1 into field "b" of type bool)", true},
      {"string for a bool", R"({"ob":"true"})", R"(json: cannot unmarshal string into field "ob" of type bool)", true},
      {"fraction for an integer", R"({"i":1.5})", R"(json: cannot unmarshal number 1.5 into field "i" of type int64)",
       true},
      {"negative for uint32", R"({"u":-1})", R"(json: cannot unmarshal number -1 into field "u" of type uint32)", true},
      {"too large for uint32", R"({"u":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "u" of type uint32)", true},
      {"too large for int32", R"({"i32":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "i32" of type int32)", true},
      {"above int64", R"({"i":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i" of type int64)", true},
      {"below int64", R"({"i":-9223372036854775809})", R"(json: cannot unmarshal number -9223372036854775808 into field "i" of type int64)",
       true},
      {"far beyond int64", R"({"i":1e30})", R"(json: cannot unmarshal number 1e+30 into field "i" of type int64)", true},
      {"overflowing double", R"({"d":1e400})", R"(json: cannot unmarshal number into field "d" of type float64)", true},
      {"string for a double", R"({"d":"0.5"})", R"(json: cannot unmarshal string into field "d" of type float64)", true},
      {"object for a list", R"({"l":{}})", R"(json: cannot unmarshal object into field "l" of type []string)", true},
      {"wrong element type", R"({"l":["a",1]})", R"(json: cannot unmarshal number 1 into field "l" of type string)",
       true},
      {"nested record member", R"({"items":[{"n":"x"}]})",
       R"(json: cannot unmarshal string into field "items.n" of type int64)", true},
      {"string for a record", R"({"one":"x"})", R"(json: cannot unmarshal string into field "one" of type object)", true},
      {"array for a map", R"({"caps":[]})", R"(json: cannot unmarshal array into field "caps" of type map[string]bool)",
       true},
      {"number in bool map", R"({"caps":{"a":1}})", R"(json: cannot unmarshal number 1 into field "caps" of type bool)",
       true},
      {"array instead of an object", "[1]", "json: cannot unmarshal array into value of type object", true},
      {"text instead of an object", R"("x")", "json: cannot unmarshal string into value of type object", true},
      {"empty input", "", "json: unexpected end of JSON input", true},
      {"cut off", R"({"s":"x)", "json: unexpected end of JSON input", true},
      {"trailing garbage", R"({"s":"x"}x)", "json: invalid character 'x' after top-level value", true},
      {"second value", R"({} {})", "json: invalid character '{' after top-level value", true},
      {"trailing quote", R"({}")", "json: invalid character '\"' after top-level value", true},
      {"trailing control byte", std::string("{}\x01", 3), "json: invalid character '\\x01' after top-level value",
       true},
      {"syntax error", R"({"s":x})", "json: invalid JSON: syntax error", true},
      {"trailing comma", R"({"s":"x",})", "json: invalid JSON: syntax error", true},
      {"comment", R"({/*c*/})", "json: invalid JSON: syntax error", true},
      {"NaN", R"({"d":NaN})", "json: invalid JSON: syntax error", true},
      {"invalid UTF-8 in a string", "{\"s\":\"a\xff\"}", "json: invalid JSON: syntax error", true},
      {"invalid UTF-8 in a key", "{\"s\xc3\":1}", "json: invalid JSON: syntax error", true},
      {"lone surrogate", R"({"s":"\ud800"})", "json: invalid JSON: syntax error", true},
      {"too deep", std::string(300, '[') + std::string(300, ']'), "json: invalid JSON: too deep", true},
  };
  for (const auto& c : cases) {
    auto r = Decode<Rec>(c.in);
    if (c.fails) {
      // Stops the whole test at the first case that decodes against expectation, since the next
      // line may ask for the error only after a failure.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // Encoding the record again compares all members at once. It cannot tell an OmitEmpty member
      // set to 0 from one never set, because both are left out.
      EXPECT_EQ(Encode(*r), c.want) << c.name;
    }
  }
}

// Two keys that differ only in case must stay apart when the input spells them exactly.
TEST(JSON, ExactKeyPreferredOverFoldedOne) {
  struct Two {
    std::string Lower, Upper, K;
    static constexpr auto JsonFields() {
      return std::tuple{Always("name", &Two::Lower), Always("NAME", &Two::Upper), Always("k", &Two::K)};
    }
  };
  // NAME and name each find their exact member. Name has no exact match and goes to the first one
  // that matches when folded, Lower, where "f" replaces "l". The last key is the Kelvin sign
  // U+212A, which folds to k.
  auto r = Decode<Two>("{\"NAME\":\"u\",\"name\":\"l\",\"Name\":\"f\",\"\xe2\x84\xaa\":\"kelvin\"}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Upper, "u");
  EXPECT_EQ(r->Lower, "f");
  EXPECT_EQ(r->K, "kelvin");
}

// DecodeInto works on a record that already holds values, so it shows what happens to members the
// text does not mention.
TEST(JSON, DecodeIntoKeepsUnsetMembers) {
  Rec r;
  r.S = "keep";
  r.Items = {{"old", 1}};
  r.Caps = {{"old", true}};
  ASSERT_TRUE(DecodeInto(R"({"i":4,"items":[{"name":"new"}],"caps":{"new":false}})", r));
  EXPECT_EQ(r.S, "keep");
  EXPECT_EQ(r.I, 4);
  ASSERT_EQ(r.Items.size(), 1u);  // a list is replaced
  EXPECT_EQ(r.Items[0].Name, "new");
  // The new element does not inherit the 1 of the old element at the same place.
  EXPECT_EQ(r.Items[0].N, 0);
  EXPECT_EQ(r.Caps, (std::map<std::string, bool>{{"new", false}, {"old", true}}));  // a map is merged
}

TEST(JSON, RawRoundTrip) {
  auto r = Decode<RawJson>(R"( {"b" : [true, null, -0.5, 18446744073709551615, "\u00e4"]} )");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, R"({"b":[true,null,-0.5,18446744073709551615,"ä"]})");
  // Numbers beyond double are accepted in raw values, though a double member refuses 1e400. They
  // are written as 1e999, which still overflows for the next reader, and 1e-400 becomes 0.
  auto huge = Decode<RawJson>("[1e400,-1e400,1e-400]");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->text, "[1e999,-1e999,0]");
  // The smallest positive double, 5e-324, and a value with 16 digits must survive unchanged.
  auto exact = Decode<RawJson>("[1.5e200,5.409760742964738e+124,0.1,5e-324]");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text, "[1.5e+200,5.409760742964738e+124,0.1,5e-324]");
  // The integer -0 loses its sign, while -0.0 and -0e5 are read as doubles and keep it. A double
  // without a fraction is written as an integer, 5.0 as 5.
  auto zeros = Decode<RawJson>("[-0,-0.0,0.0,-0e5,5.0]");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->text, "[0,-0.0,0,-0.0,5]");
  // At the top level null is kept as text, whereas null for a raw member leaves that member empty.
  auto n = Decode<RawJson>("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "null");
  Item it{"a", 2};
  EXPECT_EQ(ToRaw(it).text, R"({"name":"a","n":2})");
  // An element without text must still produce a value, or the list would not be valid JSON.
  EXPECT_EQ(Encode(std::vector<RawJson>{RawJson{}, RawJson{"1"}}), "[null,1]");
}

// The results in the loop are ignored on purpose: an input fails here only by throwing or
// crashing.
TEST(JSON, DecodeNeverThrowsOnOddInput) {
  // The inputs are 65536 open brackets, a text of 1 MiB, three zero bytes, an empty key, an array
  // in place of a record, and a byte order mark before the object.
  const std::string inputs[] = {
      std::string(1 << 16, '['),
      std::string("{\"s\":\"") + std::string(1 << 20, 'a') + "\"}",
      std::string("\0\0\0", 3),
      "{\"\":1}",
      "{\"items\":[[]]}",
      "\xef\xbb\xbf{}",
  };
  for (const auto& in : inputs) {
    auto r = Decode<Rec>(in);
    (void)r;
  }
  // An empty key is valid JSON and simply unknown to Rec, while an array where an Item belongs is
  // an error.
  EXPECT_TRUE(Decode<Rec>("{\"\":1}"));
  EXPECT_FALSE(Decode<Rec>("{\"items\":[[]]}"));
}

// Decoding leaves no copy of a decoded text behind once the record's own is
// wiped: the parser's buffers and the parsed tree are wiped, whether the
// tree fits the first block on the stack or spills onto the heap.
// AddressSanitizer keeps copies of its own (fake stacks, quarantined blocks:
// one stays after a small document, sometimes after a large one), so the
// memory probe is built without it only.
#if !defined(__SANITIZE_ADDRESS__)
TEST(Json, DecodingWipesItsBuffers) {
  // The padding goes into the type member, so 20000 makes the document large without changing the
  // secret.
  const auto paddings = {size_t{0}, size_t{20000}};
  for (size_t padding : paddings) {
    SCOPED_TRACE(padding);
    const testsupport::SecretProbe secret(static_cast<unsigned>(padding) + 3);
    const std::string prefix = R"({"type":")" + std::string(padding, 't') + R"(","s":")";
    // Starts as a failure, so a callback that never runs shows up as "not decoded" in the
    // assertion below.
    Result<Rec> r = Fail(Error("not decoded"));
    // The result lives outside the callback, so the record is still there after the input text has
    // been given back.
    secret.Use(prefix, R"("})", [&](std::string_view text) { r = Decode<Rec>(text); });
    ASSERT_TRUE(r) << r.error().Message();
    // Proves that the secret really was decoded in full. Without this, finding no copies would
    // mean nothing.
    ASSERT_EQ(r->S.size(), secret.size());
    // Wipes the one copy that is meant to exist, the record's own, so that the expected count is
    // exactly zero. Unlike memset, explicit_bzero is not optimised away.
    explicit_bzero(r->S.data(), r->S.size());
    EXPECT_EQ(secret.CopiesInMemory(), 0u) << secret.Where();
  }
}
#endif

}  // namespace
}  // namespace quillowmar::base::json
