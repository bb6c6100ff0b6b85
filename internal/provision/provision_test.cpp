#include "internal/provision/provision.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "internal/password/password.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::provision {
namespace {

const std::string kInstaller = std::string(1000, 'I');

std::string lengthField(uint32_t l) {
  return std::string{static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                     static_cast<char>(l)};
}

const std::string& hash() {
  static const std::string h = *password::Hash("ein gutes Host-Kennwort");
  return h;
}

TEST(Provision, ValidTrailers) {
  struct Case {
    std::string json;
    Payload want;
  };
  const std::vector<Case> cases{
      {R"({"server":"https://portal.example","key":"k1"})", {"https://portal.example", "k1", "", false}},
      {R"({"SERVER":"https://portal.example:8443/","Key":"k2","silent":true})",
       {"https://portal.example:8443", "k2", "", true}},
      {R"({"server":"https://portal.example?","key":"k3"})", {"https://portal.example", "k3", "", false}},
      {R"({"server":"https://portal.example","key":"k4","password_hash":")" + hash() + R"(","x":1})",
       {"https://portal.example", "k4", hash(), false}},
  };
  for (const Case& c : cases) {
    auto p = Parse(kInstaller + Trailer(c.json));
    ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
    EXPECT_EQ(*p, c.want) << c.json;
  }
  // The payload may fill the whole file, and may be 4096 bytes long.
  EXPECT_TRUE(Parse(Trailer(R"({"server":"https://p.example","key":"k"})")));
  std::string big = R"({"server":"https://p.example","key":"k","pad":")";
  big += std::string(4096 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_TRUE(Parse(kInstaller + Trailer(big)));
}

TEST(Provision, Refusals) {
  const std::string none = "keine Mandantenzuordnung im Installer";
  const std::string bad = "ungültige Mandantenzuordnung im Installer";
  const std::string ok = R"({"server":"https://portal.example","key":"k"})";
  std::string other = hash();
  other.replace(other.find("m=19456"), 7, "m=65536");
  std::string big = R"({"server":"https://p.example","key":"k","pad":")";
  big += std::string(4097 - big.size() - 2, 'x') + "\"}";
  std::string lower(kMagic);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, file, want;
  };
  const std::vector<Case> cases{
      {"no trailer", kInstaller, none},
      {"empty file", "", none},
      {"16 bytes", std::string(kMagic), none},
      {"19 bytes", "abc" + std::string(kMagic), none},
      {"magic in lower case", kInstaller + ok + lengthField(static_cast<uint32_t>(ok.size())) + lower, none},
      {"L = 0", kInstaller + lengthField(0) + std::string(kMagic), bad},
      {"L = 4097", kInstaller + Trailer(big), bad},
      {"L beyond the file", "{}" + lengthField(3) + std::string(kMagic), bad},
      {"not JSON", kInstaller + Trailer("{server"), bad},
      {"not an object", kInstaller + Trailer("[1]"), bad},
      {"http", kInstaller + Trailer(R"({"server":"http://portal.example","key":"k"})"), bad},
      {"a path", kInstaller + Trailer(R"({"server":"https://portal.example/x","key":"k"})"), bad},
      {"user info", kInstaller + Trailer(R"({"server":"https://u:p@portal.example","key":"k"})"), bad},
      {"a query", kInstaller + Trailer(R"({"server":"https://portal.example?a=1","key":"k"})"), bad},
      {"a fragment", kInstaller + Trailer(R"({"server":"https://portal.example#top","key":"k"})"), bad},
      {"no host", kInstaller + Trailer(R"({"server":"https:///","key":"k"})"), bad},
      {"empty key with a valid hash",
       kInstaller + Trailer(R"({"server":"https://portal.example","key":"","password_hash":")" + hash() + "\"}"),
       bad},
      {"key of the wrong type", kInstaller + Trailer(R"({"server":"https://portal.example","key":5})"), bad},
      {"other Argon2 parameters",
       kInstaller + Trailer(R"({"server":"https://portal.example","key":"k","password_hash":")" + other + "\"}"),
       bad},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.file);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
  }
}

TEST(Provision, ReadsAFileAndPassesFileErrorsThrough) {
  testsupport::TempDir dir;
  const std::string path = dir.File("installer.pkg");
  {
    std::ofstream f(path, std::ios::binary);
    f << kInstaller << Trailer(R"({"server":"https://portal.example/","key":"k"})");
  }
  auto p = Read(path);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Server, "https://portal.example");
  auto missing = Read(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotExist));

  // A FIFO (it would hold the open until a writer came), a folder or a
  // device is refused at once.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  for (const std::string& other : {dir.File("fifo"), dir.path(), std::string("/dev/zero")}) {
    auto r = Read(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().Message(), "open " + other + ": not a regular file");
  }

  ReadAt failing = [](int64_t, char*, size_t) -> base::Status { return base::Fail(base::Error("disk error")); };
  EXPECT_FALSE(Has(failing, 100));
  EXPECT_EQ(ReadFrom(failing, 100).error().Message(), "keine Mandantenzuordnung im Installer");
}

}  // namespace
}  // namespace quillowmar::provision
