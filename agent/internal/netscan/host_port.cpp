/*
 * Joins and splits address texts at the last colon, so that an IPv6 address keeps its inner
 * colons; the outputs are written only after every check has passed.
 */
#include "agent/internal/netscan/host_port.hpp"

namespace quillowmar::netscan {

std::string joinHostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

bool splitHostPort(std::string_view address, std::string& ip, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Five digits at most keep n below 100000, so the sum cannot overflow before the range check.
  if (p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  if (n < 1 || n > 65535 || host.empty()) return false;
  ip = host;
  port = n;
  return true;
}

}  // namespace quillowmar::netscan
