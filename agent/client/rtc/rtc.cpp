// The stack-independent parts of the rtc layer: state names and the
// translation of ICE server URLs into the stack's notation.
#include "agent/client/rtc/rtc.hpp"

#include <string_view>

namespace quillowmar::rtc {

const char* PeerStateName(PeerState s) {
  switch (s) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  return "unknown";
}

namespace {

// Percent-escapes everything but the unreserved characters, so that a user
// name or password survives inside the userinfo part of a URI.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits "scheme:rest" (the browser form; "scheme://rest" is accepted too).
// The scheme is compared case-insensitively.
bool SplitURL(std::string_view url, std::string& scheme, std::string_view& rest) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme.clear();
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  rest = url.substr(colon + 1);
  if (HasPrefix(rest, "//")) rest.remove_prefix(2);
  // A host is required, and a user part of the URL itself is not ours to keep.
  if (rest.empty() || rest.front() == '?' || rest.find('@') != std::string_view::npos) return false;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

IceURIs StackIceURIs(const std::vector<IceServer>& servers) {
  IceURIs out;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      std::string scheme;
      std::string_view rest;
      if (!SplitURL(url, scheme, rest)) continue;
      if (scheme == "stun") {
        if (out.stun.empty()) {
          // A query has no meaning for STUN.
          out.stun = "stun://" + std::string(rest.substr(0, rest.find('?')));
        }
      } else if (scheme == "turn" || scheme == "turns") {
        if (s.username.empty() && s.credential.empty()) continue;
        out.turn.push_back(scheme + "://" + Escape(s.username) + ":" + Escape(s.credential) + "@" +
                           std::string(rest));
      }
    }
  }
  return out;
}

}  // namespace quillowmar::rtc
