// SSDP/UPnP identification: a unicast search to the host, then its UPnP
// description document, fetched only from that host over plain HTTP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/netscan/http_get.hpp"
#include "agent/internal/netscan/probe_io.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::netscan {

struct upnpInfo {
  std::string Name, Manufacturer, Model, Server;
};

std::string ssdpSearch();  // the 94-byte M-SEARCH

struct ssdpReply {
  std::string server;    // cleaned
  std::string location;  // trimmed
};
ssdpReply parseSSDPReply(std::string_view datagram);

// descriptionTarget checks a LOCATION: plain http and the probed host only.
struct httpTarget {
  int port = 80;
  std::string hostHeader, target;
};
std::optional<httpTarget> descriptionTarget(std::string_view location, std::string_view ip);

// parseDescription fills Name, Manufacturer and Model from a document.
void parseDescription(std::string_view body, upnpInfo& info);

class ssdpProbe : public probe {
 public:
  ssdpProbe(const base::Ctx& ctx, const std::string& address, base::Duration limit = base::milliseconds(1500),
            base::Duration fetch = base::seconds(1));
  bool step() override;
  void stop() override;
  upnpInfo result;

 private:
  enum class phase { kSend, kRead, kFetch };
  base::Ctx ctx_;
  std::string ip_;
  base::Duration fetch_;
  bool opened_ = false;
  phase phase_ = phase::kSend;
  probeTime ssdpDeadline_;
  std::string search_, reply_;
  httpGet get_;
  void finishFetch();
};

upnpInfo ssdpIdentify(const base::Ctx& ctx, const std::string& address,
                      base::Duration limit = base::milliseconds(1500), base::Duration fetch = base::seconds(1));

}  // namespace quillowmar::netscan
