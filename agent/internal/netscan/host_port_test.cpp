/*
 * Checks joining for IPv4 and IPv6 and runs a table of good and malformed addresses through
 * splitting, where the outputs are compared only for accepted rows.
 */
#include "agent/internal/netscan/host_port.hpp"

#include <gtest/gtest.h>

namespace quillowmar::netscan {
namespace {

TEST(HostPort, JoinAndSplit) {
  EXPECT_EQ(joinHostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(joinHostPort("fe80::1", 80), "[fe80::1]:80");
  struct Case {
    std::string_view address;
    bool ok;
    std::string ip;
    int port;
  };
  // The bad ports fail at different checks: 0 and 65536 at the range, 123456 at the length, 8a and
  // -1 at the digits.
  const Case cases[] = {
      {"10.0.0.1:80", true, "10.0.0.1", 80},
      {"[fe80::1]:161", true, "fe80::1", 161},
      {"host:65535", true, "host", 65535},
      {"10.0.0.1", false, "", 0},
      {"10.0.0.1:", false, "", 0},
      {":80", false, "", 0},
      {"10.0.0.1:0", false, "", 0},
      {"10.0.0.1:65536", false, "", 0},
      {"10.0.0.1:123456", false, "", 0},
      {"10.0.0.1:8a", false, "", 0},
      {"10.0.0.1:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string ip;
    int port = 0;
    EXPECT_EQ(splitHostPort(c.address, ip, port), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

}  // namespace
}  // namespace quillowmar::netscan
