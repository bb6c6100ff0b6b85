// Every message type of both channels, one row each: the value of `type`
// (control) or `t` (session) and the record fields the message carries.
// Dispatch tables and senders name these constants, never the bare strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillowmar::protocol {

struct MessageType {
  std::string_view name;  // the type on the wire
  std::string_view keys;  // the keys the message uses, blank-separated
  constexpr operator std::string_view() const { return name; }
};

// Control messages whose type is shorter or longer than this are skipped.
inline constexpr size_t kMinControlType = 4;
inline constexpr size_t kMaxControlType = 14;
// Session messages with an empty `t` or one longer than this are ignored.
inline constexpr size_t kMaxMsgType = 12;

namespace ctl {
// Server → agent.
inline constexpr MessageType kCode{"code", "code expires"};
inline constexpr MessageType kError{"error", "message"};
inline constexpr MessageType kCancel{"cancel", "sid"};
inline constexpr MessageType kSession{"session", "sid key consent technician max_file ice"};
inline constexpr MessageType kHostAuth{"host_auth", "sid password"};
inline constexpr MessageType kHostLog{"host_log", "request_id technician"};
inline constexpr MessageType kHostUpdate{"host_update", "request_id technician"};
inline constexpr MessageType kHostRestart{"host_restart", "request_id technician"};
inline constexpr MessageType kHostPassword{"host_password", "request_id password technician"};
inline constexpr MessageType kHostNetScan{"host_netscan", "request_id data technician"};
inline constexpr MessageType kHostNetDeploy{"host_netdeploy", "request_id data technician"};
inline constexpr MessageType kHostInventory{"host_inventory", "request_id"};
inline constexpr MessageType kHostWinUpdate{"host_winupdate", "request_id action technician"};
// Agent → server.
inline constexpr MessageType kHello{"hello",
                                    "mode version hostname os user device_id token host_auth multi_session can_…"};
inline constexpr MessageType kCodeRequest{"code_request", ""};
inline constexpr MessageType kCodeRevoke{"code_revoke", ""};
inline constexpr MessageType kSessionReply{"session_reply", "sid accept message"};
inline constexpr MessageType kHostAuthReply{"host_auth_reply", "sid accept message"};
inline constexpr MessageType kLogReply{"log_reply", "request_id accept message"};
inline constexpr MessageType kLogData{"log_data", "message"};
inline constexpr MessageType kUpdateReply{"update_reply", "request_id accept message"};
inline constexpr MessageType kRestartReply{"restart_reply", "request_id accept message"};
inline constexpr MessageType kPasswordReply{"password_reply", "request_id accept message"};
inline constexpr MessageType kNetScanReply{"netscan_reply", "request_id accept message"};
inline constexpr MessageType kNetDeployReply{"netdeploy_reply", "request_id accept message"};
inline constexpr MessageType kInventoryReply{"inventory_reply", "request_id accept message"};
inline constexpr MessageType kWinUpdateReply{"winupdate_reply", "request_id accept message"};
inline constexpr MessageType kNetScanRun{"netscan_run", "data"};
inline constexpr MessageType kNetDeployRun{"netdeploy_run", "data"};
inline constexpr MessageType kWinUpdateRun{"winupdate_run", "data"};
inline constexpr MessageType kInventory{"inventory", "data"};
}  // namespace ctl

namespace msg {
// Viewer → agent.
inline constexpr MessageType kKey{"k", "code d"};
inline constexpr MessageType kMouseButton{"mb", "b d"};
inline constexpr MessageType kMouseMove{"mm", "x y"};
inline constexpr MessageType kWheel{"wh", "dx dy"};
inline constexpr MessageType kFrameAck{"fa", "seq"};
inline constexpr MessageType kQuality{"quality", "q d"};
inline constexpr MessageType kCodec{"codec", "codec"};
inline constexpr MessageType kDisplay{"display", "caps"};
inline constexpr MessageType kMonitor{"monitor", "i"};
inline constexpr MessageType kSecureAttention{"cad", ""};
inline constexpr MessageType kClip{"clip", "text"};
inline constexpr MessageType kList{"ls", "path"};
inline constexpr MessageType kFileGet{"fget", "id path"};
inline constexpr MessageType kFilePut{"fput", "id name size clip seq"};
inline constexpr MessageType kFileAck{"fack", "id size"};
inline constexpr MessageType kFileEnd{"fend", "id"};
inline constexpr MessageType kFileCancel{"fcancel", "id"};
inline constexpr MessageType kDragRequest{"drag-request", "id"};
inline constexpr MessageType kRecordAsk{"rec-ask", ""};
inline constexpr MessageType kRecordStop{"rec-stop", ""};
inline constexpr MessageType kOffer{"rtc-offer", "sdp"};
inline constexpr MessageType kICE{"rtc-ice", "candidate"};
inline constexpr MessageType kBye{"bye", ""};
// Text typed as characters in the computer's own layout (announced in
// "features"); `id` numbers a request whose misses are answered.
inline constexpr MessageType kType{"type", "text id"};
// A probe of the connection's round trip, answered by "pong" with its `seq`
// at once (an agent that does not know it ignores it).
inline constexpr MessageType kPing{"ping", "seq"};
// What the viewer decodes beyond the plain tile stream, as flags in `caps`
// (kDecode… below); an agent that does not know it ignores it, and without
// it the stream is the plain one.
inline constexpr MessageType kDecode{"decode", "caps"};
// The flags of "decode": changed rectangles shrunk to their changed pixels.
inline constexpr std::string_view kDecodeExactRects = "rects";
// Palette tiles through one deflate stream (frames of type 6).
inline constexpr std::string_view kDecodeStream = "zstream";
// Copies within the picture (frames of type 7): scrolled regions.
inline constexpr std::string_view kDecodeCopy = "copy";
// Video pictures drawn only where a video-area frame (type 8) before them
// says; the rest settles from tiles.
inline constexpr std::string_view kDecodeVideoArea = "varea";
// Agent → viewer ("fput", "fend", "fack", "clip", "rtc-ice" and "bye" go
// both ways, with the keys of their direction).
inline constexpr MessageType kHello{"hello", "monitors hostname user mode version caps i"};
inline constexpr MessageType kStream{"stream", "codec q fps kbps w h"};
inline constexpr MessageType kInfo{"info", "text"};
inline constexpr MessageType kLockScreen{"lockscreen", "d"};
inline constexpr MessageType kClipFiles{"clipfiles", "files"};
inline constexpr MessageType kListReply{"lsr", "path entries"};
inline constexpr MessageType kFileDone{"fdone", "id path clip"};
inline constexpr MessageType kFileError{"ferr", "id path text"};
inline constexpr MessageType kDragOffer{"drag-offer", "id files text"};
inline constexpr MessageType kRecordReply{"rec-reply", "d text"};
inline constexpr MessageType kAnswer{"rtc-answer", "sdp"};
inline constexpr MessageType kActive{"rtc-active", ""};
// Sent once after the first hello: what the agent offers beyond the hello's
// capabilities, as flags in `caps` (a viewer that does not know it ignores
// it). "type": "type" is understood.
inline constexpr MessageType kFeatures{"features", "caps"};
// The characters of a "type" that could not be typed, each once.
inline constexpr MessageType kTypeMiss{"type-miss", "text id"};
inline constexpr MessageType kPong{"pong", "seq"};
}  // namespace msg

}  // namespace quillowmar::protocol
