#include "internal/netscan/netscan.hpp"

#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::netscan {

namespace {

// parseDecimal reads a whole text of 1 to maxDigits decimal digits.
bool parseDecimal(std::string_view s, size_t maxDigits, int& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseIPv4(std::string_view text, uint32_t& out) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; part++) {
    size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    std::string_view p = text.substr(0, end);
    int v = 0;
    if (!parseDecimal(p, 3, v) || v > 255 || (p.size() > 1 && p[0] == '0')) return false;
    addr = addr << 8 | static_cast<uint32_t>(v);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  out = addr;
  return true;
}

std::string FormatIPv4(uint32_t a) {
  return base::Format("%d.%d.%d.%d", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string Prefix::String() const { return FormatIPv4(addr) + "/" + std::to_string(bits); }

base::Result<ParsedCIDR> ParseCIDR(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  const size_t slash = t.find('/');
  uint32_t addr = 0;
  int bits = 0;
  if (slash == std::string_view::npos || !ParseIPv4(t.substr(0, slash), addr) ||
      !parseDecimal(t.substr(slash + 1), 2, bits) || bits > kMaxPrefixLen ||
      (slash + 2 < t.size() && t[slash + 1] == '0')) {  // a leading zero ("/08") is no prefix length
    return base::Fail(base::Error(
        base::Format("„%s“ ist kein gültiges IPv4-Netzwerk (Beispiel: 192.168.1.0/24)", text)));
  }
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  addr &= mask;
  if ((addr >> 24) == 127 || (addr >> 28) == 0xe || addr == 0) {
    return base::Fail(base::Error("dieses Netzwerk kann nicht gescannt werden"));
  }
  if (bits < kMinPrefixLen) {
    return base::Fail(base::Error(base::Format("das Netzwerk ist zu groß – mindestens /%d (höchstens %d Adressen)",
                                               kMinPrefixLen, 1 << (32 - kMinPrefixLen))));
  }
  return ParsedCIDR{Prefix{addr, bits}, 1 << (32 - bits)};
}

bool ParseMAC(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  if (s.size() >= 14 && s[4] == '.') {
    // Groups of four hex digits separated by dots.
    if ((s.size() + 1) % 5 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return false;
      for (size_t j = 0; j < 4; j += 2) {
        int hi = hexDigit(s[i + j]), lo = hexDigit(s[i + j + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
  } else {
    // Pairs of hex digits separated by colons.
    if (s.size() < 14 || (s.size() + 1) % 3 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != ':') return false;
      int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  // The forms exist for 6, 8 and 20 bytes.
  const size_t n = out.size();
  return n == 6 || n == 8 || n == 20;
}

std::string NormalizeMAC(std::string_view text) {
  std::string s(base::TrimSpace(text));
  for (char& c : s) {
    if (c == '-') c = ':';
  }
  std::vector<uint8_t> b;
  if (!ParseMAC(s, b) || b.size() != 6) return "";
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out.push_back(':');
    out += base::Format("%02X", b[i]);
  }
  return out;
}

std::vector<int> SanitizePorts(const std::vector<int>& ports) {
  std::vector<int> out;
  std::set<int> seen;
  for (int p : ports) {
    if (p < 1 || p > 65535 || !seen.insert(p).second) continue;
    out.push_back(p);
    if (static_cast<int>(out.size()) == kMaxRequestedPorts) break;
  }
  if (out.empty()) out = DefaultPorts();
  return out;
}

}  // namespace quillowmar::netscan
