#include "agent/internal/netscan/ssh_probe.hpp"

#include <sys/socket.h>

#include "agent/internal/netscan/device_text.hpp"

namespace quillowmar::netscan {

std::string sshVersionOf(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (line.substr(0, 4) != "SSH-") return {};
  line.remove_prefix(4);  // up to and including the first "-"
  size_t dash = line.find('-');
  if (dash == std::string_view::npos) return {};
  return clean(line.substr(dash + 1), 60);
}

sshProber::sshProber(const base::Ctx& ctx, const std::string& ip, int port, base::Duration readLimit)
    : ctx_(ctx), readLimit_(readLimit) {
  opened_ = c.open(ip, port, SOCK_STREAM);
}

bool sshProber::step() {
  if (!opened_) return true;
  if (!connected_) {
    io st = c.connect();
    if (st == io::kWait) return false;
    if (st == io::kFail) return end();
    connected_ = true;
    deadline_ = deadlineAfter(ctx_, readLimit_);
  }
  std::string reply;
  io st = c.readSome(reply, 255);
  if (st == io::kWait) return false;
  if (st == io::kDone) version = sshVersionOf(reply);
  return end();
}

bool sshProber::end() {
  c.close();
  return true;
}

std::string sshBanner(const base::Ctx& ctx, const std::string& ip, int port, base::Duration readLimit) {
  sshProber p(ctx, ip, port, readLimit);
  runProbe(ctx, p);
  return p.version;
}

}  // namespace quillowmar::netscan
