#include "agent/internal/netscan/identify.hpp"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "agent/internal/netscan/host_port.hpp"
#include "agent/internal/netscan/http_get.hpp"
#include "agent/internal/netscan/snmp.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::netscan {

namespace {

// ---- UTF-8 helpers -------------------------------------------------------

// decodeRune reads one code point at s[i]; it returns its length, or 0 for
// an invalid sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto [rune, n] = base::DecodeRune(s, i);
  if (rune == base::kReplacementRune && n == 1) return 0;
  r = rune;
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


std::string asn1Text(const ASN1_STRING* s) {
  if (!s) return {};
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0 || !out) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::string firstSubjectEntry(X509* cert, int nid) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!subject) return {};
  int idx = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (idx < 0) return {};
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
}

// ---- the probes of this file ----------------------------------------------

class webProber : public probe {
 public:
  webProber(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port, base::Duration limit) {
    deadline_ = deadlineAfter(ctx, limit);
    bool tls = scheme == "https";
    if (scheme != "http" && !tls) return;
    opened_ = get_.start(c, ip, port, tls, joinHostPort(ip, port), "/");
  }
  bool step() override {
    if (!opened_) return true;
    io st = get_.step(c);
    if (st == io::kWait) return false;
    finish();
    return true;
  }
  void stop() override {
    if (opened_) finish();
    c.close();
  }
  webInfo info;

 private:
  void finish() {
    opened_ = false;
    httpResponse r = get_.response();
    if (r.ok) {
      info = webInfoOf(r.server, r.wwwAuthenticate, r.body);
      if (c.tls()) {
        if (x509Ptr cert = c.peerCert()) std::tie(info.certName, info.certOrg) = certNames(cert.get());
      }
    }
    c.close();
  }
  bool opened_ = false;
  httpGet get_;
};

class sshProber : public probe {
 public:
  sshProber(const base::Ctx& ctx, const std::string& ip, int port, base::Duration readLimit)
      : ctx_(ctx), readLimit_(readLimit) {
    opened_ = c.open(ip, port, SOCK_STREAM);
  }
  bool step() override {
    if (!opened_) return true;
    if (!connected_) {
      io st = c.connect();
      if (st == io::kWait) return false;
      if (st == io::kFail) return end();
      connected_ = true;
      deadline_ = deadlineAfter(ctx_, readLimit_);
    }
    std::string reply;
    io st = c.readSome(reply, 255);
    if (st == io::kWait) return false;
    if (st == io::kDone) version = sshVersionOf(reply);
    return end();
  }
  std::string version;

 private:
  bool end() {
    c.close();
    return true;
  }
  base::Ctx ctx_;
  base::Duration readLimit_;
  bool opened_ = false, connected_ = false;
};

class rdpProber : public probe {
 public:
  rdpProber(const base::Ctx& ctx, const std::string& ip, int port, base::Duration limit)
      : ctx_(ctx), limit_(limit), request_(rdpRequest()) {
    opened_ = c.open(ip, port, SOCK_STREAM);
  }
  bool step() override {
    if (!opened_) return true;
    io st = io::kDone;
    switch (phase_) {
      case phase::kConnect:
        if ((st = c.connect()) != io::kDone) break;
        deadline_ = deadlineAfter(ctx_, limit_);
        phase_ = phase::kSend;
        [[fallthrough]];
      case phase::kSend:
        if ((st = c.write(request_)) != io::kDone) break;
        phase_ = phase::kRead;
        [[fallthrough]];
      case phase::kRead: {
        std::string reply;
        if ((st = c.readSome(reply, 64)) != io::kDone) break;
        // TPKT (4) and X.224 connection confirm (7) come first; byte 11 is
        // the type of the RDP negotiation: 2 = response.
        if (reply.size() < 19 || static_cast<unsigned char>(reply[11]) != 2) return end();
        phase_ = phase::kHandshake;
      }
        [[fallthrough]];
      case phase::kHandshake:
        if ((st = c.handshake()) != io::kDone) break;
        if (x509Ptr cert = c.peerCert()) name = certNames(cert.get()).first;
        return end();
    }
    if (st == io::kWait) return false;
    return end();
  }
  std::string name;

 private:
  enum class phase { kConnect, kSend, kRead, kHandshake };
  bool end() {
    c.close();
    return true;
  }
  base::Ctx ctx_;
  base::Duration limit_;
  bool opened_ = false;
  phase phase_ = phase::kConnect;
  std::string request_;
};

template <class P>
void runOne(const base::Ctx& ctx, P& p) {
  probe* all[] = {&p};
  runProbes(ctx, all, probeTime::max());
}

const RE2& titleRE() {
  static const RE2 re("(?is)<title[^>]*>(.*?)</title>");
  return re;
}

const RE2& hostRE() {
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$");
  return re;
}

struct vendorRow {
  const char* keyword;
  const char* vendor;
};

// Searched in this order: the first row whose keyword occurs wins.
constexpr vendorRow kVendorTable[] = {
    {"brother", "Brother"}, {"hewlett", "HP"}, {"laserjet", "HP"}, {"officejet", "HP"}, {"jetdirect", "HP"},
    {"hp ", "HP"},
    {"canon", "Canon"}, {"epson", "Epson"}, {"ricoh", "Ricoh"}, {"kyocera", "Kyocera"}, {"xerox", "Xerox"},
    {"konica", "Konica Minolta"}, {"lexmark", "Lexmark"}, {"samsung", "Samsung"}, {"oki ", "OKI"},
    {"sharp", "Sharp"},
    {"synology", "Synology"}, {"diskstation", "Synology"}, {"qnap", "QNAP"}, {"asustor", "Asustor"},
    {"western digital", "Western Digital"},
    {"ubiquiti", "Ubiquiti"}, {"unifi", "Ubiquiti"}, {"edgeos", "Ubiquiti"}, {"mikrotik", "MikroTik"},
    {"routeros", "MikroTik"}, {"cisco", "Cisco"}, {"netgear", "Netgear"}, {"tp-link", "TP-Link"},
    {"d-link", "D-Link"}, {"zyxel", "Zyxel"}, {"fritz", "AVM"}, {"avm", "AVM"},
    {"pfsense", "Netgate (pfSense)"}, {"opnsense", "OPNsense"}, {"sophos", "Sophos"}, {"fortinet", "Fortinet"},
    {"fortigate", "Fortinet"}, {"aruba", "Aruba"}, {"juniper", "Juniper"}, {"lancom", "LANCOM"},
    {"hikvision", "Hikvision"}, {"dahua", "Dahua"}, {"axis ", "Axis"}, {"shelly", "Shelly"},
    {"tasmota", "Tasmota"}, {"sonos", "Sonos"}, {"philips hue", "Philips"}, {"apple", "Apple"},
    {"airport", "Apple"},
    {"vmware", "VMware"}, {"proxmox", "Proxmox"}, {"microsoft", "Microsoft"}, {"windows", "Microsoft"},
    {"eaton", "Eaton"}, {"apc ", "APC"}, {"dell", "Dell"}, {"supermicro", "Supermicro"}, {"idrac", "Dell"},
};
static_assert(std::size(kVendorTable) == 59);

struct entity {
  std::string_view name;
  char32_t first, second;
};

constexpr entity kEntities[] = {
#include "agent/internal/netscan/html_entities.inc"
};

// What numeric references to the C1 range mean in pages (windows-1252).
constexpr char32_t kC1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                              0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

const entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// unescapeAt decodes the reference at s[0] == '&' into out and returns how
// many bytes it took; 0 when there is none.
size_t unescapeAt(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t digits = i;
    uint32_t v = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9'                ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) break;
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    if (i == digits) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r = v;
    if (v >= 0x80 && v <= 0x9F) {
      r = kC1[v - 0x80];
    } else if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      r = 0xFFFD;
    }
    base::AppendRune(out, r);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && i <= 33 && isAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) return 0;
  if (const entity* e = findEntity(name)) {
    base::AppendRune(out, e->first);
    if (e->second) base::AppendRune(out, e->second);
    return i;
  }
  // The legacy names also stand without ";", before any other text.
  for (size_t j = std::min<size_t>(name.size() - 1, 6); j > 1; --j) {
    if (const entity* e = findEntity(name.substr(0, j))) {
      base::AppendRune(out, e->first);
      if (e->second) base::AppendRune(out, e->second);
      return j + 1;
    }
  }
  return 0;
}

}  // namespace

// ---- texts ----------------------------------------------------------------

std::string clean(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  size_t runes = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size() && runes < limit;) {
    char32_t r = 0;
    size_t n = decodeRune(text, i, r);
    if (n == 0) {  // not UTF-8: dropped
      ++i;
      continue;
    }
    std::string_view piece = text.substr(i, n);
    i += n;
    if (r < 32 || r == 127 || base::IsUnicodeSpace(r)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      ++runes;
      pendingSpace = false;
      if (runes >= limit) break;
    }
    out += piece;
    ++runes;
  }
  return out;
}

bool hostLike(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), hostRE())) return false;
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return false;
  std::string l = lower(text);
  for (const char* reserved : {"default", "unknown", "localhost", "example.com", "localhost.localdomain"})
    if (l == reserved) return false;
  return true;
}

std::string guessVendor(std::string_view text) {
  std::string hay = " " + lower(text) + " ";
  for (const auto& row : kVendorTable)
    if (hay.find(row.keyword) != std::string::npos) return row.vendor;
  return {};
}

std::string htmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t amp = s.find('&');
    out += s.substr(0, amp);
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp);
    size_t n = unescapeAt(s, out);
    if (n == 0) {
      out += '&';
      n = 1;
    }
    s.remove_prefix(n);
  }
  return out;
}

// U+FDD0, a noncharacter that no device text has reason to carry.
constexpr std::string_view kMark = "\xEF\xB7\x90";

std::string markInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += kMark;
      ++i;
    } else {
      out += s.substr(i, n);
      i += n;
    }
  }
  return out;
}

std::string dropMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at; (at = s.find(kMark)) != std::string_view::npos;) {
    out += s.substr(0, at);
    s.remove_prefix(at + kMark.size());
  }
  out += s;
  return out;
}

// ---- probes -----------------------------------------------------------------

webInfo webInfoOf(std::string_view server, std::string_view wwwAuthenticate, std::string_view body) {
  webInfo w;
  std::string text = markInvalid(body.substr(0, std::min(body.size(), kBodyLimit)));
  re2::StringPiece title;
  if (RE2::PartialMatch(text, titleRE(), &title))
    w.title = clean(htmlUnescape(dropMarks(std::string_view(title.data(), title.size()))), 80);
  w.server = clean(server, 60);
  if (size_t at = wwwAuthenticate.find("realm="); at != std::string_view::npos) {
    std::string_view realm = wwwAuthenticate.substr(at + 6);
    realm = realm.substr(0, realm.find(','));
    while (!realm.empty() && (realm.front() == '"' || realm.front() == ' ')) realm.remove_prefix(1);
    while (!realm.empty() && (realm.back() == '"' || realm.back() == ' ')) realm.remove_suffix(1);
    w.realm = clean(realm, 60);
  }
  return w;
}

std::pair<std::string, std::string> certNames(X509* certificate) {
  std::pair<std::string, std::string> r;
  if (!certificate) return r;
  std::vector<std::string> candidates;
  candidates.push_back(firstSubjectEntry(certificate, NID_commonName));
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) candidates.push_back(asn1Text(n->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  for (const auto& c : candidates) {
    if (hostLike(c)) {
      r.first = c;
      break;
    }
  }
  r.second = clean(firstSubjectEntry(certificate, NID_organizationName), 60);
  return r;
}

webInfo webProbe(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port,
                 base::Duration limit) {
  webProber p(ctx, scheme, ip, port, limit);
  runOne(ctx, p);
  return p.info;
}

std::string sshVersionOf(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (line.substr(0, 4) != "SSH-") return {};
  line.remove_prefix(4);  // up to and including the first "-"
  size_t dash = line.find('-');
  if (dash == std::string_view::npos) return {};
  return clean(line.substr(dash + 1), 60);
}

std::string sshBanner(const base::Ctx& ctx, const std::string& ip, int port, base::Duration readLimit) {
  sshProber p(ctx, ip, port, readLimit);
  runOne(ctx, p);
  return p.version;
}

std::string rdpRequest() {
  static const unsigned char kRequest[] = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
  return std::string(reinterpret_cast<const char*>(kRequest), sizeof(kRequest));
}

std::string rdpCertName(const base::Ctx& ctx, const std::string& ip, int port, base::Duration limit) {
  rdpProber p(ctx, ip, port, limit);
  runOne(ctx, p);
  return p.name;
}

// ---- orchestration and merge ------------------------------------------------

identity mergeFindings(const probeFindings& f) {
  identity id;
  webInfo web;
  auto pick = [&](std::string webInfo::*field) {
    for (const auto& w : f.web) {
      if (!(w.*field).empty()) {
        web.*field = w.*field;
        return;
      }
    }
  };
  for (auto field : {&webInfo::certName, &webInfo::certOrg, &webInfo::title, &webInfo::server, &webInfo::realm})
    pick(field);

  id.Name = f.upnp.Name;
  for (const std::string* cand : std::initializer_list<const std::string*>{&f.snmpName, &f.smb.Computer, &f.rdpName, &web.certName}) {
    if (hostLike(*cand)) {
      id.Name = *cand;
      break;
    }
  }

  std::vector<std::string> parts;
  if (!f.smb.Computer.empty()) {
    std::string w = std::string(base::TrimUnicodeSpace(f.smb.Domain + " " + f.smb.OS));
    if (!w.empty()) parts.push_back("Windows-Netzwerk: " + w);
  }
  if (!f.upnp.Manufacturer.empty()) parts.push_back(f.upnp.Manufacturer);
  if (std::string model = std::string(base::TrimUnicodeSpace(f.upnp.Model)); !model.empty()) parts.push_back("UPnP: " + model);
  if (!f.snmpDescr.empty()) parts.push_back("SNMP: " + f.snmpDescr);
  if (!web.title.empty()) {
    parts.push_back("Web: " + web.title);
  } else if (!web.realm.empty()) {
    parts.push_back("Web: " + web.realm);
  }
  if (!web.server.empty()) parts.push_back("Server: " + web.server);
  if (!f.sshVersion.empty()) parts.push_back("SSH: " + f.sshVersion);
  std::string info;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) info += " \u00B7 ";
    info += parts[i];
  }
  id.Info = clean(info, 240);

  if (!f.upnp.Manufacturer.empty()) {
    id.Vendor = f.upnp.Manufacturer;
  } else {
    id.Vendor = guessVendor(f.snmpDescr + " " + web.title + " " + web.realm + " " + web.server + " " + web.certOrg +
                            " " + f.upnp.Server + " " + f.upnp.Model + " " + id.Name);
  }
  return id;
}

identity identifyWith(const base::Ctx& ctx, const std::string& ip, const std::vector<int>& ports,
                      const identifyConfig& cfg) {
  auto [hostCtx, cancel] = base::WithTimeout(ctx, cfg.limits.whole);
  const auto& lim = cfg.limits;
  auto open = [&](int p) { return std::find(ports.begin(), ports.end(), p) != ports.end(); };

  snmpProbe snmp(hostCtx, joinHostPort(ip, cfg.port(161)), lim.snmp);
  ssdpProbe ssdp(hostCtx, joinHostPort(ip, cfg.port(1900)), lim.ssdp, lim.ssdpFetch);
  std::vector<probe*> all{&snmp, &ssdp};
  std::optional<smbProbe> smb;
  std::optional<sshProber> ssh;
  std::optional<rdpProber> rdp;
  std::array<std::optional<webProber>, 3> web;
  if (open(445)) all.push_back(&smb.emplace(hostCtx, joinHostPort(ip, cfg.port(445)), lim.smb));
  if (open(22)) all.push_back(&ssh.emplace(hostCtx, ip, cfg.port(22), lim.sshRead));
  if (open(3389)) all.push_back(&rdp.emplace(hostCtx, ip, cfg.port(3389), lim.rdp));
  for (size_t i = 0; i < kWebPorts.size(); ++i)
    if (open(kWebPorts[i].port))
      all.push_back(&web[i].emplace(hostCtx, kWebPorts[i].scheme, ip, cfg.port(kWebPorts[i].port), lim.http));

  runProbes(hostCtx, all, probeTime::max());
  cancel();

  probeFindings f;
  f.snmpDescr = snmp.descr;
  f.snmpName = snmp.name;
  f.upnp = ssdp.result;
  if (smb) f.smb = smb->result.id;
  if (ssh) f.sshVersion = ssh->version;
  if (rdp) f.rdpName = rdp->name;
  for (size_t i = 0; i < web.size(); ++i)
    if (web[i]) f.web[i] = web[i]->info;
  return mergeFindings(f);
}

identity deviceIdentify(const base::Ctx& ctx, const std::string& ip, const std::vector<int>& ports) {
  return identifyWith(ctx, ip, ports, identifyConfig{});
}

}  // namespace quillowmar::netscan
