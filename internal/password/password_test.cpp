#include "internal/password/password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/process.hpp"

#ifdef QM_HAVE_LIBARGON2
#include <argon2.h>
#endif

namespace quillowmar::password {
namespace {

std::array<uint8_t, kSaltLen> saltOf(std::string_view s) {
  std::array<uint8_t, kSaltLen> salt{};
  std::copy_n(s.begin(), kSaltLen, salt.begin());
  return salt;
}

// Strings written by the reference argon2 command-line tool:
//   printf %s <password> | argon2 <salt> -id -t 2 -k 19456 -p 1 -l 32 -e
struct Known {
  const char* password;
  const char* salt;
  const char* hash;
};
const Known kKnown[] = {
    {"correct horse battery", "saltsaltsaltsalt",
     "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$iPOQ5f2O21FsjnBvo1AiFcDuSXciCnKUrXFO+yfgNoM"},
    {"Grüße-aus-Köln!", "0123456789abcdef",
     "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$RevS3MnawnWTTGlBu+pE1QLRHbokSwmpejUy6qi067I"},
};

TEST(Password, KnownAnswers) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.password);
    auto h = hashWithSalt(k.password, saltOf(k.salt));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, k.hash);
    auto ok = Verify(k.password, k.hash);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
  auto wrong = Verify("correct horse batterY", kKnown[0].hash);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong);
}

TEST(Password, AgreesWithTheArgon2Tool) {
  auto path = base::LookPath("argon2", getenv("PATH") ? getenv("PATH") : "");
  if (!path) GTEST_SKIP() << "argon2 tool not installed";
  const std::string pw = "ein längeres Kennwort mit $ und \\ und Leerzeichen ";
  const std::string salt = "!\"#%&'()*+,-./:;";
  base::Command cmd;
  cmd.argv = {*path, salt, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"};
  cmd.stdin_data = pw;
  auto out = base::Output(base::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  std::string want = *out;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  auto got = hashWithSalt(pw, saltOf(salt));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST(Password, AgreesWithLibargon2) {
#ifndef QM_HAVE_LIBARGON2
  GTEST_SKIP() << "libargon2 not installed";
#else
  const std::string cases[] = {std::string(12, 'a'), std::string(1024, '\xfe'),
                               "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xe2\x82\xac  trailing blanks  "};
  using namespace std::string_view_literals;
  const auto salt = saltOf("\x00\x01\x02\x03\xff\xfe\xfd\xfc\x80\x7f\x10\x20\x30\x40\x50\x60"sv);
  for (const auto& pw : cases) {
    SCOPED_TRACE(pw.size());
    char enc[256] = {};
    ASSERT_EQ(argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, pw.data(), pw.size(), salt.data(), salt.size(),
                                    kKeyLen, enc, sizeof enc),
              ARGON2_OK);
    auto got = hashWithSalt(pw, salt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, enc);
  }
#endif
}

TEST(Password, LengthLimits) {
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{0, false}, {11, false}, {12, true}, {1024, true}, {1025, false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.len);
    std::string pw(tc.len, 'k');
    auto h = Hash(pw);
    ASSERT_EQ(h.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(h.error().Message(), "password must be 12 to 1024 bytes");
      continue;
    }
    EXPECT_TRUE(ValidHash(*h));
    auto v = Verify(pw, *h);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v);
  }
}

TEST(Password, OverlongPasswordNeverMatchesAndDerivesNothing) {
  std::string pw(1025, 'a');
  for (const char* hash : {kKnown[0].hash, "not a hash at all", "$argon2i$v=19$m=1,t=1,p=1$$"}) {
    SCOPED_TRACE(hash);
    // Rejected before the string is even parsed, so no key is derived.
    auto v = Verify(pw, hash);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_FALSE(*v);
  }
  // The 1024-byte prefix of the same password is checked normally.
  auto v = Verify(pw.substr(0, 1024), "bad");
  ASSERT_FALSE(v.has_value());
}

TEST(Password, MalformedStrings) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  const std::string key = "iPOQ5f2O21FsjnBvo1AiFcDuSXciCnKUrXFO+yfgNoM";
  const std::string params = "m=19456,t=2,p=1";
  auto make = [](std::string alg, std::string ver, std::string p, std::string s, std::string k) {
    return "$" + alg + "$" + ver + "$" + p + "$" + s + "$" + k;
  };
  struct Case {
    std::string hash;
    const char* err;
  } cases[] = {
      {"", "invalid password hash"},
      {make("argon2i", "v=19", params, salt, key), "invalid password hash"},
      {make("argon2d", "v=19", params, salt, key), "invalid password hash"},
      {make("argon2id", "v=16", params, salt, key), "invalid password hash"},
      {make("Argon2id", "v=19", params, salt, key), "invalid password hash"},
      {"x" + make("argon2id", "v=19", params, salt, key), "invalid password hash"},
      {make("argon2id", "v=19", params, salt, key) + "$", "invalid password hash"},
      {"$argon2id$v=19$" + params + "$" + salt, "invalid password hash"},
      {make("argon2id", "v=19", "m=65536,t=3,p=4", salt, key), "unsupported password hash parameters"},
      {make("argon2id", "v=19", "m=19456,t=2,p=2", salt, key), "unsupported password hash parameters"},
      {make("argon2id", "v=19", "t=2,m=19456,p=1", salt, key), "unsupported password hash parameters"},
      {make("argon2id", "v=19", "m=019456,t=2,p=1", salt, key), "unsupported password hash parameters"},
      {make("argon2id", "v=19", params, salt + "==", key), "invalid password salt"},
      {make("argon2id", "v=19", params, "c2FsdHNhbHRzYWx0c2Fsd", key), "invalid password salt"},
      {make("argon2id", "v=19", params, "c2FsdHNhbHRzYWx0c2FsdB", key), "invalid password salt"},
      {make("argon2id", "v=19", params, "c2FsdHNhbHRzYWx0c2FsdA-", key), "invalid password salt"},
      {make("argon2id", "v=19", params, "c2FsdHNhbHRzYWx0c2FsdGFz", key), "invalid password salt"},
      {make("argon2id", "v=19", params, "", key), "invalid password salt"},
      {make("argon2id", "v=19", params, salt, key + "="), "invalid password key"},
      {make("argon2id", "v=19", params, salt, key + "\n"), "invalid password key"},
      {make("argon2id", "v=19", params, salt, key.substr(0, 42)), "invalid password key"},
      {make("argon2id", "v=19", params, salt, "iPOQ5f2O21FsjnBvo1AiFcDuSXciCnKUrXFO_yfgNoM"), "invalid password key"},
      {make("argon2id", "v=19", params, salt, ""), "invalid password key"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.hash);
    auto v = Verify("correct horse battery", tc.hash);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), tc.err);
    EXPECT_FALSE(ValidHash(tc.hash));
  }
}

TEST(Password, FreshSaltsAndExactForm) {
  const std::string pw = "zwölf Zeichen";
  auto a = Hash(pw), b = Hash(pw);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  for (const auto& h : {*a, *b}) {
    EXPECT_EQ(h.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << h;
    EXPECT_EQ(h.size(), 31u + 22 + 1 + 43) << h;
    auto v = Verify(pw, h);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v);
  }
  EXPECT_NE(a->substr(31, 22), b->substr(31, 22));
}

}  // namespace
}  // namespace quillowmar::password
