#include "internal/netscan/netscan.hpp"

#include <gtest/gtest.h>

namespace quillowmar::netscan {
namespace {

TEST(ParseCIDR, NormalisesAndCounts) {
  struct Case {
    std::string in, prefix;
    int count;
  };
  for (const Case& c : std::vector<Case>{
           {"10.1.2.77/24", "10.1.2.0/24", 256},
           {"  192.168.5.0/31\n", "192.168.5.0/31", 2},
           {"192.168.5.9/32", "192.168.5.9/32", 1},
           {"10.0.0.0/20", "10.0.0.0/20", 4096},
           {"172.16.31.255/20", "172.16.16.0/20", 4096},
       }) {
    auto r = ParseCIDR(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->prefix.String(), c.prefix) << c.in;
    EXPECT_EQ(r->count, c.count) << c.in;
  }
}

TEST(ParseCIDR, Refusals) {
  const std::string kTooLarge = "das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)";
  const std::string kNotScannable = "dieses Netzwerk kann nicht gescannt werden";
  auto invalid = [](const std::string& in) {
    return "„" + in + "“ ist kein gültiges IPv4-Netzwerk (Beispiel: 192.168.1.0/24)";
  };
  struct Case {
    std::string in, msg;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.0/19", kTooLarge},
           {"10.0.0.0/8", kTooLarge},
           {"127.0.0.0/24", kNotScannable},
           {"127.5.5.5/32", kNotScannable},
           {"224.0.0.0/24", kNotScannable},
           {"239.1.2.3/24", kNotScannable},
           {"0.0.0.0/24", kNotScannable},
           {"0.0.0.1/20", kNotScannable},  // the network address is 0.0.0.0
           {"192.168.1.1", invalid("192.168.1.1")},
           {"fd00::/64", invalid("fd00::/64")},
           {"::ffff:192.168.1.0/120", invalid("::ffff:192.168.1.0/120")},
           {" 10.0.0.0/33 ", invalid(" 10.0.0.0/33 ")},
           {"10.0.0.256/24", invalid("10.0.0.256/24")},
           {"10.0.0/24", invalid("10.0.0/24")},
           {"10.0.0.0/-1", invalid("10.0.0.0/-1")},
           {"10.0.0.0/", invalid("10.0.0.0/")},
           {"10.0.0.0/08", invalid("10.0.0.0/08")},
           {"10.0.0.0/024", invalid("10.0.0.0/024")},
           {"10.0.0.0/00", invalid("10.0.0.0/00")},
           {"", invalid("")},
       }) {
    auto r = ParseCIDR(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg) << c.in;
  }
}

TEST(NormalizeMAC, Forms) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:5E"},
           {" 00-1A-2b-3C-4d-5E\t", "00:1A:2B:3C:4D:5E"},
           {"001a.2b3c.4d5e", "00:1A:2B:3C:4D:5E"},
           {"0:1a:2b:3c:4d:5e", ""},               // single digits are not a standard form
           {"00:1a:2b:3c:4d:5e:6f:70", ""},        // 8 bytes
           {"00:1a:2b:3c:4d", ""},
           {"zz:1a:2b:3c:4d:5e", ""},
           {"00:1a:2b:3c:4d:5e:", ""},
           {"", ""},
       }) {
    EXPECT_EQ(NormalizeMAC(c.in), c.out) << c.in;
  }
}

TEST(SanitizePorts, KeepsFirstValidAndCaps) {
  EXPECT_EQ(SanitizePorts({0, 80, 80, 70000, 22}), (std::vector<int>{80, 22}));
  EXPECT_EQ(SanitizePorts({}), DefaultPorts());
  EXPECT_EQ(SanitizePorts({0, -5, 65536}), DefaultPorts());
  std::vector<int> twenty;
  for (int i = 1; i <= 20; i++) twenty.push_back(1000 + i);
  auto got = SanitizePorts(twenty);
  EXPECT_EQ(got, std::vector<int>(twenty.begin(), twenty.begin() + 16));
  // The default list handed out is a copy of its own.
  auto d = SanitizePorts({});
  d[0] = 1;
  EXPECT_EQ(DefaultPorts()[0], 445);
}

TEST(Records, JsonShape) {
  ScanRun run;
  run.CIDR = "10.0.0.0/24";
  run.State = "running";
  Target t;
  t.IP = "10.0.0.5";
  run.Found.push_back(t);
  EXPECT_EQ(base::json::Encode(run),
            R"({"cidr":"10.0.0.0/24","state":"running","scanned":0,"total":0,)"
            R"("found":[{"ip":"10.0.0.5","ports":[],"windows":false}]})");
  ScanRun empty;
  EXPECT_EQ(base::json::Encode(empty), R"({"cidr":"","state":"","scanned":0,"total":0,"found":[]})");
  auto req = base::json::Decode<Request>(R"({"CIDR":"10.0.0.0/24","ports":[22,80]})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->CIDR, "10.0.0.0/24");
  EXPECT_EQ(req->Ports, (std::vector<int>{22, 80}));
  EXPECT_FALSE(base::json::Decode<Request>(R"({"cidr":"10.0.0.0/24","ports":"22"})"));
  EXPECT_FALSE(base::json::Decode<Request>(R"("10.0.0.0/24")"));
}

}  // namespace
}  // namespace quillowmar::netscan
