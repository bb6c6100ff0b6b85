#include "agent/internal/netscan/rdp_probe.hpp"

#include <sys/socket.h>

#include "agent/internal/netscan/web_probe.hpp"

namespace quillowmar::netscan {

std::string rdpRequest() {
  static const unsigned char kRequest[] = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
  return std::string(reinterpret_cast<const char*>(kRequest), sizeof(kRequest));
}

rdpProber::rdpProber(const base::Ctx& ctx, const std::string& ip, int port, base::Duration limit)
    : ctx_(ctx), limit_(limit), request_(rdpRequest()) {
  opened_ = c.open(ip, port, SOCK_STREAM);
}

bool rdpProber::step() {
  if (!opened_) return true;
  io st = io::kDone;
  switch (phase_) {
    case phase::kConnect:
      if ((st = c.connect()) != io::kDone) break;
      deadline_ = deadlineAfter(ctx_, limit_);
      phase_ = phase::kSend;
      [[fallthrough]];
    case phase::kSend:
      if ((st = c.write(request_)) != io::kDone) break;
      phase_ = phase::kRead;
      [[fallthrough]];
    case phase::kRead: {
      std::string reply;
      if ((st = c.readSome(reply, 64)) != io::kDone) break;
      // TPKT (4) and X.224 connection confirm (7) come first; byte 11 is
      // the type of the RDP negotiation: 2 = response.
      if (reply.size() < 19 || static_cast<unsigned char>(reply[11]) != 2) return end();
      phase_ = phase::kHandshake;
    }
      [[fallthrough]];
    case phase::kHandshake:
      if ((st = c.handshake()) != io::kDone) break;
      if (x509Ptr cert = c.peerCert()) name = certNames(cert.get()).first;
      return end();
  }
  if (st == io::kWait) return false;
  return end();
}

bool rdpProber::end() {
  c.close();
  return true;
}

std::string rdpCertName(const base::Ctx& ctx, const std::string& ip, int port, base::Duration limit) {
  rdpProber p(ctx, ip, port, limit);
  runProbe(ctx, p);
  return p.name;
}

}  // namespace quillowmar::netscan
