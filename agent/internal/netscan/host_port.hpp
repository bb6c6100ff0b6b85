// Addresses as "ip:port", the form the engine's dials and the
// identification probes' sockets take.
#pragma once

#include <string>
#include <string_view>

namespace quillowmar::netscan {

// joinHostPort writes "ip:port", with brackets around an address that holds
// a colon itself; splitHostPort undoes it (false when malformed: no port,
// a port outside 1–65535 or not all digits, no host).
std::string joinHostPort(const std::string& ip, int port);
bool splitHostPort(std::string_view address, std::string& ip, int& port);

}  // namespace quillowmar::netscan
