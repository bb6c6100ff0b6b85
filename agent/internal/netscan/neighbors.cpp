#include <ifaddrs.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#elif defined(__APPLE__)
#include <net/if_dl.h>
#endif
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <re2/re2.h>

#include <map>
#include <vector>

#include "agent/internal/netscan/names.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::netscan {

namespace {

const RE2& ipExpr() {
  static const RE2 re(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  return re;
}
const RE2& macExpr() {
  static const RE2 re(R"(\b[0-9A-Fa-f]{1,2}(?:[:-][0-9A-Fa-f]{1,2}){5}\b)");
  return re;
}

// Compiled once at start, as the listing parser may run on any task.
[[maybe_unused]] const bool kCompiled = (ipExpr(), macExpr(), true);

std::string lowerHexMAC(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out.push_back(':');
    out += base::Format("%02x", b[i]);
  }
  return out;
}

// hardwareAddress gives the 6 bytes of an interface's link-layer address
// entry, or nullptr for other entries and other lengths.
const uint8_t* hardwareAddress(const sockaddr* sa) {
#if defined(__linux__)
  if (sa->sa_family != AF_PACKET) return nullptr;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  return ll->sll_halen == 6 ? ll->sll_addr : nullptr;
#elif defined(__APPLE__)
  if (sa->sa_family != AF_LINK) return nullptr;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(sa);
  return dl->sdl_alen == 6 ? reinterpret_cast<const uint8_t*>(LLADDR(dl)) : nullptr;
#else
  (void)sa;
  return nullptr;
#endif
}

}  // namespace

std::string padMAC(std::string_view text) {
  std::string out;
  size_t start = 0;
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = ':';
  }
  for (;;) {
    size_t end = s.find(':', start);
    std::string_view part = std::string_view(s).substr(start, end == std::string::npos ? s.npos : end - start);
    if (start) out.push_back(':');
    if (part.size() == 1) out.push_back('0');
    out.append(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

neighborMap parseNeighbors(std::string_view text) {
  neighborMap out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    re2::StringPiece in(line.data(), line.size()), ipm, macm;
    if (!ipExpr().Match(in, 0, in.size(), RE2::UNANCHORED, &ipm, 1)) continue;
    if (!macExpr().Match(in, 0, in.size(), RE2::UNANCHORED, &macm, 1)) continue;
    std::vector<uint8_t> mac;
    if (!ParseMAC(padMAC(std::string_view(macm.data(), macm.size())), mac) || mac.size() != 6) continue;
    if (mac[0] & 1) continue;  // broadcast and multicast
    std::string ip(ipm.data(), ipm.size());
    uint32_t addr = 0;
    if (!ParseIPv4(ip, addr)) continue;
    std::string norm = NormalizeMAC(lowerHexMAC(mac));
    if (norm.empty() || norm == "00:00:00:00:00:00") continue;
    out[ip] = norm;
  }
  return out;
}

neighborMap readNeighbors(const base::Ctx& ctx) {
  auto [arpCtx, cancel] = base::WithTimeout(ctx, kArpTimeout);
  base::Command cmd;
  cmd.argv = {"arp", "-an"};
  auto out = base::Output(arpCtx, cmd);
  cancel();
  if (!out) return {};
  return parseNeighbors(*out);
}

neighborMap localAddresses() {
  neighborMap out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, std::string> macs;        // interface -> MAC
  std::vector<std::pair<std::string, std::string>> addrs;  // interface, dotted IPv4
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (const uint8_t* hw = hardwareAddress(i->ifa_addr)) {
      macs[i->ifa_name] = NormalizeMAC(lowerHexMAC(std::vector<uint8_t>(hw, hw + 6)));
    } else if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      addrs.emplace_back(i->ifa_name, FormatIPv4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        const uint8_t* b = in6->sin6_addr.s6_addr + 12;
        addrs.emplace_back(i->ifa_name, FormatIPv4(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 |
                                                   uint32_t{b[2]} << 8 | b[3]));
      }
    }
  }
  ::freeifaddrs(list);
  for (auto& [name, ip] : addrs) {
    auto it = macs.find(name.substr(0, name.find(':')));  // "eth0:1" is an address label of eth0
    if (it != macs.end() && !it->second.empty() && it->second != "00:00:00:00:00:00") out[ip] = it->second;
  }
  return out;
}

neighborMap neighborTable() {
  neighborMap table = readNeighbors(base::Background());
  for (auto& [ip, mac] : localAddresses()) table[ip] = mac;
  return table;
}

}  // namespace quillowmar::netscan
