/*
 * Tests identification from the bottom up: first the pure functions (text cleaning, names,
 * vendors, page, banner and certificate parsing, merging) on fixed inputs, then single probes
 * against loopback servers, and last identifyWith against several servers at once. The servers'
 * ports reach the probes as an argument or through identifyConfig::portMap. Where a test claims
 * that a probe ends early, it measures the time with the steady clock against a bound. The server
 * callbacks run while the test body waits in a probe, so whatever they capture must outlive the
 * server.
 */
#include "agent/internal/netscan/identify.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/html_entities.hpp"
#include "agent/internal/netscan/http_get.hpp"
#include "agent/internal/netscan/rdp_probe.hpp"
#include "agent/internal/netscan/snmp.hpp"
#include "agent/internal/netscan/ssdp.hpp"
#include "agent/internal/netscan/ssh_probe.hpp"
#include "agent/internal/netscan/test_servers.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::netscan {
namespace {

using testing::hex;
using testing::stream;
using testing::tcpServer;
using testing::testCert;
using testing::udpServer;

base::Ctx bg() { return base::Background(); }

TEST(Clean, Table) {
  // Bytes that are not UTF-8 vanish without a trace ("ok" and "done" join), whereas a control
  // character leaves a space. U+00A0 counts as white space. A cut can leave a space at the end:
  // "abc def" at 4 gives "abc ".
  struct {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  Laser\tPrinter \r\n 2000 ", 60, "Laser Printer 2000"},
      {"a\x01" "b\x7f" "c", 60, "a b c"},
      {"ok\xff\xfe" "done", 60, "okdone"},
      {"caf\xc3\xa9", 60, "caf\xc3\xa9"},
      {"abc def", 4, "abc "},
      {"abcdef", 3, "abc"},
      {"\xc2\xa0" "nbsp\xc2\xa0" "inside", 60, "nbsp inside"},
      {"", 10, ""},
  };
  // The input is shown in hex on failure, because several rows hold control characters or invalid
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.limit), c.want) << hex(c.in);
}

TEST(Clean, CutCountsCharactersNotBytes) {
  // Two bytes per character: 240 characters are 480 bytes, while a cut by bytes would leave only
  // 120 characters.
  std::string in;
  for (int i = 0; i < 300; ++i) in += "\xc3\xa4";  // ä
  std::string out = clean(in, 240);
  EXPECT_EQ(out.size(), 480u);
  EXPECT_EQ(base::RuneCount(out), 240u);
  EXPECT_TRUE(base::ValidUTF8(out));
}

TEST(HostLike, Table) {
  // The refused rows are of several kinds: a space, an underscore, a hyphen or dot at an end, an
  // address, placeholder names in differing case, and a length over 64. The last two rows pin that
  // limit from both sides.
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"DESKTOP-7Q2", true},
      {"nas.example.org", true},
      {"a", true},
      {"Laser Printer", false},
      {"_printer", false},
      {"192.168.1.5", false},
      {"Unknown", false},
      {"LOCALHOST", false},
      {"localhost.localdomain", false},
      {"example.com", false},
      {"default", false},
      {"host.", false},
      {"-host", false},
      {"host-", false},
      {"", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(hostLike(c.in), c.want) << c.in;
}

TEST(GuessVendor, Table) {
  // The result is the vendor's name from the table, not the text that matched: "iDRAC" gives
  // "Dell" and "FRITZ!Box" gives "AVM". Text without a keyword gives an empty string.
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"HP LaserJet M404", "HP"},
      {"Hewlett-Packard", "HP"},
      {"hp", "HP"},           // padded with spaces: "hp " matches
      {"hpx", ""},            // "hp " needs the space
      {"Brother HL-L2350 with hp ", "Brother"},  // table order, not text order
      {"Synology DiskStation", "Synology"},
      {"FRITZ!Box 7590", "AVM"},
      {"Linux pfSense", "Netgate (pfSense)"},
      {"AXIS M3045", "Axis"},
      {"oki", "OKI"},
      {"Windows Server", "Microsoft"},
      {"iDRAC", "Dell"},
      {"nothing known", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guessVendor(c.in), c.want) << c.in;
}

TEST(WebInfo, TitleHeadersRealm) {
  // The arguments are the Server header, the WWW-Authenticate header and the body. The title has
  // to be found despite an upper-case tag, an attribute and a line break within it; the break then
  // becomes one space.
  webInfo w = webInfoOf("  nginx/1.22 ", "Basic realm=\"Router Login\", charset=\"UTF-8\"",
                        "<html><head><TITLE lang=de>Drucker &amp;\nScanner</title></head>");
  EXPECT_EQ(w.title, "Drucker & Scanner");
  EXPECT_EQ(w.server, "nginx/1.22");
  EXPECT_EQ(w.realm, "Router Login");

  EXPECT_EQ(webInfoOf("", "", "<title>a</title><title>b</title>").title, "a");
  // Decoding has to come after the title was cut out of the page: done earlier, "<x>" would put a
  // tag inside the title. The decimal, hexadecimal and named forms give the same character.
  EXPECT_EQ(webInfoOf("", "", "<title>&lt;x&gt; &#228;&#xE4; &auml;</title>").title, "<x> \xc3\xa4\xc3\xa4 \xc3\xa4");
  // A challenge without a realm gives an empty one, not the rest of the header.
  EXPECT_EQ(webInfoOf("", "Digest nonce=1", "").realm, "");
  // A Latin-1 page still has a title; its stray bytes are dropped.
  EXPECT_EQ(webInfoOf("", "", "<title>B\xfcro Drucker</title>").title, "Bro Drucker");
  // The title must lie within the first 32768 bytes of the body.
  EXPECT_EQ(webInfoOf("", "", std::string(32768, ' ') + "<title>late</title>").title, "");
}

TEST(HTMLUnescape, Table) {
  // Zero, a surrogate and a number past the last code point become U+FFFD, while 150 is read as
  // windows-1252. Text that is no reference comes back unchanged, with its ampersand.
  struct {
    std::string in, want;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&Uuml;bersicht &ndash; Status", "\xc3\x9c" "bersicht \xe2\x80\x93 Status"},
      {"AT&T &copy 2024", "AT&T \xc2\xa9 2024"},   // legacy name without ";"
      {"&ampx", "&x"},
      {"&notin; &notit;", "\xe2\x88\x89 \xc2\xac" "it;"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#150; &#0; &#xD800; &#99999999;", "\xe2\x80\x93 \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd"},
      {"&NotAnEntity; & &# &#x;", "&NotAnEntity; & &# &#x;"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},  // two code points
  };
  for (const auto& c : cases) EXPECT_EQ(htmlUnescape(c.in), c.want) << c.in;
}

TEST(SSHVersion, Table) {
  // The version starts after the second hyphen, and later hyphens belong to it:
  // "SSH-1.99-Cisco-1.25" gives "Cisco-1.25". Without a second hyphen there is no version, and
  // text after the first line end is ignored.
  struct {
    std::string in, want;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.6 Debian\r\n", "OpenSSH_9.6 Debian"},
      {"SSH-2.0-dropbear\r\nmore", "dropbear"},
      {"SSH-2.0\r\n", ""},
      {"HTTP/1.1 400\r\n", ""},
      {"SSH-1.99-Cisco-1.25\n", "Cisco-1.25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sshVersionOf(c.in), c.want) << c.in;
}

TEST(CertNames, CommonNameThenDNSNames) {
  // The common name "localhost" says nothing about a device, so the first DNS entry takes its
  // place. The organisation has its runs of white space joined.
  testCert a("localhost", "ACME  Storage\tGmbH", {"DNS:nas.example.org", "DNS:other.example.org"});
  auto [name, org] = certNames(a.cert);
  EXPECT_EQ(name, "nas.example.org");
  EXPECT_EQ(org, "ACME Storage GmbH");

  // An address is no name, whether it stands as the common name or as an IP entry, so nothing is
  // left to return.
  testCert b("192.168.1.9", "", {"IP:192.168.1.9", "IP:10.0.0.1"});
  EXPECT_EQ(certNames(b.cert).first, "");
  EXPECT_EQ(certNames(b.cert).second, "");

  // A usable common name wins although a DNS entry exists.
  testCert c("printer-3", "", {"DNS:other.example.org"});
  EXPECT_EQ(certNames(c.cert).first, "printer-3");
}

TEST(RDP, RequestBytes) {
  // Nineteen bytes, as the length field 00 13 of the TPKT header says. E0 marks the X.224
  // connection request; the last eight bytes are the negotiation request, whose value 3 offers TLS
  // (1) and CredSSP (2).
  EXPECT_EQ(hex(rdpRequest()), "03 00 00 13 0E E0 00 00 00 00 00 01 00 08 00 03 00 00 00");
}

// The entries of web follow kWebPorts: 0 is port 80, 1 is 443, 2 is 8080. The server stands only
// at 1 and the realm only at 2, so the merge tests can tell which entry a part came from.
probeFindings sample() {
  probeFindings f;
  f.snmpDescr = "HP LaserJet M404";
  f.web[0].title = "Home";
  f.web[1].title = "Secure Home";
  f.web[1].server = "httpd";
  f.web[2].realm = "Admin";
  return f;
}

TEST(Merge, InfoPartsInOrder) {
  probeFindings f = sample();
  f.smb = {"pc1", "WORKGROUP", "Windows 10.0 (Build 19045)"};
  f.upnp = {"Living Room", "Sonos, Inc.", "  Play:1 ", "Linux UPnP/1.0"};
  f.sshVersion = "OpenSSH_9.2";
  identity id = mergeFindings(f);
  // Parts without findings would be left out; the others are joined by a middle dot in a fixed
  // order. "Home" of port 80 beats "Secure Home", the server comes from port 443 because port 80
  // has none, and the realm "Admin" is not shown since there is a title.
  EXPECT_EQ(id.Info,
            "Windows-Netzwerk: WORKGROUP Windows 10.0 (Build 19045) \u00B7 Sonos, Inc. \u00B7 UPnP: Play:1 \u00B7 "
            "SNMP: HP LaserJet M404 \u00B7 Web: Home \u00B7 Server: httpd \u00B7 SSH: OpenSSH_9.2");
  EXPECT_EQ(id.Vendor, "Sonos, Inc.");  // the UPnP manufacturer wins over the keywords
  // No SNMP name is set, so the SMB computer name is used, ahead of the UPnP name "Living Room".
  EXPECT_EQ(id.Name, "pc1");
}

TEST(Merge, VendorFromKeywordsAndRealmFallback) {
  probeFindings f = sample();
  // With both titles gone, the realm of port 8080 becomes the Web part.
  f.web[0].title.clear();
  f.web[1].title.clear();
  identity id = mergeFindings(f);
  EXPECT_EQ(id.Vendor, "HP");  // "laserjet", not "hewlett"
  EXPECT_EQ(id.Info, "SNMP: HP LaserJet M404 \u00B7 Web: Admin \u00B7 Server: httpd");
  // Descriptions, titles and realms do not serve as a name, so it stays empty.
  EXPECT_EQ(id.Name, "");
}

TEST(Merge, NameCandidates) {
  // The columns stand in order of preference. A candidate that is not like a host name is passed
  // over: "Laser Printer" yields to "PC2". The UPnP name comes last and may hold spaces, as "My
  // Friendly TV" does.
  struct {
    std::string snmp, smb, rdp, cert, upnp, want;
  } cases[] = {
      {"router1", "PC2", "rdp3", "cert4", "Friendly", "router1"},
      {"Laser Printer", "PC2", "rdp3", "cert4", "Friendly", "PC2"},
      {"", "", "rdp3", "cert4", "Friendly", "rdp3"},
      {"", "", "", "nas.example.org", "Friendly", "nas.example.org"},
      {"unknown", "", "", "", "My Friendly TV", "My Friendly TV"},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    probeFindings f;
    f.snmpName = c.snmp;
    f.smb.Computer = c.smb;
    f.rdpName = c.rdp;
    // Set on the last web port, so the merge has to look past two empty entries to find it.
    f.web[2].certName = c.cert;
    f.upnp.Name = c.upnp;
    EXPECT_EQ(mergeFindings(f).Name, c.want) << c.snmp << "/" << c.smb;
  }
}

TEST(Merge, ComputerWithoutDomainAndOS) {
  // The computer name goes to Name only. The network part of Info appears once the domain holds
  // visible text, so that no label stands there without a value.
  probeFindings f;
  f.smb.Computer = "FILESRV";
  identity id = mergeFindings(f);
  EXPECT_EQ(id.Name, "FILESRV");
  EXPECT_EQ(id.Info, "");
  f.smb.Domain = "\xc2\xa0";  // white space only
  EXPECT_EQ(mergeFindings(f).Info, "");
  f.smb.Domain = "CORP";
  EXPECT_EQ(mergeFindings(f).Info, "Windows-Netzwerk: CORP");
}

TEST(Merge, DescriptionCutAt240Characters) {
  probeFindings f;
  f.snmpDescr.clear();
  // Three bytes each: a cut at 240 bytes would leave the 6 characters of the label and 78 of
  // these, 84 in all instead of 240.
  for (int i = 0; i < 300; ++i) f.snmpDescr += "\xe2\x82\xac";  // €
  f.sshVersion = "x";
  identity id = mergeFindings(f);
  // The limit is on the whole of Info, label included, not on the description alone.
  EXPECT_EQ(base::RuneCount(id.Info), 240u);
  EXPECT_TRUE(base::ValidUTF8(id.Info));
  EXPECT_EQ(id.Info.substr(0, 6), "SNMP: ");
}

// ---- against loopback servers ----------------------------------------------

std::string httpAnswer(const std::string& statusLine, const std::string& headers, const std::string& body) {
  // headers must be empty or whole lines that end in CRLF, because Content-Length follows
  // directly. The length is taken from body, so the two cannot disagree.
  return statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(WebProbe, RedirectIsEvaluatedNotFollowed) {
  // Here only to count connections: a probe that followed the Location header would raise
  // accepted() above 0.
  tcpServer target([](stream& s) {
    s.readUntil("\r\n\r\n");
    s.write(httpAnswer("HTTP/1.1 200 OK", "", "<title>Elsewhere</title>"));
  });
  testing::guarded<std::string> got;
  // got is declared before this server and so outlives it; the callback writes to it by reference.
  tcpServer redirect([&](stream& s) {
    got.set(s.readUntil("\r\n\r\n"));
    s.write(httpAnswer("HTTP/1.1 302 Found",
                       "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/\r\nServer: mini\r\n",
                       "<title>Moved &amp;\r\n away</title>"));
  });
  webInfo w = webProbe(bg(), "http", "127.0.0.1", redirect.port());
  EXPECT_EQ(w.title, "Moved & away");
  EXPECT_EQ(w.server, "mini");
  EXPECT_EQ(target.accepted(), 0);
  std::string request = got.get();
  EXPECT_NE(request.find("GET / HTTP/1.1\r\n"), std::string::npos);
  // The Host header has to carry the port that was dialled, not the bare address.
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(redirect.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nUser-Agent: Quillowmar\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(WebProbe, EndsWithTheBodyAlthoughThePeerKeepsTheConnection) {
  tcpServer srv([](stream& s) {
    s.readUntil("\r\n\r\n");
    // 19 is the exact length of the body (7 + 4 + 8), and the only sign of its end, as the
    // connection stays open.
    s.write("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n<title>Kept</title>");
    s.read(1);  // holds the connection open
  });
  auto t0 = std::chrono::steady_clock::now();
  // The limit of 30 seconds is far above the bound checked below, so a probe that waited for the
  // peer to close would fail the test instead of passing late.
  webInfo w = webProbe(bg(), "http", "127.0.0.1", srv.port(), std::chrono::seconds(30));
  EXPECT_EQ(w.title, "Kept");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(WebProbe, ChunkedBodyAndRealm) {
  tcpServer srv([](stream& s) {
    s.readUntil("\r\n\r\n");
    // The chunks split the page as 7, 5 and 8 bytes, between the tags and the text, so the title
    // matches only once they are joined without their size lines.
    s.write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"NAS\"\r\nTransfer-Encoding: chunked\r\n\r\n"
            "7\r\n<title>\r\n5\r\nLogin\r\n8\r\n</title>\r\n0\r\n\r\n");
  });
  webInfo w = webProbe(bg(), "http", "127.0.0.1", srv.port());
  EXPECT_EQ(w.title, "Login");
  EXPECT_EQ(w.realm, "NAS");
}

// Header lines may end with a bare LF (old embedded servers), with CRLF, or
// mixed; chunk lines likewise.
TEST(HTTPResponse, BareLineFeeds) {
  struct Case {
    std::string raw;
    bool ok;
    int status;
    std::string server, body;
    bool complete;
  };
  // ok needs a finished header; complete needs the end of the body to be known. The fourth row has
  // neither a length nor chunks, so more could follow and complete is false. The 100 answer is
  // skipped for the 204 after it, which has no body. In the last row the chunk promises 3 bytes
  // and brings 2: the 2 are kept, but complete is false.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nServer: Boa/0.94\r\nContent-Length: 4\r\n\r\nbody", true, 200, "Boa/0.94", "body", true},
      {"HTTP/1.0 200 OK\nServer: Boa/0.94\nContent-Length: 4\n\nbody", true, 200, "Boa/0.94", "body", true},
      {"HTTP/1.0 200 OK\nServer: Boa/0.94\r\nContent-Length: 4\n\r\nbody", true, 200, "Boa/0.94", "body", true},
      {"HTTP/1.1 200 OK\r\nServer: a\r\n\nx\r\n", true, 200, "a", "x\r\n", false},
      {"HTTP/1.1 401 No\nWWW-Authenticate: Basic realm=\"r\"\nTransfer-Encoding: chunked\n\n3\nabc\n2\r\nde\r\n0\n\n",
       true, 401, "", "abcde", true},
      {"HTTP/1.1 100 Continue\n\nHTTP/1.1 204 None\nServer: s\n\n", true, 204, "s", "", true},
      {"HTTP/1.0 200 OK\nServer: Boa/0.94\n", false, 0, "", "", false},
      {"HTTP/1.0 200 OK\nServer: Boa/0.94\r\n\r", false, 0, "", "", false},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nab", true, 200, "", "ab", false},
  };
  for (const auto& c : cases) {
    // Names the raw answer in the message of whichever check below fails.
    SCOPED_TRACE(c.raw);
    httpResponse r = parseHTTPResponse(c.raw);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.server, c.server);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.complete, c.complete);
  }
}

TEST(WebProbe, BareLineFeedServer) {
  tcpServer srv([](stream& s) {
    s.readUntil("\r\n\r\n");
    // There is no Content-Length, so the body ends with the connection when the callback returns.
    s.write("HTTP/1.0 200 OK\nServer: GoAhead-Webs\nContent-Type: text/html\n\n<html><title>Camera</title></html>");
  });
  webInfo w = webProbe(bg(), "http", "127.0.0.1", srv.port());
  EXPECT_EQ(w.title, "Camera");
  EXPECT_EQ(w.server, "GoAhead-Webs");
}

TEST(WebProbe, HTTPSWithSelfSignedCertificate) {
  // A self-signed certificate must not end the handshake, since its names are findings themselves.
  // The DNS entry stands in for "localhost" here too.
  testCert cert("localhost", "Storage Maker", {"DNS:nas.example.org"});
  tcpServer srv(
      [](stream& s) {
        s.readUntil("\r\n\r\n");
        s.write(httpAnswer("HTTP/1.1 200 OK", "Server: tls-box\r\n", "<title>DiskStation</title>"));
      },
      &cert);
  webInfo w = webProbe(bg(), "https", "127.0.0.1", srv.port());
  EXPECT_EQ(w.title, "DiskStation");
  EXPECT_EQ(w.server, "tls-box");
  EXPECT_EQ(w.certName, "nas.example.org");
  EXPECT_EQ(w.certOrg, "Storage Maker");
}

TEST(WebProbe, NotHTTPOrClosedGivesNothing) {
  // Not HTTP: the probe gives up at once, though the peer stays.
  tcpServer garbage([](stream& s) {
    // The server speaks first, with a line that cannot begin an HTTP answer, and then holds the
    // connection. Only judging that line at once keeps the probe from waiting out its 30 seconds.
    s.write("SSH-2.0-x\r\n");
    s.read(1);
  });
  auto t0 = std::chrono::steady_clock::now();
  webInfo w = webProbe(bg(), "http", "127.0.0.1", garbage.port(), std::chrono::seconds(30));
  EXPECT_EQ(w.title + w.server + w.realm, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Takes the whole request and returns without writing a byte, so there is no header to parse.
  tcpServer silent([](stream& s) { s.readUntil("\r\n\r\n"); });
  w = webProbe(bg(), "http", "127.0.0.1", silent.port(), std::chrono::milliseconds(200));
  EXPECT_EQ(w.title + w.server, "");
}

TEST(SSHBanner, FromServer) {
  for (std::string line : {"SSH-2.0-dropbear\r\n", "SSH-2.0\r\n"}) {
    // line is captured by reference; srv is made anew in each round and is gone before line
    // changes.
    tcpServer srv([&](stream& s) { s.write(line); });
    EXPECT_EQ(sshBanner(bg(), "127.0.0.1", srv.port()), line == "SSH-2.0\r\n" ? "" : "dropbear");
  }
  // A server that says nothing: the read limit ends the probe.
  tcpServer quiet([](stream& s) { s.read(1); });
  auto t0 = std::chrono::steady_clock::now();
  // The short limit is the only thing that can end this call, because the server waits for a byte
  // itself.
  EXPECT_EQ(sshBanner(bg(), "127.0.0.1", quiet.port(), std::chrono::milliseconds(100)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// rdpServer answers the connection request with a negotiation response of
// the given type and then, for type 2, speaks TLS.
struct rdpServer {
  explicit rdpServer(const testCert* cert, unsigned char type = 2)
      : srv([this, cert, type](stream& s) {
          // Exactly the length of rdpRequest(): the bytes after it belong to the TLS handshake and
          // must be left for startTLS.
          request.set(s.readExactly(19));
          std::string reply = testing::unhex("03 00 00 13 0E D0 00 00 12 34 00 02 00 08 00 01 00 00 00");
          // Byte 11 is the first of the negotiation part, its type: 2 accepts and 3 refuses. The
          // rest of the reply stays the same, so a test for refusal checks that the probe reads
          // this byte.
          reply[11] = static_cast<char>(type);
          s.write(reply);
          // cert is kept as a pointer, so the certificate must be declared before the server and
          // outlive it.
          if (type == 2 && cert) s.startTLS(*cert);
        }) {}
  // Has to stay before srv: members are built in this order and destroyed in reverse, so the
  // callback finds request alive for as long as the server runs.
  testing::guarded<std::string> request;
  tcpServer srv;
};

TEST(RDPCertName, NegotiationThenTLS) {
  testCert cert("WS-0815.corp.example", "", {});
  rdpServer ok(&cert);
  // The common name comes back whole, with its domain.
  EXPECT_EQ(rdpCertName(bg(), "127.0.0.1", ok.srv.port()), "WS-0815.corp.example");
  EXPECT_EQ(hex(ok.request.get()), hex(rdpRequest()));

  rdpServer failure(&cert, 3);  // negotiation failure: no handshake
  EXPECT_EQ(rdpCertName(bg(), "127.0.0.1", failure.srv.port()), "");
}

// ---- the whole identification on loopback -----------------------------------

TEST(DeviceIdentify, ProbesSideBySideAndMerged) {
  tcpServer desc([](stream& s) {
    s.readUntil("\r\n\r\n");
    s.write(httpAnswer("HTTP/1.1 200 OK", "",
                       "<root><device><friendlyName> Wohnzimmer </friendlyName><modelName>Play:5</modelName>"
                       "</device></root>"));
  });
  // The answer only points to the description: its LOCATION names the port of desc, so the probe
  // needs a second step over TCP to learn the name and model.
  udpServer ssdp([&](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nSERVER: Linux UPnP/1.0\r\nLOCATION: http://127.0.0.1:" + std::to_string(desc.port()) +
           "/desc.xml\r\n\r\n";
  });
  udpServer snmp([](const std::string& req) -> std::optional<std::string> {
    // Any request but the exact one for the community "public" stays unanswered, which would leave
    // the name to UPnP and fail the test.
    if (req != snmpRequest("public")) return std::nullopt;
    // The reply holds the system name alone, no description, so Info below has no SNMP part.
    return testing::unhex(
        "30 2E 02 01 01 04 06 70 75 62 6C 69 63 A2 21 02 01 01 02 01 00 02 01 00 30 16"
        "30 14 06 08 2B 06 01 02 01 01 05 00 04 08 6C 61 73 65 72 2D 30 31");  // sysName "laser-01"
  });
  tcpServer web([](stream& s) {
    s.readUntil("\r\n\r\n");
    s.write(httpAnswer("HTTP/1.1 200 OK", "Server: HP HTTP Server\r\n", "<title>LaserJet Pro</title>"));
  });
  tcpServer ssh([](stream& s) { s.write("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"); });

  identifyConfig cfg;
  // The UDP services need entries too: a port not listed is dialled as it is, and the test would
  // reach for 161 and 1900 of the machine it runs on.
  cfg.portMap = {{161, snmp.port()}, {1900, ssdp.port()}, {80, web.port()}, {22, ssh.port()}};
  identity id = identifyWith(bg(), "127.0.0.1", {22, 80}, cfg);
  EXPECT_EQ(id.Name, "laser-01");
  // The device description names no manufacturer, so the vendor comes from keywords in the web
  // findings.
  EXPECT_EQ(id.Vendor, "HP");
  EXPECT_EQ(id.Info,
            "UPnP: Play:5 \u00B7 Web: LaserJet Pro \u00B7 Server: HP HTTP Server \u00B7 SSH: OpenSSH_9.2p1 Debian-2");

  // Without open TCP ports only the UDP probes run, and still identify.
  identity udpOnly = identifyWith(bg(), "127.0.0.1", {}, cfg);
  EXPECT_EQ(udpOnly.Name, "laser-01");
  EXPECT_EQ(udpOnly.Info, "UPnP: Play:5");
  // Still 1 after two identifications: the second, with an empty port list, made no connection to
  // either TCP server.
  EXPECT_EQ(web.accepted(), 1);
  EXPECT_EQ(ssh.accepted(), 1);
}

// A Windows-like host: SMB with NTLM, RDP and HTTPS, no SNMP or SSDP.
TEST(DeviceIdentify, WindowsHostNamedBySMB) {
  // Two bytes, low one first: 12 becomes 0C 00.
  auto le16 = [](size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  // UTF-16LE for ASCII text only: each character is followed by a zero byte, so the length
  // doubles.
  auto u16 = [](const std::string& a) {
    std::string o;
    for (char c : a) o += std::string{c, 0};
    return o;
  };
  // NTLM target information as entries of id, length in bytes and value: 2 is the domain ("CORP",
  // 8 bytes), 1 the computer ("WS0815", 12 bytes), and 0 with length 0 ends the list.
  std::string info = le16(2) + le16(8) + u16("CORP") + le16(1) + le16(12) + u16("WS0815") + le16(0) + le16(0);
  // The fixed part is 12 + 8 + 4 + 16 + 4 + 4 + 8 = 56 bytes, which is the offset 38 (hex) written
  // in it, so info must follow directly. After the offset comes the version: 0A 00 is 10.0, and 61
  // 58 is 0x5861, build 22625, as expected in Info below.
  std::string ntlm = std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(8, '\0') +
                     testing::unhex("15 82 89 02") + std::string(16, 'C') + le16(info.size()) + le16(info.size()) +
                     testing::unhex("38 00 00 00 0A 00 61 58 00 00 00 0F") + info;
  tcpServer smb([&](stream& s) {
    // The two reads must match the sizes of the probe's requests, 106 and 166 bytes. If a request
    // gets shorter, the server waits here and the computer name is lost.
    s.readExactly(106);
    s.write(smbFrame(smb2Header(0, 0) + std::string(65, '\0')));
    s.readExactly(166);
    s.write(smbFrame(smb2Header(1, 1) + std::string(8, '\0') + ntlm));
    s.read(1);
  });
  testCert rdpCert("WS0815.corp.example", "", {});
  rdpServer rdp(&rdpCert);
  testCert webCert("ws0815", "Dell Inc.", {});
  tcpServer https(
      [](stream& s) {
        s.readUntil("\r\n\r\n");
        // Basic is the second challenge in the header, so the realm has to be found behind
        // Negotiate. The body is empty, which leaves the realm as the Web part.
        s.write(httpAnswer("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Negotiate, Basic realm=\"Intranet\"\r\n", ""));
      },
      &webCert);
  udpServer mute([](const std::string&) { return std::nullopt; });

  identifyConfig cfg;
  // Neither UDP probe gets an answer, so both run to their limit; 100 ms keeps that wait short.
  cfg.limits.snmp = cfg.limits.ssdp = std::chrono::milliseconds(100);
  cfg.portMap = {{161, mute.port()}, {1900, mute.port()}, {445, smb.port()}, {3389, rdp.srv.port()}, {443, https.port()}};
  identity id = identifyWith(bg(), "127.0.0.1", {135, 445, 3389, 443}, cfg);
  EXPECT_EQ(id.Name, "WS0815");  // the SMB computer comes before the RDP and web certificates
  EXPECT_EQ(id.Info, "Windows-Netzwerk: CORP Windows 10.0 (Build 22625) \u00B7 Web: Intranet");
  EXPECT_EQ(id.Vendor, "Dell");  // from the certificate's organisation
}

TEST(DeviceIdentify, WholeLimitBoundsSilentServers) {
  udpServer mute([](const std::string&) { return std::nullopt; });
  tcpServer stall([](stream& s) { s.read(1); });
  identifyConfig cfg;
  // Below the default limit of each single probe, the shortest of which is one second, so the
  // whole limit is what ends them.
  cfg.limits.whole = std::chrono::milliseconds(150);
  for (int p : {161, 1900}) cfg.portMap[p] = mute.port();
  // One server stands for the six TCP services. It writes nothing, so no probe can find anything
  // in the time given.
  for (int p : {22, 80, 443, 445, 3389, 8080}) cfg.portMap[p] = stall.port();
  auto t0 = std::chrono::steady_clock::now();
  identity id = identifyWith(bg(), "127.0.0.1", {22, 80, 443, 445, 3389, 8080}, cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  // Running out of time is no error: the result is simply an empty identity.
  EXPECT_EQ(id.Name + id.Vendor + id.Info, "");
  EXPECT_LT(took, std::chrono::seconds(3));
  // Shows that a UDP probe did send its request; otherwise an identification that started nothing
  // would pass as well.
  EXPECT_GE(mute.received(), 1);
}

TEST(DeviceIdentify, CancelledContextEndsAtOnce) {
  udpServer mute([](const std::string&) { return std::nullopt; });
  identifyConfig cfg;
  for (int p : {161, 1900}) cfg.portMap[p] = mute.port();
  auto [ctx, cancel] = base::WithCancel(bg());
  // Cancelled before the call. Without that, the unanswered UDP probes would run for their default
  // 1200 and 1500 ms, which is over the bound of one second below.
  cancel();
  auto t0 = std::chrono::steady_clock::now();
  identity id = identifyWith(ctx, "127.0.0.1", {}, cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(id.Info, "");
}

}  // namespace
}  // namespace quillowmar::netscan
