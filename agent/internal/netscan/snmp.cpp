#include "agent/internal/netscan/snmp.hpp"

#include <sys/socket.h>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/host_port.hpp"
#include "agent/internal/netscan/smb.hpp"

namespace quillowmar::netscan {

namespace {

constexpr std::string_view kSysDescr("\x2B\x06\x01\x02\x01\x01\x01\x00", 8);
constexpr std::string_view kSysName("\x2B\x06\x01\x02\x01\x01\x05\x00", 8);
constexpr size_t kReplyLimit = 1500;

std::string binding(std::string_view oid) {
  return der(0x30, {der(0x06, {std::string(oid)}), std::string("\x05\x00", 2)});
}

}  // namespace

std::string snmpRequest(std::string_view community) {
  const std::string zero("\x02\x01\x00", 3);
  std::string pdu = der(0xA0, {std::string("\x02\x01\x01", 3), zero, zero,
                               der(0x30, {binding(kSysDescr), binding(kSysName)})});
  return der(0x30, {std::string("\x02\x01\x01", 3), der(0x04, {std::string(community)}), pdu});
}

std::optional<berElement> berRead(std::string_view b) {
  if (b.size() < 2) return std::nullopt;
  berElement e;
  e.tag = static_cast<uint8_t>(b[0]);
  auto first = static_cast<unsigned char>(b[1]);
  size_t length = 0, start = 2;
  if ((first & 0x80) == 0) {
    length = first;
  } else {
    size_t count = first & 0x7F;
    if (count != 1 && count != 2) return std::nullopt;
    if (b.size() < 2 + count) return std::nullopt;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(b[2 + i]);
    start = 2 + count;
  }
  if (length > b.size() - start) return std::nullopt;
  e.content = b.substr(start, length);
  e.rest = b.substr(start + length);
  return e;
}

std::pair<std::string, std::string> parseSNMPResponse(std::string_view bytes) {
  std::pair<std::string, std::string> r;
  auto msg = berRead(bytes);
  if (!msg) return r;
  std::string_view in = msg->content;
  for (int i = 0; i < 2; ++i) {  // version, community
    auto e = berRead(in);
    if (!e) return r;
    in = e->rest;
  }
  auto pdu = berRead(in);
  if (!pdu || pdu->tag != 0xA2) return r;  // GetResponse only
  in = pdu->content;
  for (int i = 0; i < 3; ++i) {  // request id, error status, error index
    auto e = berRead(in);
    if (!e) return r;
    in = e->rest;
  }
  auto list = berRead(in);
  if (!list) return r;
  std::string_view bindings = list->content;
  while (!bindings.empty()) {
    auto b = berRead(bindings);
    if (!b) break;
    bindings = b->rest;
    auto oid = berRead(b->content);
    if (!oid) continue;
    auto value = berRead(oid->rest);
    if (!value || value->tag != 0x04) continue;
    if (oid->content == kSysDescr) r.first = clean(value->content, 120);
    if (oid->content == kSysName) r.second = clean(value->content, 64);
  }
  return r;
}

snmpProbe::snmpProbe(const base::Ctx& ctx, const std::string& address, base::Duration limit)
    : request_(snmpRequest("public")) {
  std::string ip;
  int port = 0;
  deadline_ = deadlineAfter(ctx, limit);
  opened_ = splitHostPort(address, ip, port) && c.open(ip, port, SOCK_DGRAM);
}

bool snmpProbe::step() {
  if (!opened_) return true;
  io st = io::kDone;
  if (!sent_) {
    st = c.write(request_);
    if (st == io::kWait) return false;
    sent_ = st == io::kDone;
  }
  if (sent_) {
    std::string reply;
    st = c.readSome(reply, kReplyLimit);
    if (st == io::kWait) return false;
    if (st == io::kDone) std::tie(descr, name) = parseSNMPResponse(reply);
  }
  c.close();
  opened_ = false;
  return true;
}

std::pair<std::string, std::string> snmpIdentify(const base::Ctx& ctx, const std::string& address,
                                                 base::Duration limit) {
  snmpProbe p(ctx, address, limit);
  runProbe(ctx, p);
  return {p.descr, p.name};
}

}  // namespace quillowmar::netscan
