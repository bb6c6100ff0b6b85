#include "agent/internal/netscan/smb.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "agent/internal/netscan/test_servers.hpp"

namespace quillowmar::netscan {
namespace {

using testing::hex;
using testing::stream;
using testing::tcpServer;
using testing::unhex;

const char* kNegotiateHex =
    "00 00 00 66 "
    "FE 53 4D 42 40 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "24 00 01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 02 02";

const char* kSpnegoHex =
    "60 48 06 06 2B 06 01 05 05 02 A0 3E 30 3C A0 0E 30 0C 06 0A 2B 06 01 04 01 82 37 02 02 0A "
    "A2 2A 04 28 4E 54 4C 4D 53 53 50 00 01 00 00 00 05 82 08 02 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 0A 00 63 45 00 00 00 0F";

std::string negotiateRequest() { return smbFrame(smb2Header(0, 0) + smbNegotiateRequest()); }
std::string sessionSetupRequest() { return smbFrame(smb2Header(1, 1) + smbSessionSetupRequest(spnegoNegotiate())); }

TEST(SMBPackets, ByteExact) {
  EXPECT_EQ(negotiateRequest().size(), 106u);
  EXPECT_EQ(hex(negotiateRequest()), hex(unhex(kNegotiateHex)));
  EXPECT_EQ(spnegoNegotiate().size(), 74u);
  EXPECT_EQ(hex(spnegoNegotiate()), hex(unhex(kSpnegoHex)));

  std::string setup = sessionSetupRequest();
  ASSERT_EQ(setup.size(), 4u + 162u);
  EXPECT_EQ(hex(setup.substr(0, 4)), "00 00 00 A2");
  EXPECT_EQ(hex(setup.substr(4 + 12, 2)), "01 00");  // command SESSION_SETUP
  EXPECT_EQ(hex(setup.substr(4 + 24, 8)), "01 00 00 00 00 00 00 00");  // message id 1
  EXPECT_EQ(hex(setup.substr(4 + 64, 24)),
            "19 00 00 01 00 00 00 00 00 00 00 00 58 00 4A 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(setup.substr(4 + 88), spnegoNegotiate());
}

TEST(SMBPackets, DERLengths) {
  EXPECT_EQ(hex(derLen(0)), "00");
  EXPECT_EQ(hex(derLen(127)), "7F");
  EXPECT_EQ(hex(derLen(128)), "81 80");
  EXPECT_EQ(hex(derLen(255)), "81 FF");
  EXPECT_EQ(hex(derLen(256)), "82 01 00");
  EXPECT_EQ(hex(derLen(65535)), "82 FF FF");
  EXPECT_EQ(hex(der(0x04, {"ab", "c"})), "04 03 61 62 63");
}

std::string u16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string le16(uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

std::string avPair(uint16_t id, const std::string& value) { return le16(id) + le16(value.size()) + value; }

// challenge builds an NTLM CHALLENGE message with the target information
// right after its 56-byte fixed part.
std::string challenge(bool version, const std::string& info, int offsetOverride = -1, uint16_t build = 19045) {
  std::string m("NTLMSSP\0", 8);
  m += le32(2);
  m += le16(0) + le16(0) + le32(56);                       // target name fields
  m += le32(version ? 0x02898215 : 0x00898215);            // flags
  m += std::string(8, 'C');                                // server challenge
  m += std::string(8, '\0');                               // reserved
  m += le16(info.size()) + le16(info.size()) + le32(offsetOverride >= 0 ? offsetOverride : 56);
  m += std::string{10, 0} + le16(build) + std::string{0, 0, 0, 15};
  return m + info;
}

std::string fullInfo() {
  return avPair(2, u16("CORP")) + avPair(1, u16("WS0815")) + avPair(4, u16("corp.example")) +
         avPair(3, u16("ws0815.corp.example")) + avPair(0, "");
}

TEST(NTLMChallenge, Cases) {
  struct {
    const char* what;
    std::string bytes;
    std::string computer, domain, os;
    bool found;
  } cases[] = {
      {"full, behind an SMB2 header", std::string(68, 'x') + challenge(true, fullInfo()), "ws0815.corp.example",
       "CORP", "Windows 10.0 (Build 19045)", true},
      {"without VERSION", challenge(false, fullInfo()), "ws0815.corp.example", "CORP", "", true},
      {"without DNS name", challenge(true, avPair(1, u16("WS0815")) + avPair(2, u16("CORP"))), "WS0815", "CORP",
       "Windows 10.0 (Build 19045)", true},
      {"offset past the end", challenge(true, fullInfo(), 5000), "", "", "Windows 10.0 (Build 19045)", false},
      {"build in decimal", challenge(true, "", -1, 22631), "", "", "Windows 10.0 (Build 22631)", false},
      {"repeated id: the last counts", challenge(true, avPair(3, u16("a")) + avPair(3, u16("b"))), "b", "", "Windows 10.0 (Build 19045)", true},
      {"value past the end stops the walk", challenge(true, avPair(2, u16("D")) + le16(3) + le16(200) + "xx"), "", "D",
       "Windows 10.0 (Build 19045)", false},
      {"no CHALLENGE", std::string("NTLMSSP\0\x01\0\0\0", 12) + std::string(60, '\0'), "", "", "", false},
      {"too short", challenge(true, "").substr(0, 55), "", "", "", false},
  };
  for (const auto& c : cases) {
    smbResult r = parseNTLMChallenge(c.bytes);
    EXPECT_EQ(r.id.Computer, c.computer) << c.what;
    EXPECT_EQ(r.id.Domain, c.domain) << c.what;
    EXPECT_EQ(r.id.OS, c.os) << c.what;
    EXPECT_EQ(r.found, c.found) << c.what;
  }
}

TEST(UTF16LE, Decoding) {
  EXPECT_EQ(utf16le(u16("PC")), "PC");
  EXPECT_EQ(utf16le(unhex("E4 00 3D D8 00 DE")), "\xc3\xa4\xf0\x9f\x98\x80");  // ä 😀
  EXPECT_EQ(utf16le(unhex("3D D8 41 00")), "\xef\xbf\xbd" "A");                  // lone high surrogate
  EXPECT_EQ(utf16le(unhex("00 DC")), "\xef\xbf\xbd");                            // lone low surrogate
  EXPECT_EQ(utf16le(unhex("41 00 42")), "A");                                    // odd byte ignored
}

TEST(ReadSMBFrame, LengthOutOfRangeFailsWithoutReadingOn) {
  for (auto [len, ok] : {std::pair{70000u, false}, {63u, false}, {64u, true}, {65536u, true}}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    base::UniqueFd peer(sv[1]);
    conn c;
    c.adopt(base::UniqueFd(sv[0]));
    std::string header{0, static_cast<char>(len >> 16), static_cast<char>((len >> 8) & 0xFF),
                       static_cast<char>(len & 0xFF)};
    std::string body(ok ? len : 10, 'b');
    std::thread writer([&] { [[maybe_unused]] auto n = ::send(peer.Get(), (header + body).data(), header.size() + body.size(), MSG_NOSIGNAL); });
    std::string buf, msg;
    base::Error err;
    io st;
    while ((st = readSMBFrame(c, buf, msg, err)) == io::kWait) {
    }
    writer.join();
    if (ok) {
      EXPECT_EQ(st, io::kDone) << len;
      EXPECT_EQ(msg.size(), len);
      continue;
    }
    EXPECT_EQ(st, io::kFail);
    EXPECT_EQ(err.Message(), "bad SMB frame length " + std::to_string(len));
    std::string rest;
    EXPECT_EQ(c.readSome(rest, 100), io::kDone);
    EXPECT_EQ(rest.size(), 10u);  // the bytes behind the header are still unread
  }
}

std::string smb2Reply(uint16_t command, const std::string& body) {
  return smbFrame(smb2Header(command, command) + body);
}

TEST(SMBIdentify, AgainstLoopbackServer) {
  std::string gotNegotiate, gotSetup;
  smbResult r;
  {
    tcpServer srv([&](stream& s) {
      gotNegotiate = s.readExactly(106);
      s.write(smb2Reply(0, std::string(65, '\0')));
      gotSetup = s.readExactly(166);
      s.write(smb2Reply(1, std::string(8, '\0') + challenge(true, fullInfo())));
      s.read(1);
    });
    r = smbIdentify(base::Background(), "127.0.0.1:" + std::to_string(srv.port()));
  }  // the server's handler has ended
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.id.Computer, "ws0815.corp.example");
  EXPECT_EQ(r.id.Domain, "CORP");
  EXPECT_EQ(r.id.OS, "Windows 10.0 (Build 19045)");
  EXPECT_EQ(hex(gotNegotiate), hex(negotiateRequest()));
  EXPECT_EQ(hex(gotSetup), hex(sessionSetupRequest()));
}

TEST(SMBIdentify, SMB1ReplyGetsNoSessionSetup) {
  std::string after = "unset";
  smbResult r;
  {
    tcpServer srv([&](stream& s) {
      s.readExactly(106);
      std::string smb1 = "\xFFSMB" + std::string(60, '\0');
      s.write(smbFrame(smb1));
      after = s.read(1);  // the probe closes instead of going on
    });
    r = smbIdentify(base::Background(), "127.0.0.1:" + std::to_string(srv.port()));
  }
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.id.OS, "");
  EXPECT_EQ(after, "");
}

TEST(SMBIdentify, HugeFrameAndSilenceGiveNothing) {
  tcpServer huge([](stream& s) {
    s.readExactly(106);
    s.write(unhex("00 01 11 70") + std::string(100, 'x'));
    s.read(1);
  });
  EXPECT_FALSE(smbIdentify(base::Background(), "127.0.0.1:" + std::to_string(huge.port())).found);

  tcpServer silent([](stream& s) { s.read(1); });
  auto t0 = std::chrono::steady_clock::now();
  smbResult r = smbIdentify(base::Background(), "127.0.0.1:" + std::to_string(silent.port()), std::chrono::milliseconds(100));
  EXPECT_FALSE(r.found);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace quillowmar::netscan
