// Device identification: the protocol probes of one host run side by side
// under one time limit, and their findings merge into an identity.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/netscan/identity.hpp"
#include "agent/internal/netscan/smb.hpp"
#include "agent/internal/netscan/ssdp.hpp"
#include "agent/internal/netscan/web_probe.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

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

// guessVendor is the vendor a text names (the first keyword of a table of
// printer, storage, network and computer makers that occurs in it).
std::string guessVendor(std::string_view text);

}  // namespace quillowmar::netscan
