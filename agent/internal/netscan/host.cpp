#include "agent/internal/netscan/host.hpp"

#include "agent/internal/netscan/identify.hpp"
#include "agent/internal/netscan/names.hpp"
#include "agent/internal/netscan/netio.hpp"
#include "agent/internal/netscan/scan.hpp"

namespace quillowmar::netscan {

// A name asked by the scan never waits for a resolver thread.
static_assert(kResolverThreads >= kMaxWorkers + kParallelLookups);

ScanRun Host::Scan(const base::Ctx& ctx, const Request& req, ScanRun run, const scanUpdate& update) {
  // The probes of this scan share one I/O context, ended with the scan.
  netIO io;
  dialFunc dial = [&io](const base::Ctx& c, const std::string& a) { return io.tcpDial(c, a); };
  pingFunc ping = [&io](const base::Ctx& c, const std::string& ip) { return io.icmpPing(c, ip); };
  lookupFunc lookup = [&io](const base::Ctx& c, const std::string& ip) { return io.resolveName(c, ip); };
  return scan(ctx, req, dial, ping, std::move(run), lookup, neighborTable, deviceIdentify, update);
}

}  // namespace quillowmar::netscan
