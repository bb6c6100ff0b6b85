// SNMP identification: the system description and name of a device, asked
// with one SNMPv2c GetRequest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/netscan/probe_io.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::netscan {

struct berElement {
  uint8_t tag = 0;
  std::string_view content, rest;
};

std::string snmpRequest(std::string_view community);
// berRead reads one BER element (short or one/two-byte long lengths).
std::optional<berElement> berRead(std::string_view bytes);
// parseSNMPResponse gives (system description, system name).
std::pair<std::string, std::string> parseSNMPResponse(std::string_view bytes);

class snmpProbe : public probe {
 public:
  snmpProbe(const base::Ctx& ctx, const std::string& address, base::Duration limit = base::milliseconds(1200));
  bool step() override;
  std::string descr, name;

 private:
  bool opened_ = false;
  bool sent_ = false;
  std::string request_;
};

std::pair<std::string, std::string> snmpIdentify(const base::Ctx& ctx, const std::string& address,
                                                 base::Duration limit = base::milliseconds(1200));

}  // namespace quillowmar::netscan
