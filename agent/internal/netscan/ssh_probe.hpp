// The SSH probe: the version a server announces in its first line, before
// any key exchange.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/netscan/probe_io.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

namespace quillowmar::netscan {

// sshVersionOf is the software version of an identification line
// ("SSH-2.0-OpenSSH_9.2p1 Debian" gives "OpenSSH_9.2p1 Debian").
std::string sshVersionOf(std::string_view reply);

// sshProber is the exchange with one SSH port, driven by runProbes;
// readLimit starts once connected.
class sshProber : public probe {
 public:
  sshProber(const base::Ctx& ctx, const std::string& ip, int port, base::Duration readLimit);
  bool step() override;
  std::string version;

 private:
  bool end();
  base::Ctx ctx_;
  base::Duration readLimit_;
  bool opened_ = false, connected_ = false;
};

std::string sshBanner(const base::Ctx& ctx, const std::string& ip, int port = 22,
                      base::Duration readLimit = base::milliseconds(1500));

}  // namespace quillowmar::netscan
