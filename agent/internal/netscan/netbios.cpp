#include "agent/internal/netscan/names.hpp"

namespace quillowmar::netscan {

std::string nbstatRequest() {
  std::string r;
  r.append("\x4e\x42", 2);                  // transaction identifier "NB"
  r.append("\x00\x00", 2);                  // flags: standard query, no recursion
  r.append("\x00\x01", 2);                  // one question
  r.append(6, '\0');                        // no answer, authority or additional records
  r.push_back('\x20');                      // name length 32
  r.append("CK");                           // "*" ...
  r.append(30, 'A');                        // ... padded with zero bytes, first-level encoded
  r.push_back('\0');                        // end of name
  r.append("\x00\x21", 2);                  // NBSTAT
  r.append("\x00\x01", 2);                  // IN
  return r;
}

std::string parseNBStat(std::string_view reply) {
  if (reply.size() <= 56) return "";
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(reply[i]); };
  if ((byte(3) & 0x0f) != 0 || byte(7) == 0) return "";
  const size_t count = byte(56);
  size_t off = 57;
  for (size_t i = 0; i < count; i++, off += 18) {
    if (off + 18 > reply.size()) break;
    const uint8_t suffix = byte(off + 15);
    const bool group = (byte(off + 16) & 0x80) != 0;
    if (suffix != 0x00 || group) continue;
    std::string_view name = reply.substr(off, 15);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
    bool printable = !name.empty();
    for (char c : name) {
      const auto u = static_cast<uint8_t>(c);
      if (u < 32 || u > 126) printable = false;
    }
    if (printable) return std::string(name);
  }
  return "";
}

std::string pickName(const std::string& dns, const std::string& netbios, const std::string& mdns) {
  if (!dns.empty()) return dns;
  if (!netbios.empty()) return netbios;
  return mdns;
}

}  // namespace quillowmar::netscan
