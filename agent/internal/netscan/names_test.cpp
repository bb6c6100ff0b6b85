#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/internal/netscan/names.hpp"

namespace quillowmar::netscan {
namespace {

TEST(Neighbors, ListingLines) {
  const std::string listing =
      "? (192.168.1.1) at 0:1b:2c:d:4e:5f on en0 ifscope [ethernet]\n"
      "? (192.168.1.2) at (incomplete) on en0 ifscope [ethernet]\n"
      "? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]\n"
      "? (224.0.0.251) at 01:00:5e:00:00:fb on en0 ifscope permanent [ethernet]\n"
      "? (192.168.1.3) at 00:00:00:00:00:00 on en0 ifscope [ethernet]\n"
      "? (300.1.1.1) at 00:11:22:33:44:55 on en0 [ethernet]\n"
      "? (10.0.0.4) at 00-11-22-33-44-66 [ether] on eth0\n"
      "? (10.0.0.5) at 02:11:22:33:44:77 [ether] on eth0\n"
      "? (10.0.0.5) at 02:11:22:33:44:88 [ether] on eth0\n"
      "garbage line\n"
      "? (10.0.0.6) at a:b:c:d:e:f [ether] on eth0";  // the last line without a line feed
  auto m = parseNeighbors(listing);
  EXPECT_EQ(m, (neighborMap{{"192.168.1.1", "00:1B:2C:0D:4E:5F"},
                            {"10.0.0.4", "00:11:22:33:44:66"},
                            {"10.0.0.5", "02:11:22:33:44:88"},
                            {"10.0.0.6", "0A:0B:0C:0D:0E:0F"}}));
  EXPECT_TRUE(parseNeighbors("").empty());
}

TEST(Neighbors, PadMAC) {
  EXPECT_EQ(padMAC("0:1b:2c:d:4e:5f"), "00:1b:2c:0d:4e:5f");
  EXPECT_EQ(padMAC("0-1b-2c-d-4e-5f"), "00:1b:2c:0d:4e:5f");
  EXPECT_EQ(padMAC("00:11:22:33:44:55"), "00:11:22:33:44:55");
  EXPECT_EQ(padMAC(""), "");
}

TEST(Neighbors, LocalAddressesHaveCanonicalMACs) {
  for (auto& [ip, mac] : localAddresses()) {
    uint32_t a;
    EXPECT_TRUE(ParseIPv4(ip, a)) << ip;
    EXPECT_EQ(NormalizeMAC(mac), mac) << ip;
    EXPECT_NE(mac, "");
  }
}

// withPath runs fn with PATH set to dir only.
template <class F>
void withPath(const std::string& dir, F fn) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir.c_str(), 1);
  fn();
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(Neighbors, TableIsTheCacheUnderTheOwnInterfaces) {
  char tmpl[] = "/tmp/qm-arp-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const auto own = localAddresses();
  // A stand-in for the system's listing: one foreign entry, and one for an
  // own address with a different MAC when this machine has one.
  // (PATH holds only the stand-in: the script uses shell built-ins alone.)
  std::string script = "#!/bin/sh\n[ \"$*\" = \"-an\" ] || exit 3\necho '? (10.250.0.9) at 2:0:0:0:0:9 [ether] on eth0'\n";
  if (!own.empty()) script += "echo '? (" + own.begin()->first + ") at 02:de:ad:be:ef:01 [ether] on eth0'\n";
  {
    std::ofstream f(dir + "/arp");
    f << script;
  }
  ::chmod((dir + "/arp").c_str(), 0755);
  withPath(dir, [&] {
    auto t = neighborTable();
    EXPECT_EQ(t["10.250.0.9"], "02:00:00:00:00:09");
    for (auto& [ip, mac] : own) EXPECT_EQ(t[ip], mac) << ip;  // the interface's MAC wins
  });
  // A failing listing, and none at all: only the own addresses.
  {
    std::ofstream f(dir + "/arp");
    f << "#!/bin/sh\necho '? (10.250.0.9) at 2:0:0:0:0:9 [ether] on eth0'\nexit 1\n";
  }
  withPath(dir, [&] { EXPECT_EQ(neighborTable(), own); });
  std::filesystem::remove(dir + "/arp");
  withPath(dir, [&] { EXPECT_EQ(neighborTable(), own); });
  std::filesystem::remove_all(dir);
}

std::string nbEntry(std::string name, uint8_t suffix, uint8_t flags) {
  name.resize(15, ' ');
  name.push_back(static_cast<char>(suffix));
  name.push_back(static_cast<char>(flags));
  name.push_back('\0');
  return name;
}

std::string nbReply(const std::vector<std::string>& entries, uint8_t rcode = 0, uint8_t answers = 1) {
  std::string r(56, '\0');
  r[0] = 'N';
  r[1] = 'B';
  r[2] = '\x84';
  r[3] = static_cast<char>(rcode);
  r[7] = static_cast<char>(answers);
  r.push_back(static_cast<char>(entries.size()));
  for (auto& e : entries) r += e;
  return r;
}

TEST(NetBIOS, Request) {
  const std::string r = nbstatRequest();
  ASSERT_EQ(r.size(), 50u);
  const std::string want = std::string("NB\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x20", 13) + "CK" +
                           std::string(30, 'A') + std::string("\x00\x00\x21\x00\x01", 5);
  EXPECT_EQ(r, want);
}

TEST(NetBIOS, Replies) {
  std::string zeroPadded = nbEntry("", 0x00, 0x04);
  zeroPadded.replace(0, 15, std::string("NAS\0\0\0\0\0\0\0\0\0\0\0\0", 15));
  std::string high = nbEntry("BAD\xc3\xa4", 0x00, 0x04);
  struct Case {
    std::string name, reply, want;
  };
  for (const Case& c : std::vector<Case>{
           {"padded with spaces", nbReply({nbEntry("WORKGROUP", 0x00, 0x84), nbEntry("DESKTOP-1", 0x00, 0x04)}),
            "DESKTOP-1"},
           {"padded with zero bytes", nbReply({zeroPadded}), "NAS"},
           {"group names only", nbReply({nbEntry("WORKGROUP", 0x00, 0x84), nbEntry("WORKGROUP", 0x1e, 0x84)}), ""},
           {"a byte above 126 is passed over", nbReply({high, nbEntry("GOOD", 0x00, 0x04)}), "GOOD"},
           {"other suffixes", nbReply({nbEntry("SRV", 0x20, 0x04), nbEntry("SRV2", 0x00, 0x04)}), "SRV2"},
           {"error response", nbReply({nbEntry("X", 0x00, 0x04)}, 3), ""},
           {"no answer", nbReply({nbEntry("X", 0x00, 0x04)}, 0, 0), ""},
           {"56 bytes", std::string(56, '\0'), ""},
           {"entry cut short", nbReply({nbEntry("X", 0x00, 0x04)}).substr(0, 57 + 17), ""},
           {"count beyond the data", nbReply({nbEntry("Y", 0x00, 0x04)}).replace(56, 1, "\x09"), "Y"},
           {"blank name", nbReply({nbEntry("", 0x00, 0x04), nbEntry("Z", 0x00, 0x04)}), "Z"},
       }) {
    EXPECT_EQ(parseNBStat(c.reply), c.want) << c.name;
  }
}

TEST(MDNS, Query) {
  EXPECT_EQ(reverseName(0xc0a80114), "20.1.168.192.in-addr.arpa.");
  const std::string q = mdnsQuery("192.168.1.20");
  const std::string want = std::string("\0\0\0\0\0\x01\0\0\0\0\0\0", 12) + "\x02" "20" "\x01" "1" "\x03" "168" "\x03" "192" "\x07" "in-addr" "\x04" "arpa" +
                           std::string("\0\0\x0c\0\x01", 5);
  EXPECT_EQ(q, want);
  EXPECT_EQ(mdnsQuery("fe80::1"), "");
}

// answer builds a reply to the query with the given answer records.
std::string withAnswers(const std::string& query, int n, const std::string& records) {
  std::string m = query;
  m[2] = '\x84';
  m[7] = static_cast<char>(n);
  return m + records;
}

std::string rr(const std::string& owner, uint16_t type, const std::string& rdata) {
  std::string r = owner;
  r.push_back(static_cast<char>(type >> 8));
  r.push_back(static_cast<char>(type));
  r.append("\x80\x01\x00\x00\x00\x78", 6);
  r.push_back(static_cast<char>(rdata.size() >> 8));
  r.push_back(static_cast<char>(rdata.size()));
  return r + rdata;
}

TEST(MDNS, Answers) {
  const std::string q = mdnsQuery("192.168.1.20");
  const std::string ptrToQuestion = "\xc0\x0c";  // the question's name
  const std::string target = std::string("\x0bMacBook-Pro\x05local", 18) + std::string(1, '\0');
  EXPECT_EQ(parseMDNSAnswer(withAnswers(q, 1, rr(ptrToQuestion, 12, target))), "MacBook-Pro.local.");
  // An A record first, then a PTR whose target points into the first answer's rdata.
  std::string a = rr(ptrToQuestion, 1, std::string("\x0a\x00\x00\x01", 4));
  std::string m = withAnswers(q, 2, a + rr(ptrToQuestion, 12, std::string("\x04host") + "\xc0\x21"));
  EXPECT_EQ(parseMDNSAnswer(m), "host.arpa.");  // 0x21: the "arpa" label of the question
  EXPECT_EQ(parseMDNSAnswer(withAnswers(q, 0, "")), "");                                         // no answer
  EXPECT_EQ(parseMDNSAnswer(withAnswers(q, 1, rr(ptrToQuestion, 12, std::string(1, '\0')))), "");  // root target
  EXPECT_EQ(parseMDNSAnswer(withAnswers(q, 1, rr(ptrToQuestion, 12, target)).substr(0, 50)), "");  // cut short
  EXPECT_EQ(parseMDNSAnswer(withAnswers(q, 1, rr("\xc0\x40", 12, target))), "");  // pointer forward
  EXPECT_EQ(parseMDNSAnswer(""), "");
  EXPECT_EQ(parseMDNSAnswer(std::string(12, '\0')), "");
}

TEST(Names, Preference) {
  struct Case {
    std::string dns, nb, mdns, want;
  };
  for (const Case& c : std::vector<Case>{
           {"host.example.", "HOST", "host.local.", "host.example."},
           {"", "HOST", "host.local.", "HOST"},
           {"", "", "MacBook-Pro.local.", "MacBook-Pro.local."},
           {"", "", "", ""},
       }) {
    EXPECT_EQ(pickName(c.dns, c.nb, c.mdns), c.want);
  }
}

}  // namespace
}  // namespace quillowmar::netscan
