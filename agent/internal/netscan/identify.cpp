#include "agent/internal/netscan/identify.hpp"

#include <algorithm>
#include <optional>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/host_port.hpp"
#include "agent/internal/netscan/rdp_probe.hpp"
#include "agent/internal/netscan/snmp.hpp"
#include "agent/internal/netscan/ssh_probe.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::netscan {

namespace {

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

}  // namespace

std::string guessVendor(std::string_view text) {
  std::string hay = " " + base::LowerASCII(text) + " ";
  for (const auto& row : kVendorTable)
    if (hay.find(row.keyword) != std::string::npos) return row.vendor;
  return {};
}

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
