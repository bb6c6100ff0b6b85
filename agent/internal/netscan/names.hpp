// The neighbour table (the system's ARP cache and the machine's own
// interfaces) and the message formats of the name lookups: the NetBIOS node
// status exchange and the multicast DNS reverse query. The lookups
// themselves run on the scan's I/O context (netio.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/netscan/scan.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::netscan {

inline constexpr base::Duration kArpTimeout = base::seconds(10);

// neighborTable is the ARP cache overlaid with the machine's own addresses
// (where both know an address, the interface's MAC wins).
neighborMap neighborTable();
// readNeighbors runs "arp -an" (at most 10 s) and parses its output; any
// failure gives an empty map.
neighborMap readNeighbors(const base::Ctx& ctx);
// parseNeighbors reads an ARP listing: per line the first IPv4-looking and
// the first MAC-looking text; unicast, non-zero MACs only.
neighborMap parseNeighbors(std::string_view text);
// padMAC puts a 0 before every single-digit group ("0:1b:2c:d:4e:5f").
std::string padMAC(std::string_view text);
// localAddresses maps the IPv4 addresses of the machine's interfaces that
// have a 6-byte hardware address to that address.
neighborMap localAddresses();

// nbstatRequest is the 50-byte NetBIOS node status request for "*".
std::string nbstatRequest();
// parseNBStat takes the workstation name from a node status reply.
std::string parseNBStat(std::string_view reply);

// mdnsQuery packs the PTR question for the reverse name of a dotted IPv4
// address (empty when the address does not parse).
std::string mdnsQuery(std::string_view ip);
// reverseName is "d.c.b.a.in-addr.arpa." for a.b.c.d.
std::string reverseName(uint32_t addr);
// parseMDNSAnswer gives the target of the first PTR answer with a
// non-empty name, as written with its final dot; empty for anything else.
std::string parseMDNSAnswer(std::string_view msg);

// pickName is the first non-empty name in the order reverse DNS, NetBIOS,
// multicast DNS.
std::string pickName(const std::string& dns, const std::string& netbios, const std::string& mdns);

}  // namespace quillowmar::netscan
