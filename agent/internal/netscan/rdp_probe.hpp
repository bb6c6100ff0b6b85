// The RDP probe: a connection request asking for TLS, then the host name in
// the certificate the server's TLS handshake presents.
#pragma once

#include <string>

#include "agent/internal/netscan/probe_io.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::netscan {

// The RDP connection request asking for TLS and CredSSP.
std::string rdpRequest();

// rdpProber is the exchange with one RDP port, driven by runProbes; limit
// starts once connected.
class rdpProber : public probe {
 public:
  rdpProber(const base::Ctx& ctx, const std::string& ip, int port, base::Duration limit);
  bool step() override;
  std::string name;

 private:
  enum class phase { kConnect, kSend, kRead, kHandshake };
  bool end();
  base::Ctx ctx_;
  base::Duration limit_;
  bool opened_ = false;
  phase phase_ = phase::kConnect;
  std::string request_;
};

std::string rdpCertName(const base::Ctx& ctx, const std::string& ip, int port = 3389,
                        base::Duration limit = base::milliseconds(2500));

}  // namespace quillowmar::netscan
