// Host access: the transport rule for host mode, "host_auth" and the grant
// check before a session is admitted. The grant table belongs to the read
// loop; the failure limiter is the agent's and thread-safe.
#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "agent/client/agent.hpp"
#include "agent/client/host_password.hpp"
#include "internal/base/wipe.hpp"
#include "internal/password/password.hpp"

namespace quillowmar::client {

bool hostTransportAllowed(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") return true;
  if (scheme != "ws") return false;
  std::string host(u->encoded_host_address());
  if (u->host_type() == boost::urls::host_type::ipv6) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&a6, &loop, sizeof a6) == 0) return true;
    // An IPv4-mapped loopback address counts as loopback too.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  if (u->host_type() != boost::urls::host_type::ipv4) return false;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

base::Status agent::handleHostAuth(connState& cs, protocol::Control& msg) {
  if (!hostMode()) return base::Ok();
  auto now = clock_->Mono();
  // Expired grants are dropped on each request, so ids that never start a session do not pile up.
  // A grant whose limit is exactly now stays, in step with validHostGrant.
  for (auto it = cs.grants.begin(); it != cs.grants.end();) {
    it = it->second.expires < now ? cs.grants.erase(it) : std::next(it);
  }
  auto [grant, reason] = authorizeHost(msg);
  if (reason.empty()) cs.grants[msg.SessionID] = std::move(grant);
  // Blanked after the check, whatever its outcome, and before the reply goes out.
  blankSecret(msg.Password);
  // The hash check's frames held the password too.
  base::WipeStack();
  protocol::Control r;
  r.Type = "host_auth_reply";
  r.SessionID = msg.SessionID;
  r.Accept = reason.empty();
  r.Message = reason;
  return reply(cs, r);
}

std::pair<hostGrant, std::string> agent::authorizeHost(const protocol::Control& req) {
  if (opts.HostPasswordPath.empty() || req.SessionID.empty()) return {{}, kHostAuthUnavailable};
  // The lock is tested before the file is read and the password verified, so a locked-out attempt
  // costs little and does not count as a further failure.
  if (hostAttempts.Locked(kHostKey)) return {{}, kHostAuthLimited};
  auto hash = readHostPasswordHash(opts.HostPasswordPath);
  if (!hash) {
    if (base::Is(hash.error(), base::ErrorKind::kNotExist)) return {{}, kHostAuthNotConfigured};
    log->Printf("read host password hash: %v", hash.error());
    return {{}, kHostAuthUnavailable};
  }
  auto match = password::Verify(req.Password, *hash);
  if (!match) {
    log->Printf("verify host password hash: %v", match.error());
    return {{}, kHostAuthUnavailable};
  }
  // Only a real mismatch counts towards the lock; the error returns above leave the limiter alone.
  if (!*match) {
    hostAttempts.Fail(kHostKey);
    return {{}, kHostAuthInvalid};
  }
  hostAttempts.Reset(kHostKey);
  return {hostGrant{req.SessionID, std::move(*hash), clock_->Mono() + kGrantLifetime}, ""};
}

bool agent::validHostGrant(const hostGrant& g, const std::string& sid) {
  if (sid.empty() || g.sid != sid) return false;
  if (clock_->Mono() > g.expires) return false;
  auto hash = readHostPasswordHash(opts.HostPasswordPath);
  if (!hash) {
    log->Printf("read host password hash at session start: %v", hash.error());
    return false;
  }
  // Compares the text kept at grant time with the file as it is now, so a changed password ends
  // the grants issued under the old one.
  return *hash == g.hash;
}

}  // namespace quillowmar::client
