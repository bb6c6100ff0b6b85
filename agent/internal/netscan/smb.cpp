#include "agent/internal/netscan/smb.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "agent/internal/netscan/host_port.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::netscan {

namespace {

constexpr size_t kMinFrame = 64;
constexpr size_t kMaxFrame = 65536;
constexpr uint32_t kFlagVersion = 0x02000000;

void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v & 0xFFFFFFFF));
  put32(b, static_cast<uint32_t>(v >> 32));
}
uint32_t get16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t get32(std::string_view b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string smbFrame(std::string_view message) {
  std::string f;
  size_t n = message.size();
  f += '\0';
  f += static_cast<char>((n >> 16) & 0xFF);
  f += static_cast<char>((n >> 8) & 0xFF);
  f += static_cast<char>(n & 0xFF);
  f += message;
  return f;
}

std::string smb2Header(uint16_t command, uint64_t messageID) {
  std::string h = "\xFESMB";
  put16(h, 64);         // structure size
  put16(h, 0);          // credit charge
  put32(h, 0);          // status
  put16(h, command);
  put16(h, 1);          // credits requested
  put32(h, 0);          // flags
  put32(h, 0);          // next command
  put64(h, messageID);
  put32(h, 0);          // reserved / process id
  put32(h, 0);          // tree id
  put64(h, 0);          // session id
  h.append(16, '\0');   // signature
  return h;
}

std::string smbNegotiateRequest() {
  std::string b;
  put16(b, 36);  // structure size
  put16(b, 1);   // dialect count
  put16(b, 1);   // security mode: signing enabled, not required
  put16(b, 0);   // reserved
  put32(b, 0);   // capabilities
  b.append(16, '\0');  // client GUID
  put64(b, 0);         // client start time
  put16(b, 0x0202);    // SMB 2.0.2
  return b;
}

std::string smbSessionSetupRequest(std::string_view token) {
  std::string b;
  put16(b, 25);  // structure size
  b += '\0';     // flags
  b += '\1';     // security mode
  put32(b, 0);   // capabilities
  put32(b, 0);   // channel
  put16(b, 64 + 24);  // security buffer offset from the start of the SMB2 header
  put16(b, static_cast<uint16_t>(token.size()));
  put64(b, 0);   // previous session id
  b += token;
  return b;
}

std::string ntlmNegotiate() {
  std::string m("NTLMSSP\0", 8);
  put32(m, 1);           // NEGOTIATE
  put32(m, 0x02088205);  // UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN, EXTENDED_SESSIONSECURITY, VERSION
  m.append(16, '\0');    // domain and workstation fields
  m += bytes({0x0A, 0x00, 0x63, 0x45, 0x00, 0x00, 0x00, 0x0F});  // 10.0 build 17763, revision 15
  return m;
}

std::string derLen(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  if (n < 256) return bytes({0x81, static_cast<unsigned char>(n)});
  return bytes({0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)});
}

std::string der(uint8_t tag, const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::string out(1, static_cast<char>(tag));
  out += derLen(n);
  for (const auto& p : parts) out += p;
  return out;
}

std::string spnegoNegotiate() {
  const std::string spnegoOID = bytes({0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02});
  const std::string ntlmOID = bytes({0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A});
  std::string mechTypes = der(0xA0, {der(0x30, {ntlmOID})});
  std::string mechToken = der(0xA2, {der(0x04, {ntlmNegotiate()})});
  return der(0x60, {spnegoOID, der(0xA0, {der(0x30, {mechTypes, mechToken})})});
}

base::Result<size_t> smbFrameLength(std::string_view header) {
  if (header.size() < 4) return base::Fail(base::Error("short SMB frame header"));
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(header[1])) << 16) |
             (static_cast<size_t>(static_cast<unsigned char>(header[2])) << 8) |
             static_cast<unsigned char>(header[3]);
  if (n < kMinFrame || n > kMaxFrame) return base::Fail(base::Errorf("bad SMB frame length %d", n));
  return n;
}

io readSMBFrame(conn& c, std::string& buf, std::string& msg, base::Error& err) {
  if (buf.size() < 4) {
    io st = c.readFull(buf, 4);
    if (st == io::kFail) err = base::ErrEOF();
    if (st != io::kDone) return st;
  }
  auto n = smbFrameLength(buf);
  if (!n) {
    err = n.error();
    return io::kFail;
  }
  io st = c.readFull(buf, 4 + *n);
  if (st == io::kFail) err = base::ErrEOF();
  if (st != io::kDone) return st;
  msg = buf.substr(4);
  buf.clear();
  return io::kDone;
}

std::string utf16le(std::string_view b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = get16(b, i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char32_t lo = get16(b, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    base::AppendRune(out, u);
  }
  return out;
}

smbResult parseNTLMChallenge(std::string_view bytes) {
  smbResult r;
  static const std::string_view kSig("NTLMSSP\0\x02\0\0\0", 12);
  size_t at = bytes.find(kSig);
  if (at == std::string_view::npos || bytes.size() - at < 56) return r;
  std::string_view m = bytes.substr(at);
  uint32_t flags = get32(m, 20);
  uint32_t infoLen = get16(m, 40);
  uint32_t infoOff = get32(m, 44);
  if (flags & kFlagVersion) {
    r.id.OS = base::Format("Windows %d.%d (Build %d)", static_cast<int>(static_cast<unsigned char>(m[48])),
                           static_cast<int>(static_cast<unsigned char>(m[49])), static_cast<int>(get16(m, 50)));
  }
  if (infoOff > m.size() || infoLen > m.size() - infoOff) return r;
  std::string_view info = m.substr(infoOff, infoLen);
  std::string netbiosComputer;
  while (info.size() >= 4) {
    uint32_t id = get16(info, 0);
    uint32_t len = get16(info, 2);
    if (id == 0 || len > info.size() - 4) break;
    std::string value = utf16le(info.substr(4, len));
    if (id == 1) netbiosComputer = value;
    if (id == 2) r.id.Domain = value;
    if (id == 3) r.id.Computer = value;
    info.remove_prefix(4 + len);
  }
  if (r.id.Computer.empty()) r.id.Computer = netbiosComputer;
  r.found = !r.id.Computer.empty();
  return r;
}

smbProbe::smbProbe(const base::Ctx& ctx, const std::string& address, base::Duration limit)
    : ctx_(ctx), limit_(limit) {
  std::string ip;
  int port = 0;
  opened_ = splitHostPort(address, ip, port) && c.open(ip, port, SOCK_STREAM);
}

bool smbProbe::step() {
  if (!opened_) return true;
  io st = io::kDone;
  base::Error err;
  switch (phase_) {
    case phase::kConnect:
      if ((st = c.connect()) != io::kDone) break;
      deadline_ = deadlineAfter(ctx_, limit_);
      msg_ = smbFrame(smb2Header(0, 0) + smbNegotiateRequest());
      phase_ = phase::kNegotiate;
      [[fallthrough]];
    case phase::kNegotiate:
      if ((st = c.write(msg_)) != io::kDone) break;
      msg_.clear();
      phase_ = phase::kNegotiateReply;
      [[fallthrough]];
    case phase::kNegotiateReply:
      if ((st = readSMBFrame(c, buf_, msg_, err)) != io::kDone) break;
      // Only an SMB2 reply goes on; an SMB1 one starts with FF 'SMB'.
      if (msg_.substr(0, 4) != "\xFESMB") {
        st = io::kFail;
        break;
      }
      msg_ = smbFrame(smb2Header(1, 1) + smbSessionSetupRequest(spnegoNegotiate()));
      phase_ = phase::kSetup;
      [[fallthrough]];
    case phase::kSetup:
      if ((st = c.write(msg_)) != io::kDone) break;
      msg_.clear();
      phase_ = phase::kSetupReply;
      [[fallthrough]];
    case phase::kSetupReply:
      if ((st = readSMBFrame(c, buf_, msg_, err)) != io::kDone) break;
      result = parseNTLMChallenge(msg_);
      break;
  }
  if (st == io::kWait) return false;
  c.close();
  opened_ = false;
  return true;
}

smbResult smbIdentify(const base::Ctx& ctx, const std::string& address, base::Duration limit) {
  smbProbe p(ctx, address, limit);
  runProbe(ctx, p);
  return p.result;
}

}  // namespace quillowmar::netscan
