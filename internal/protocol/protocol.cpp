#include "internal/protocol/protocol.hpp"

namespace quillowmar::protocol {

std::string EncodeControl(const Control& c) {
  std::string out;
  out.reserve(256);
  base::json::EncodeTo(out, c);
  out.push_back('\n');
  return out;
}

base::Result<Control> DecodeControl(std::string_view text) { return base::json::Decode<Control>(text); }

std::string EncodeMsg(const Msg& m) {
  std::string out;
  out.reserve(128);
  base::json::EncodeTo(out, m);
  return out;
}

base::Result<Msg> DecodeMsg(std::string_view text) { return base::json::Decode<Msg>(text); }

std::string EncodeHostAccessChange(const HostAccessChange& c) { return base::json::Encode(c); }

}  // namespace quillowmar::protocol
