// The records of network scans and deployments shared by the agent and its
// reports, and the request checks both sides apply: which network, which
// ports, which MAC address form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::netscan {

inline constexpr int kMinPrefixLen = 20;  // at most 4096 addresses
inline constexpr int kMaxPrefixLen = 32;
inline constexpr int kMaxRequestedPorts = 16;
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";

// The ports probed when a request names none that can be used.
inline const std::vector<int>& DefaultPorts() {
  static const std::vector<int> k{445, 3389, 5985, 5986, 139};
  return k;
}
// Ports probed on every scan besides the requested ones.
inline const std::vector<int>& ServicePorts() {
  static const std::vector<int> k{21, 22, 23, 80, 443, 515, 631, 8080, 9100};
  return k;
}
// An open port of this set marks a host as probably Windows.
inline bool WindowsPort(int port) {
  return port == 139 || port == 445 || port == 3389 || port == 5985 || port == 5986;
}

// Request is what a technician asks to scan.
struct Request {
  std::string CIDR;
  std::vector<int> Ports;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::tuple{Always("cidr", &Request::CIDR), OmitEmpty("ports", &Request::Ports)};
  }
};

// Target is one host found by a scan.
struct Target {
  std::string IP;
  std::string Hostname;
  std::vector<int> Ports;  // open TCP ports in probe order; written as [] when none
  bool Windows = false;
  std::string Vendor;
  std::string Info;
  std::string MAC;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::tuple{Always("ip", &Target::IP),           OmitEmpty("hostname", &Target::Hostname),
                      Always("ports", &Target::Ports),     Always("windows", &Target::Windows),
                      OmitEmpty("vendor", &Target::Vendor), OmitEmpty("info", &Target::Info),
                      OmitEmpty("mac", &Target::MAC)};
  }
  bool operator==(const Target&) const = default;
};

// ScanRun is the state of one scan, reported many times while it runs.
struct ScanRun {
  std::string CIDR;
  std::string State;
  std::string Message;
  std::string Technician;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int Scanned = 0;
  int Total = 0;
  std::vector<Target> Found;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::tuple{Always("cidr", &ScanRun::CIDR),
                      Always("state", &ScanRun::State),
                      OmitEmpty("message", &ScanRun::Message),
                      OmitEmpty("technician", &ScanRun::Technician),
                      OmitEmpty("started_at", &ScanRun::StartedAt),
                      OmitEmpty("finished_at", &ScanRun::FinishedAt),
                      Always("scanned", &ScanRun::Scanned),
                      Always("total", &ScanRun::Total),
                      Always("found", &ScanRun::Found)};
  }
};

// DeployRequest asks for a command to be run on a list of machines.
struct DeployRequest {
  std::vector<std::string> Targets;
  std::string Username;
  std::string Password;
  std::string Command;
  bool TrustHosts = false;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::tuple{Always("targets", &DeployRequest::Targets), Always("username", &DeployRequest::Username),
                      Always("password", &DeployRequest::Password), Always("command", &DeployRequest::Command),
                      OmitEmpty("trust_hosts", &DeployRequest::TrustHosts)};
  }
};

// DeployResult is one target's outcome.
struct DeployResult {
  std::string Target;
  std::string State;
  std::string Message;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::tuple{Always("target", &DeployResult::Target), Always("state", &DeployResult::State),
                      OmitEmpty("message", &DeployResult::Message)};
  }
};

// DeployRun is the state of one deployment.
struct DeployRun {
  std::string State;
  std::string Technician;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  std::vector<DeployResult> Results;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::tuple{Always("state", &DeployRun::State), OmitEmpty("technician", &DeployRun::Technician),
                      OmitEmpty("started_at", &DeployRun::StartedAt),
                      OmitEmpty("finished_at", &DeployRun::FinishedAt), Always("results", &DeployRun::Results)};
  }
};

// Active reports whether a run in this state is still going.
inline bool Active(std::string_view state) { return state == kStateRunning; }

// NetScan is what the client reaches the scanner through.
class NetScan {
 public:
  virtual ~NetScan() = default;
  using scanUpdate = std::function<void(const ScanRun&)>;
  using deployUpdate = std::function<void(const DeployRun&)>;
  // CanDeploy reports whether deployments are possible on this machine.
  virtual bool CanDeploy() = 0;
  // Deploy runs a deployment, reporting each state through update, and
  // returns the final run.
  virtual DeployRun Deploy(const base::Ctx& ctx, const DeployRequest& req, DeployRun run,
                           const deployUpdate& update) = 0;
  // Scan runs a scan, reporting each state through update, and returns the
  // final run. It blocks until the scan ends.
  virtual ScanRun Scan(const base::Ctx& ctx, const Request& req, ScanRun run, const scanUpdate& update) = 0;
};

// Prefix is an IPv4 network: its address (host order) and prefix length.
struct Prefix {
  uint32_t addr = 0;
  int bits = 0;
  // String is the address/length form, e.g. "192.168.1.0/24".
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

struct ParsedCIDR {
  Prefix prefix;   // host bits cleared
  int count = 0;   // 2^(32 - bits), network and broadcast addresses included
};

// ParseCIDR checks a network named by a technician: IPv4, at most 4096
// addresses, not loopback, multicast or unspecified.
base::Result<ParsedCIDR> ParseCIDR(std::string_view text);

// ParseIPv4 parses a dotted-decimal IPv4 address (four decimal parts 0-255,
// no leading zeros) into host order.
bool ParseIPv4(std::string_view text, uint32_t& out);
// FormatIPv4 writes a host-order address in dotted-decimal form.
std::string FormatIPv4(uint32_t addr);

// NormalizeMAC gives a 6-byte hardware address as upper-case hex pairs
// joined by ":", or the empty string when the text is no such address.
std::string NormalizeMAC(std::string_view text);
// ParseMAC parses the colon form (hex pairs; "-" is not accepted here) or
// the dotted form of 4-digit groups; any length the forms allow.
bool ParseMAC(std::string_view text, std::vector<uint8_t>& out);

// SanitizePorts keeps the first occurrence of each valid port, at most 16;
// with none left, a copy of the default ports.
std::vector<int> SanitizePorts(const std::vector<int>& ports);

}  // namespace quillowmar::netscan
