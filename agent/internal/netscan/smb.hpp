// SMB2/NTLM identification: the NTLM CHALLENGE a server sends before any
// credential names its computer, its domain and its OS version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/netscan/probe_io.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::netscan {

struct smbIdentity {
  std::string Computer, Domain, OS;
};

struct smbResult {
  smbIdentity id;
  bool found = false;  // a computer name was learnt
};

// smbFrame puts the 4-byte session header before an SMB2 message.
std::string smbFrame(std::string_view message);
std::string smb2Header(uint16_t command, uint64_t messageID);
std::string smbNegotiateRequest();                        // the 38-byte NEGOTIATE body
std::string smbSessionSetupRequest(std::string_view token);  // 24-byte body + token
std::string ntlmNegotiate();                              // the 40-byte NTLM NEGOTIATE
std::string spnegoNegotiate();                            // ntlmNegotiate in its 74-byte SPNEGO token
// der encodes one element: tag, definite length (derLen), the parts.
std::string der(uint8_t tag, const std::vector<std::string>& parts);
std::string derLen(size_t n);

// smbFrameLength checks a session header (4 bytes) and gives the length of
// the message behind it.
base::Result<size_t> smbFrameLength(std::string_view header);
// readSMBFrame reads one message into msg; buf holds what has arrived of it
// so far (empty at the start). On kFail, err says why.
io readSMBFrame(conn& c, std::string& buf, std::string& msg, base::Error& err);

smbResult parseNTLMChallenge(std::string_view bytes);
std::string utf16le(std::string_view bytes);

// smbProbe is the exchange with one host, driven by runProbes.
class smbProbe : public probe {
 public:
  smbProbe(const base::Ctx& ctx, const std::string& address, base::Duration limit = base::seconds(2));
  bool step() override;
  smbResult result;

 private:
  enum class phase { kConnect, kNegotiate, kNegotiateReply, kSetup, kSetupReply };
  base::Ctx ctx_;
  base::Duration limit_;
  bool opened_ = false;
  phase phase_ = phase::kConnect;
  std::string buf_, msg_;
};

smbResult smbIdentify(const base::Ctx& ctx, const std::string& address, base::Duration limit = base::seconds(2));

}  // namespace quillowmar::netscan
