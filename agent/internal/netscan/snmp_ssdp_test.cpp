#include <gtest/gtest.h>

#include "agent/internal/netscan/smb.hpp"
#include "agent/internal/netscan/snmp.hpp"
#include "agent/internal/netscan/ssdp.hpp"
#include "agent/internal/netscan/test_servers.hpp"

namespace quillowmar::netscan {
namespace {

using testing::hex;
using testing::stream;
using testing::tcpServer;
using testing::udpServer;
using testing::unhex;

TEST(SNMPRequest, ByteExact) {
  std::string req = snmpRequest("public");
  EXPECT_EQ(req.size(), 54u);
  EXPECT_EQ(hex(req),
            "30 34 02 01 01 04 06 70 75 62 6C 69 63 A0 27 02 01 01 02 01 00 02 01 00 30 1C "
            "30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0C 06 08 2B 06 01 02 01 01 05 00 05 00");
}

TEST(BERRead, Lengths) {
  struct {
    std::string in;
    bool ok;
    size_t content, rest;
  } cases[] = {
      {unhex("04 02 41 42 FF"), true, 2, 1},
      {unhex("04 81 03 41 42 43"), true, 3, 0},
      {unhex("04 82 00 02 41 42"), true, 2, 0},
      {unhex("04 83 00 00 01 41"), false, 0, 0},  // three length bytes
      {unhex("04 80 41 00 00"), false, 0, 0},     // indefinite
      {unhex("04 03 41 42"), false, 0, 0},        // content runs past the end
      {unhex("04 82 00"), false, 0, 0},
      {unhex("04"), false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto e = berRead(c.in);
    ASSERT_EQ(e.has_value(), c.ok) << hex(c.in);
    if (!e) continue;
    EXPECT_EQ(e->tag, 0x04);
    EXPECT_EQ(e->content.size(), c.content);
    EXPECT_EQ(e->rest.size(), c.rest);
  }
}

std::string octets(const std::string& s) { return der(0x04, {s}); }
const std::string kDescrOID = unhex("06 08 2B 06 01 02 01 01 01 00");
const std::string kNameOID = unhex("06 08 2B 06 01 02 01 01 05 00");

std::string response(uint8_t pduTag, const std::vector<std::string>& bindings) {
  std::string zero = unhex("02 01 00");
  return der(0x30, {unhex("02 01 01"), octets("public"),
                    der(pduTag, {unhex("02 01 01"), zero, zero, der(0x30, bindings)})});
}

std::string vb(const std::string& oid, const std::string& value) { return der(0x30, {oid, value}); }

TEST(SNMPResponse, Cases) {
  std::string longDescr(200, 'd');
  struct {
    const char* what;
    std::string bytes;
    std::string descr, name;
  } cases[] = {
      {"both", response(0xA2, {vb(kDescrOID, octets("HP LaserJet\r\nM404")), vb(kNameOID, octets("laser-01"))}),
       "HP LaserJet M404", "laser-01"},
      {"noSuchObject for the name",
       response(0xA2, {vb(kDescrOID, octets("Linux nas")), vb(kNameOID, unhex("81 00"))}), "Linux nas", ""},
      {"report PDU", response(0xA8, {vb(kDescrOID, octets("x"))}), "", ""},
      {"trap PDU", response(0xA7, {vb(kDescrOID, octets("x"))}), "", ""},
      {"cut to 120", response(0xA2, {vb(kDescrOID, octets(longDescr))}), std::string(120, 'd'), ""},
      {"name cut to 64", response(0xA2, {vb(kNameOID, octets(std::string(80, 'n')))}), "", std::string(64, 'n')},
      {"three-byte length", unhex("30 83 00 00 10") + std::string(16, '\0'), "", ""},
      {"broken binding ends the walk",
       response(0xA2, {vb(kDescrOID, octets("first")), unhex("30 7F 00"), vb(kNameOID, octets("never"))}),
       "first", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    auto [descr, name] = parseSNMPResponse(c.bytes);
    EXPECT_EQ(descr, c.descr) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
  }
}

TEST(SNMPIdentify, AgainstLoopbackServer) {
  testing::guarded<std::string> got;
  udpServer srv([&](const std::string& req) -> std::optional<std::string> {
    got.set(req);
    return response(0xA2, {vb(kDescrOID, octets("Synology DSM")), vb(kNameOID, octets("nas"))});
  });
  auto [descr, name] = snmpIdentify(base::Background(), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(descr, "Synology DSM");
  EXPECT_EQ(name, "nas");
  EXPECT_EQ(got.get(), snmpRequest("public"));

  udpServer mute([](const std::string&) { return std::nullopt; });
  auto t0 = std::chrono::steady_clock::now();
  auto quiet = snmpIdentify(base::Background(), "127.0.0.1:" + std::to_string(mute.port()), std::chrono::milliseconds(100));
  EXPECT_EQ(quiet.first + quiet.second, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(SSDPSearch, ByteExact) {
  std::string s = ssdpSearch();
  EXPECT_EQ(s.size(), 94u);
  EXPECT_EQ(hex(s), hex("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
                        "ST: ssdp:all\r\n\r\n"));
}

TEST(SSDPReply, HeaderNamesInAnyCaseAndSpacing) {
  ssdpReply r = parseSSDPReply(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nserver: first\r\nLocation : http://10.0.0.5:49152/a.xml \r\n"
      "Server:  Linux/5.10 UPnP/1.0 \x01 MiniUPnPd\r\nnolocation\r\n\r\n");
  EXPECT_EQ(r.server, "Linux/5.10 UPnP/1.0 MiniUPnPd");
  EXPECT_EQ(r.location, "http://10.0.0.5:49152/a.xml");
  EXPECT_EQ(parseSSDPReply("LOCATION:http://h/x").location, "http://h/x");
  EXPECT_EQ(parseSSDPReply("location").location, "");
  ssdpReply bare = parseSSDPReply("HTTP/1.1 200 OK\nSERVER: old box\nLOCATION: http://h/x\n\n");
  EXPECT_EQ(bare.server, "old box");
  EXPECT_EQ(bare.location, "http://h/x");
}

TEST(SSDPDescription, TargetOnlyOnTheProbedHostOverHTTP) {
  struct {
    std::string location;
    bool ok;
    int port;
    std::string target;
  } cases[] = {
      {"http://10.0.0.5:49152/rootDesc.xml", true, 49152, "/rootDesc.xml"},
      {"http://10.0.0.5/desc?x=1", true, 80, "/desc?x=1"},
      {"http://10.0.0.5", true, 80, "/"},
      {"http://10.0.0.6:49152/rootDesc.xml", false, 0, ""},
      {"https://10.0.0.5/desc.xml", false, 0, ""},
      {"HTTP://10.0.0.5/desc.xml", false, 0, ""},
      {"http://10.0.0.5.evil.example/desc.xml", false, 0, ""},
      {"http://user@10.0.0.6/", false, 0, ""},
      {"http://10.0.0.5:99999/", false, 0, ""},
      {"not a url", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto t = descriptionTarget(c.location, "10.0.0.5");
    ASSERT_EQ(t.has_value(), c.ok) << c.location;
    if (!t) continue;
    EXPECT_EQ(t->port, c.port) << c.location;
    EXPECT_EQ(t->target, c.target) << c.location;
  }
}

TEST(SSDPDescription, Elements) {
  upnpInfo u;
  parseDescription("<root><device><FRIENDLYNAME>\n  Living Room  \n</friendlyname>"
                   "<manufacturer><b>bold</b></manufacturer><modelName>Play:5</modelName></device></root>",
                   u);
  EXPECT_EQ(u.Name, "Living Room");
  EXPECT_EQ(u.Manufacturer, "");  // markup inside does not match
  EXPECT_EQ(u.Model, "Play:5");

  upnpInfo latin1;
  parseDescription("<friendlyName>K\xfc" "che</friendlyName><modelName>" + std::string(201, 'x') + "</modelName>", latin1);
  EXPECT_EQ(latin1.Name, "Kche");
  EXPECT_EQ(latin1.Model, "");  // more than 200 characters
}

TEST(SSDPIdentify, FetchesOnlyFromTheProbedHost) {
  tcpServer other([](stream& s) {
    s.readUntil("\r\n\r\n");
    s.write("HTTP/1.1 200 OK\r\n\r\n<friendlyName>Elsewhere</friendlyName>");
  }, nullptr, "127.0.0.2");
  testing::guarded<std::string> got;
  tcpServer desc([&](stream& s) {
    got.set(s.readUntil("\r\n\r\n"));
    s.write("HTTP/1.1 200 OK\r\nContent-Length: 95\r\n\r\n"
            "<friendlyName>TV</friendlyName><manufacturer>Samsung</manufacturer><modelName>Q60</modelName>");
  });
  testing::guarded<std::string> location;
  udpServer ssdp([&](const std::string& req) -> std::optional<std::string> {
    if (req != ssdpSearch()) return std::nullopt;
    return "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nSERVER: Tizen UPnP/1.0\r\nLOCATION: " + location.get() + "\r\n\r\n";
  });
  std::string address = "127.0.0.1:" + std::to_string(ssdp.port());

  location.set("http://127.0.0.2:" + std::to_string(other.port()) + "/desc.xml");
  upnpInfo u = ssdpIdentify(base::Background(), address);
  EXPECT_EQ(u.Server, "Tizen UPnP/1.0");
  EXPECT_EQ(u.Name + u.Manufacturer + u.Model, "");
  EXPECT_EQ(other.accepted(), 0);

  location.set("http://127.0.0.1:" + std::to_string(desc.port()) + "/desc.xml?v=1");
  u = ssdpIdentify(base::Background(), address);
  EXPECT_EQ(u.Server, "Tizen UPnP/1.0");
  EXPECT_EQ(u.Name, "TV");
  EXPECT_EQ(u.Manufacturer, "Samsung");
  EXPECT_EQ(u.Model, "Q60");
  std::string request = got.get();
  EXPECT_EQ(request.substr(0, 30), "GET /desc.xml?v=1 HTTP/1.1\r\nHo");
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(desc.port()) + "\r\n"), std::string::npos);
}

// A UPnP stack may answer a unicast search from a port of its own: any port
// of the probed address counts, another address does not.
TEST(SSDPIdentify, RepliesFromAnyPortOfTheProbedAddress) {
  struct Case {
    std::vector<udpServer::reply> replies;
    std::string want;
  };
  const std::string other = "HTTP/1.1 200 OK\r\nSERVER: impostor\r\n\r\n";
  const std::string real = "HTTP/1.1 200 OK\r\nSERVER: Linux/6.1 UPnP/1.0 Portable SDK for UPnP devices/1.14\r\n\r\n";
  const Case cases[] = {
      {{{"127.0.0.1", real}}, "Linux/6.1 UPnP/1.0 Portable SDK for UPnP devices/1.14"},
      {{{"127.0.0.2", other}, {"127.0.0.1", real}}, "Linux/6.1 UPnP/1.0 Portable SDK for UPnP devices/1.14"},
      {{{"127.0.0.2", other}}, ""},
      {{{"", real}}, "Linux/6.1 UPnP/1.0 Portable SDK for UPnP devices/1.14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies.front().from);
    udpServer ssdp([&](const std::string& req) {
      return req == ssdpSearch() ? c.replies : std::vector<udpServer::reply>{};
    });
    upnpInfo u = ssdpIdentify(base::Background(), "127.0.0.1:" + std::to_string(ssdp.port()), base::milliseconds(300));
    EXPECT_EQ(u.Server, c.want);
  }
}

TEST(SSDPIdentify, FailedDownloadKeepsServer) {
  tcpServer closed([](stream&) {});
  udpServer ssdp([&](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nSERVER: box\r\nLOCATION: http://127.0.0.1:" + std::to_string(closed.port()) +
           "/d.xml\r\n\r\n";
  });
  upnpInfo u = ssdpIdentify(base::Background(), "127.0.0.1:" + std::to_string(ssdp.port()));
  EXPECT_EQ(u.Server, "box");
  EXPECT_EQ(u.Name, "");
}

}  // namespace
}  // namespace quillowmar::netscan
