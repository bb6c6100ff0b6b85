// Wire records of the control channel (Control, ICEServer, HostAccessChange)
// and of the session channel (Msg with Monitor, Entry, FileOffer). Every
// member but the message type is left out of the JSON while it is empty,
// unless its field table says Always. Every member has a default initializer,
// so that records can be written with designated initializers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::protocol {

using base::json::RawJson;

// ICEServer is one STUN/TURN server for a session's peer connection.
struct ICEServer {
  std::vector<std::string> URLs{};
  std::string Username{};
  std::string Credential{};

  bool operator==(const ICEServer&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{
        Always("urls", &ICEServer::URLs),
        OmitEmpty("username", &ICEServer::Username),
        OmitEmpty("credential", &ICEServer::Credential),
    };
  }
};

// Control is one message of the control channel, in either direction.
struct Control {
  std::string Type{};
  std::string Mode{};
  std::string Version{};
  std::string Hostname{};
  std::string OS{};
  std::string User{};
  std::string DeviceID{};
  std::string Token{};
  bool HostAuth = false;
  bool MultiSession = false;
  bool CanRestart = false;
  bool CanUpdate = false;
  bool CanInventory = false;
  bool CanWinUpdate = false;
  bool CanSetPassword = false;
  bool CanNetScan = false;
  bool CanLog = false;
  std::string Action{};
  RawJson Data{};
  std::string RequestID{};
  std::string Password{};
  std::string Code{};
  int64_t Expires = 0;
  std::string SessionID{};
  std::string SessionKey{};
  std::string Technician{};
  bool Consent = false;
  bool Accept = false;
  std::vector<ICEServer> ICE{};
  int64_t MaxFile = 0;
  std::string Message{};

  bool operator==(const Control&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{
        Always("type", &Control::Type),
        OmitEmpty("mode", &Control::Mode),
        OmitEmpty("version", &Control::Version),
        OmitEmpty("hostname", &Control::Hostname),
        OmitEmpty("os", &Control::OS),
        OmitEmpty("user", &Control::User),
        OmitEmpty("device_id", &Control::DeviceID),
        OmitEmpty("token", &Control::Token),
        OmitEmpty("host_auth", &Control::HostAuth),
        OmitEmpty("multi_session", &Control::MultiSession),
        OmitEmpty("can_restart", &Control::CanRestart),
        OmitEmpty("can_update", &Control::CanUpdate),
        OmitEmpty("can_inventory", &Control::CanInventory),
        OmitEmpty("can_winupdate", &Control::CanWinUpdate),
        OmitEmpty("can_set_password", &Control::CanSetPassword),
        OmitEmpty("can_netscan", &Control::CanNetScan),
        OmitEmpty("can_log", &Control::CanLog),
        OmitEmpty("action", &Control::Action),
        OmitEmpty("data", &Control::Data),
        OmitEmpty("request_id", &Control::RequestID),
        OmitEmpty("password", &Control::Password),
        OmitEmpty("code", &Control::Code),
        OmitEmpty("expires", &Control::Expires),
        OmitEmpty("sid", &Control::SessionID),
        OmitEmpty("key", &Control::SessionKey),
        OmitEmpty("technician", &Control::Technician),
        OmitEmpty("consent", &Control::Consent),
        OmitEmpty("accept", &Control::Accept),
        OmitEmpty("ice", &Control::ICE),
        OmitEmpty("max_file", &Control::MaxFile),
        OmitEmpty("message", &Control::Message),
    };
  }
};

// HostAccessChange is the request body of a host-access change.
struct HostAccessChange {
  std::optional<bool> Direct{};  // absent: unchanged
  std::string RemoveTenant{};

  bool operator==(const HostAccessChange&) const = default;
  static constexpr auto JsonFields() {
    using base::json::OmitEmpty;
    return std::tuple{
        OmitEmpty("direct", &HostAccessChange::Direct),
        OmitEmpty("remove_tenant", &HostAccessChange::RemoveTenant),
    };
  }
};

// Monitor describes one display in the session hello.
struct Monitor {
  int64_t Index = 0;
  int64_t X = 0;  // origin in the global desktop space
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Primary = false;
  std::string Name{};

  bool operator==(const Monitor&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{
        Always("i", &Monitor::Index),          Always("x", &Monitor::X),
        Always("y", &Monitor::Y),              Always("w", &Monitor::Width),
        Always("h", &Monitor::Height),         OmitEmpty("primary", &Monitor::Primary),
        OmitEmpty("name", &Monitor::Name),
    };
  }
};

// Entry is one item of a directory listing.
struct Entry {
  std::string Name{};
  bool Dir = false;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix seconds

  bool operator==(const Entry&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{
        Always("name", &Entry::Name),
        OmitEmpty("dir", &Entry::Dir),
        OmitEmpty("size", &Entry::Size),
        OmitEmpty("mtime", &Entry::MTime),
    };
  }
};

// FileOffer is one file offered to the viewer.
struct FileOffer {
  uint32_t ID = 0;
  std::string Name{};
  int64_t Size = 0;
  std::string Path{};

  bool operator==(const FileOffer&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{
        Always("id", &FileOffer::ID),
        Always("name", &FileOffer::Name),
        Always("size", &FileOffer::Size),
        OmitEmpty("path", &FileOffer::Path),
    };
  }
};

// Msg is one text message of the session channel; its type is T.
struct Msg {
  std::string T{};
  int64_t I = 0;
  double X = 0;
  double Y = 0;
  int64_t B = 0;
  bool D = false;
  int64_t DX = 0;
  int64_t DY = 0;
  std::string Code{};
  int64_t Q = 0;
  int64_t FPS = 0;
  std::string Codec{};
  int64_t Kbps = 0;
  int64_t W = 0;
  int64_t H = 0;
  uint32_t Seq = 0;
  std::string Text{};
  uint32_t ID = 0;
  std::string Name{};
  int64_t Size = 0;
  bool Clip = false;
  std::string Path{};
  std::vector<Entry> Entries{};
  std::vector<FileOffer> Files{};
  std::vector<Monitor> Monitors{};
  std::string Hostname{};
  std::string User{};
  std::string Mode{};
  std::string Version{};
  std::string SDP{};
  std::map<std::string, RawJson> Candidate{};  // every entry written, null included
  std::vector<ICEServer> ICE{};
  int64_t MaxFile = 0;
  std::string Technician{};
  std::map<std::string, bool> Caps{};  // every entry written, false included

  bool operator==(const Msg&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{
        Always("t", &Msg::T),
        OmitEmpty("i", &Msg::I),
        OmitEmpty("x", &Msg::X),
        OmitEmpty("y", &Msg::Y),
        OmitEmpty("b", &Msg::B),
        OmitEmpty("d", &Msg::D),
        OmitEmpty("dx", &Msg::DX),
        OmitEmpty("dy", &Msg::DY),
        OmitEmpty("code", &Msg::Code),
        OmitEmpty("q", &Msg::Q),
        OmitEmpty("fps", &Msg::FPS),
        OmitEmpty("codec", &Msg::Codec),
        OmitEmpty("kbps", &Msg::Kbps),
        OmitEmpty("w", &Msg::W),
        OmitEmpty("h", &Msg::H),
        OmitEmpty("seq", &Msg::Seq),
        OmitEmpty("text", &Msg::Text),
        OmitEmpty("id", &Msg::ID),
        OmitEmpty("name", &Msg::Name),
        OmitEmpty("size", &Msg::Size),
        OmitEmpty("clip", &Msg::Clip),
        OmitEmpty("path", &Msg::Path),
        OmitEmpty("entries", &Msg::Entries),
        OmitEmpty("files", &Msg::Files),
        OmitEmpty("monitors", &Msg::Monitors),
        OmitEmpty("hostname", &Msg::Hostname),
        OmitEmpty("user", &Msg::User),
        OmitEmpty("mode", &Msg::Mode),
        OmitEmpty("version", &Msg::Version),
        OmitEmpty("sdp", &Msg::SDP),
        OmitEmpty("candidate", &Msg::Candidate),
        OmitEmpty("ice", &Msg::ICE),
        OmitEmpty("max_file", &Msg::MaxFile),
        OmitEmpty("technician", &Msg::Technician),
        OmitEmpty("caps", &Msg::Caps),
    };
  }
};

// EncodeControl returns the JSON of c followed by the newline that the
// agent writes after every control message.
std::string EncodeControl(const Control& c);
// DecodeControl decodes one control message (a JSON object).
base::Result<Control> DecodeControl(std::string_view text);

// EncodeMsg returns the JSON of m (no newline).
std::string EncodeMsg(const Msg& m);
// DecodeMsg decodes one session text message into a zeroed Msg.
base::Result<Msg> DecodeMsg(std::string_view text);

// EncodeHostAccessChange returns the JSON request body.
std::string EncodeHostAccessChange(const HostAccessChange& c);

}  // namespace quillowmar::protocol
