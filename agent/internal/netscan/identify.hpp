// Device identification: the protocol probes of one host run side by side
// under one time limit, and their findings merge into an identity.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/netscan/identity.hpp"
#include "agent/internal/netscan/smb.hpp"
#include "agent/internal/netscan/ssdp.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

typedef struct x509_st X509;

namespace quillowmar::netscan {

// Time limits of the probes; tests shorten them.
struct identifyLimits {
  base::Duration whole = base::seconds(5);          // one host, all probes together
  base::Duration http = base::seconds(3);           // one HTTP exchange with its body
  base::Duration sshRead = base::milliseconds(1500);  // after connecting
  base::Duration rdp = base::milliseconds(2500);    // after connecting
  base::Duration smb = base::seconds(2);            // after connecting
  base::Duration snmp = base::milliseconds(1200);
  base::Duration ssdp = base::milliseconds(1500);
  base::Duration ssdpFetch = base::seconds(1);      // after the SSDP deadline
};

struct identifyConfig {
  identifyLimits limits;
  // The port actually dialled for a service port (tests run their servers
  // on free loopback ports); a port not listed is dialled as it is.
  std::map<int, int> portMap;
  int port(int service) const {
    auto it = portMap.find(service);
    return it == portMap.end() ? service : it->second;
  }
};

struct webInfo {
  std::string title, server, realm, certName, certOrg;
};

// The web ports, in the order their findings are preferred.
struct webPort {
  const char* scheme;
  int port;
};
inline constexpr std::array<webPort, 3> kWebPorts{{{"http", 80}, {"https", 443}, {"http", 8080}}};

// What the probes of one host found.
struct probeFindings {
  std::string snmpDescr, snmpName;
  smbIdentity smb;
  upnpInfo upnp;
  std::string sshVersion;
  std::string rdpName;
  std::array<webInfo, 3> web;  // by kWebPorts
};

identity deviceIdentify(const base::Ctx& ctx, const std::string& ip, const std::vector<int>& ports);
identity identifyWith(const base::Ctx& ctx, const std::string& ip, const std::vector<int>& ports,
                      const identifyConfig& cfg);
// mergeFindings applies the preference rules for Name, Info and Vendor.
identity mergeFindings(const probeFindings& f);

webInfo webProbe(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port,
                 base::Duration limit = base::seconds(3));
// webInfoOf evaluates a response (without the certificate fields).
webInfo webInfoOf(std::string_view server, std::string_view wwwAuthenticate, std::string_view body);
std::pair<std::string, std::string> certNames(X509* certificate);
std::string sshBanner(const base::Ctx& ctx, const std::string& ip, int port = 22,
                      base::Duration readLimit = base::milliseconds(1500));
std::string sshVersionOf(std::string_view reply);
std::string rdpCertName(const base::Ctx& ctx, const std::string& ip, int port = 3389,
                        base::Duration limit = base::milliseconds(2500));
// The RDP connection request asking for TLS and CredSSP.
std::string rdpRequest();

bool hostLike(std::string_view text);
std::string clean(std::string_view text, size_t limit);
std::string guessVendor(std::string_view text);
// htmlUnescape decodes HTML character references.
std::string htmlUnescape(std::string_view s);
// The expression engine matches only well-formed UTF-8, while device pages
// are often Latin-1: markInvalid replaces every byte that is not UTF-8 by
// one marker character (so that "." and "[^<]" match it as one character),
// dropMarks removes the markers from a match again (as clean would have
// removed the bytes).
std::string markInvalid(std::string_view s);
std::string dropMarks(std::string_view s);

}  // namespace quillowmar::netscan
