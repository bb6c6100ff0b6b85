#include "agent/internal/netscan/names.hpp"

#include "internal/base/format.hpp"

namespace quillowmar::netscan {

namespace {

constexpr uint16_t kTypePTR = 12;

class reader {
 public:
  explicit reader(std::string_view m) : m_(m) {}
  bool u16(size_t& off, uint16_t& v) const {
    if (off + 2 > m_.size()) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(m_[off]) << 8 | static_cast<uint8_t>(m_[off + 1]));
    off += 2;
    return true;
  }
  // name reads a possibly compressed name at off into text form with its
  // final dot ("." for the root) and moves off past it.
  bool name(size_t& off, std::string& out) const {
    out.clear();
    size_t pos = off;
    bool jumped = false;
    int hops = 0;
    size_t length = 0;
    for (;;) {
      if (pos >= m_.size()) return false;
      const auto len = static_cast<uint8_t>(m_[pos]);
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= m_.size() || ++hops > 64) return false;
        const size_t target = static_cast<size_t>(len & 0x3f) << 8 | static_cast<uint8_t>(m_[pos + 1]);
        if (!jumped) off = pos + 2;
        jumped = true;
        if (target >= pos) return false;  // pointers lead backwards only
        pos = target;
        continue;
      }
      if (len & 0xc0) return false;  // reserved label types
      if (len == 0) {
        if (!jumped) off = pos + 1;
        if (out.empty()) out = ".";
        return length + 1 <= 255;
      }
      if (pos + 1 + len > m_.size()) return false;
      out.append(m_.substr(pos + 1, len));
      out.push_back('.');
      length += len + 1;
      if (length > 255) return false;
      pos += 1 + len;
    }
  }
  size_t size() const { return m_.size(); }

 private:
  std::string_view m_;
};

}  // namespace

std::string reverseName(uint32_t a) {
  return base::Format("%d.%d.%d.%d.in-addr.arpa.", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24);
}

std::string mdnsQuery(std::string_view ip) {
  uint32_t addr = 0;
  if (!ParseIPv4(ip, addr)) return "";
  std::string q;
  q.append("\x00\x00", 2);  // identifier 0
  q.append("\x00\x00", 2);  // no flags, no recursion desired
  q.append("\x00\x01", 2);  // one question
  q.append(6, '\0');
  const std::string name = reverseName(addr);
  size_t start = 0;
  while (start < name.size()) {
    const size_t dot = name.find('.', start);
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  q.append("\x00\x0c", 2);  // PTR
  q.append("\x00\x01", 2);  // IN, unicast-response bit clear
  return q;
}

std::string parseMDNSAnswer(std::string_view msg) {
  reader r(msg);
  size_t off = 4;
  uint16_t qd = 0, an = 0;
  if (!r.u16(off, qd) || !r.u16(off, an)) return "";
  off = 12;
  if (off > r.size()) return "";
  std::string name;
  for (uint16_t i = 0; i < qd; i++) {
    uint16_t type = 0, cls = 0;
    if (!r.name(off, name) || !r.u16(off, type) || !r.u16(off, cls)) return "";
  }
  for (uint16_t i = 0; i < an; i++) {
    uint16_t type = 0, cls = 0, ttlHi = 0, ttlLo = 0, rdlen = 0;
    if (!r.name(off, name) || !r.u16(off, type) || !r.u16(off, cls) || !r.u16(off, ttlHi) ||
        !r.u16(off, ttlLo) || !r.u16(off, rdlen)) {
      return "";
    }
    if (off + rdlen > r.size()) return "";
    const size_t end = off + rdlen;
    if (type == kTypePTR) {
      std::string target;
      size_t at = off;
      if (!r.name(at, target) || at != end) return "";
      if (target != ".") return target;
    }
    off = end;
  }
  return "";
}

}  // namespace quillowmar::netscan
