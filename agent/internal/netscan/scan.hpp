// The scan engine: sweeps one IPv4 network with ICMP echo and TCP connects
// from a bounded set of workers, merges the neighbour table, identifies the
// hosts found and reports its progress about once a second. Its probes and
// collaborators come in as function values, so the engine itself does no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/netscan/identity.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/netscan/netscan.hpp"

namespace quillowmar::netscan {

inline constexpr int kMaxWorkers = 256;
inline constexpr base::Duration kScanTimeout = base::minutes(30);
inline constexpr base::Duration kProgressInterval = base::seconds(1);
inline constexpr size_t kMaxFound = 1024;
inline constexpr int kParallelLookups = 32;
inline constexpr int kParallelIdentify = 32;

// dialFunc answers whether a TCP connect to "address:port" succeeded.
using dialFunc = std::function<bool(const base::Ctx&, const std::string& address)>;
// pingFunc answers whether the dotted IP answered an echo request.
using pingFunc = std::function<bool(const base::Ctx&, const std::string& ip)>;
// lookupFunc finds a display name for the dotted IP (empty: none).
using lookupFunc = std::function<std::string(const base::Ctx&, const std::string& ip)>;
// neighborMap: dotted IP -> canonical MAC.
using neighborMap = std::map<std::string, std::string>;
using neighborFunc = std::function<neighborMap()>;
using updateFunc = std::function<void(const ScanRun&)>;

// withServicePorts appends the service ports the list does not hold yet.
std::vector<int> withServicePorts(std::vector<int> ports);

// addresses lists the swept addresses of a prefix in ascending order
// (host order): without network and broadcast address up to /30.
std::vector<uint32_t> addresses(const Prefix& prefix);

// probeAddress pings one address and tries each port in order; a responsive
// address (echo or an open port) is also looked up by name.
std::pair<bool, Target> probeAddress(const base::Ctx& ctx, const std::string& ip, const std::vector<int>& ports,
                              const dialFunc& dial, const pingFunc& ping, const lookupFunc& lookup);

// addNeighbors gives the found targets their MACs and appends the swept
// addresses known only from the neighbour table, looked up by name.
std::vector<Target> addNeighbors(const base::Ctx& ctx, std::vector<Target> found,
                                 const std::vector<uint32_t>& addrs, const neighborMap& neighbors,
                                 const lookupFunc& lookup);

// identifyAll identifies every target, 32 at a time.
void identifyAll(const base::Ctx& ctx, std::vector<Target>& found, const identifyFunc& identify);

// scan runs a whole scan and returns the final run; update receives a copy
// of the run at every report, the final one included. Blocks until the end.
ScanRun scan(const base::Ctx& ctx, const Request& request, const dialFunc& dial, const pingFunc& ping,
             ScanRun run, const lookupFunc& lookup, const neighborFunc& neighborTable,
             const identifyFunc& identify, const updateFunc& update);

}  // namespace quillowmar::netscan
