// SSDP replies and UPnP descriptions come from any host on the scanned
// network: a description is only ever fetched from the probed address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/ssdp.hpp"
#include "internal/base/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = netscan::parseSSDPReply(in);
  if (!base::ValidUTF8(r.server) || base::RuneCount(r.server) > 80) __builtin_trap();
  if (auto t = netscan::descriptionTarget(r.location, "192.168.1.20")) {
    if (t->port < 1 || t->port > 65535 || t->target.empty() || t->target[0] != '/') __builtin_trap();
  }
  netscan::upnpInfo u;
  netscan::parseDescription(in, u);
  for (const auto* s : {&u.Name, &u.Manufacturer, &u.Model})
    if (!base::ValidUTF8(*s) || base::RuneCount(*s) > 64) __builtin_trap();
  return 0;
}
