#include "internal/protocol/protocol.hpp"

#include <gtest/gtest.h>

namespace quillowmar::protocol {
namespace {

TEST(Control, Encode) {
  struct Case {
    const char* name;
    Control in;
    std::string want;
  } cases[] = {
      {"quick-support hello",
       [] {
         Control c;
         c.Type = "hello";
         c.Mode = "quicksupport";
         c.Version = "1.0.36";
         c.Hostname = "anna-mac";
         c.OS = "macOS 14.5";
         c.User = "anna";
         c.MultiSession = true;
         return c;
       }(),
       R"({"type":"hello","mode":"quicksupport","version":"1.0.36","hostname":"anna-mac","os":"macOS 14.5",)"
       R"("user":"anna","multi_session":true})"
       "\n"},
      {"host hello",
       [] {
         Control c;
         c.Type = "hello";
         c.Mode = "host";
         c.Version = "1.0.36";
         c.Hostname = "h";
         c.OS = "macOS";
         c.User = "u";
         c.DeviceID = "dev";
         c.Token = "tok";
         c.HostAuth = true;
         c.MultiSession = true;
         c.CanRestart = c.CanUpdate = c.CanInventory = c.CanWinUpdate = true;
         c.CanSetPassword = c.CanNetScan = c.CanLog = true;
         return c;
       }(),
       R"({"type":"hello","mode":"host","version":"1.0.36","hostname":"h","os":"macOS","user":"u",)"
       R"("device_id":"dev","token":"tok","host_auth":true,"multi_session":true,"can_restart":true,)"
       R"("can_update":true,"can_inventory":true,"can_winupdate":true,"can_set_password":true,)"
       R"("can_netscan":true,"can_log":true})"
       "\n"},
      {"type only", Control{.Type = "code_request"}, "{\"type\":\"code_request\"}\n"},
      {"empty record keeps type", Control{}, "{\"type\":\"\"}\n"},
      {"refused session without message", Control{.Type = "session_reply", .SessionID = "s1"},
       "{\"type\":\"session_reply\",\"sid\":\"s1\"}\n"},
      {"refused request without message", Control{.Type = "log_reply", .RequestID = "r1"},
       "{\"type\":\"log_reply\",\"request_id\":\"r1\"}\n"},
      {"busy reply", Control{.Type = "session_reply", .SessionID = "s1", .Message = "busy"},
       "{\"type\":\"session_reply\",\"sid\":\"s1\",\"message\":\"busy\"}\n"},
      {"accepted reply", Control{.Type = "password_reply", .RequestID = "r2", .Accept = true},
       "{\"type\":\"password_reply\",\"request_id\":\"r2\",\"accept\":true}\n"},
      {"German refusal text", Control{.Type = "restart_reply", .RequestID = "r3", .Message = "Neustart „nicht“ möglich"},
       "{\"type\":\"restart_reply\",\"request_id\":\"r3\",\"message\":\"Neustart „nicht“ möglich\"}\n"},
      {"data embedded as an object",
       Control{.Type = "netscan_run", .Data = RawJson{R"({"id":"run1","hosts":[{"ip":"10.0.0.1"}],"done":false})"}},
       R"({"type":"netscan_run","data":{"id":"run1","hosts":[{"ip":"10.0.0.1"}],"done":false}})"
       "\n"},
      {"session request fields in table order",
       Control{.Type = "session",
               .SessionID = "s",
               .SessionKey = "k",
               .Technician = "Tom",
               .Consent = true,
               .ICE = {ICEServer{.URLs = {"stun:127.0.0.1:3478"}},
                       ICEServer{.URLs = {"turn:127.0.0.1:3478?transport=udp"}, .Username = "u", .Credential = "c"}},
               .MaxFile = 1 << 20},
       R"({"type":"session","sid":"s","key":"k","technician":"Tom","consent":true,)"
       R"("ice":[{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u",)"
       R"("credential":"c"}],"max_file":1048576})"
       "\n"},
      {"code with expiry", Control{.Type = "code", .Code = "123 456 789", .Expires = 1767225600},
       "{\"type\":\"code\",\"code\":\"123 456 789\",\"expires\":1767225600}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeControl(c.in), c.want) << c.name;
}

TEST(Control, Decode) {
  struct Case {
    const char* name;
    std::string in;
    Control want;
  } cases[] = {
      {"session request",
       R"({"type":"session","sid":"s1","key":"k1","consent":true,"technician":"Tom","max_file":5000000,)"
       R"("ice":[{"urls":["stun:a","stun:b"],"username":"u","credential":"c"},{"urls":[]}],"extra":{"x":1}})",
       Control{.Type = "session",
               .SessionID = "s1",
               .SessionKey = "k1",
               .Technician = "Tom",
               .Consent = true,
               .ICE = {ICEServer{.URLs = {"stun:a", "stun:b"}, .Username = "u", .Credential = "c"}, ICEServer{}},
               .MaxFile = 5000000}},
      {"keys in capitals", R"({"TYPE":"cancel","SID":"abc","Request_ID":"r","Expires":7})",
       Control{.Type = "cancel", .RequestID = "r", .Expires = 7, .SessionID = "abc"}},
      {"data kept as JSON text", R"({"type":"host_netscan","request_id":"r","data": {"cidr" : "10.0.0.0/24", "ports":[22, 80]}})",
       Control{.Type = "host_netscan", .Data = RawJson{R"({"cidr":"10.0.0.0/24","ports":[22,80]})"}, .RequestID = "r"}},
      {"data as a string stays a string", R"({"type":"x","data":"abc"})",
       Control{.Type = "x", .Data = RawJson{"\"abc\""}}},
      {"null members unchanged", R"({"type":"error","message":null,"data":null,"ice":null})", Control{.Type = "error"}},
      {"unknown type decodes", R"({"type":"something_new","foo":[1,2]})", Control{.Type = "something_new"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeControl(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << EncodeControl(*got);
  }
}

TEST(Control, DecodeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"type":"code","expires":"soon"})", R"(json: cannot unmarshal string into field "expires" of type int64)"},
      {R"({"type":1})", R"(json: cannot unmarshal number 1 into field "type" of type string)"},
      {R"({"type":"session","consent":"yes"})", R"(json: cannot unmarshal string into field "consent" of type bool)"},
      {R"({"type":"session","ice":[{"urls":"stun:a"}]})",
       R"(json: cannot unmarshal string into field "ice.urls" of type []string)"},
      {R"({"type":"session","max_file":1.5})", R"(json: cannot unmarshal number 1.5 into field "max_file" of type int64)"},
      {"not json", "json: invalid JSON: syntax error"},
      {R"({"type":"x"}{"type":"y"})", "json: invalid character '{' after top-level value"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = DecodeControl(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(Control, RoundTrip) {
  Control c{.Type = "t", .Mode = "m", .Version = "v", .Hostname = "h", .OS = "o", .User = "u", .DeviceID = "d",
            .Token = "tk", .HostAuth = true, .MultiSession = true, .CanRestart = true, .CanUpdate = true,
            .CanInventory = true, .CanWinUpdate = true, .CanSetPassword = true, .CanNetScan = true, .CanLog = true,
            .Action = "a", .Data = RawJson{R"({"k":[1,"x",null,true]})"}, .RequestID = "r", .Password = "p",
            .Code = "c", .Expires = -1, .SessionID = "s", .SessionKey = "k", .Technician = "te", .Consent = true,
            .Accept = true, .ICE = {ICEServer{.URLs = {"stun:x"}}}, .MaxFile = 9, .Message = "msg\n\"q\""};
  auto got = DecodeControl(EncodeControl(c));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c);
}

TEST(HostAccessChange, Encode) {
  struct Case {
    HostAccessChange in;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{.Direct = false}, R"({"direct":false})"},
      {{.Direct = true, .RemoveTenant = "t1"}, R"({"direct":true,"remove_tenant":"t1"})"},
      {{.RemoveTenant = "t2"}, R"({"remove_tenant":"t2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHostAccessChange(c.in), c.want);
}

Msg helloMsg() {
  Msg m;
  m.T = "hello";
  m.Monitors = {Monitor{.Index = 0, .X = 0, .Y = 0, .Width = 1440, .Height = 900, .Primary = true, .Name = "Built-in"},
                Monitor{.Index = 1, .X = -1920, .Y = 0, .Width = 1920, .Height = 1080}};
  m.Hostname = "anna-mac";
  m.User = "anna";
  m.Mode = "quicksupport";
  m.Version = "1.0.36";
  m.Caps = {{"files", true},  {"clipboard", true}, {"webrtc", true}, {"cad", false},
            {"dragExport", false}, {"h264", false},    {"record", true}};
  return m;
}

TEST(Msg, Encode) {
  struct Case {
    const char* name;
    Msg in;
    std::string want;
  } cases[] = {
      {"only t", Msg{.T = "rtc-active"}, R"({"t":"rtc-active"})"},
      {"hello with monitors and all seven caps sorted", helloMsg(),
       R"({"t":"hello","monitors":[{"i":0,"x":0,"y":0,"w":1440,"h":900,"primary":true,"name":"Built-in"},)"
       R"({"i":1,"x":-1920,"y":0,"w":1920,"h":1080}],"hostname":"anna-mac","user":"anna","mode":"quicksupport",)"
       R"("version":"1.0.36","caps":{"cad":false,"clipboard":true,"dragExport":false,"files":true,"h264":false,)"
       R"("record":true,"webrtc":true}})"},
      {"hello answering monitor 0 keeps no i", Msg{.T = "hello", .I = 0, .Monitors = {Monitor{}}},
       R"({"t":"hello","monitors":[{"i":0,"x":0,"y":0,"w":0,"h":0}]})"},
      {"stream h264", Msg{.T = "stream", .Q = 70, .FPS = 30, .Codec = "h264", .Kbps = 4000, .W = 1920, .H = 1080},
       R"({"t":"stream","q":70,"fps":30,"codec":"h264","kbps":4000,"w":1920,"h":1080})"},
      {"refused codec", Msg{.T = "stream", .Codec = "tiles"}, R"({"t":"stream","codec":"tiles"})"},
      {"pointer fractions", Msg{.T = "mm", .X = 0.5, .Y = 1}, R"({"t":"mm","x":0.5,"y":1})"},
      {"listing",
       Msg{.T = "lsr",
           .Path = "/Users/anna",
           .Entries = {Entry{.Name = "Desktop", .Dir = true}, Entry{.Name = "a.txt", .Size = 12, .MTime = 1700000000},
                       Entry{}}},
       R"({"t":"lsr","path":"/Users/anna","entries":[{"name":"Desktop","dir":true},)"
       R"({"name":"a.txt","size":12,"mtime":1700000000},{"name":""}]})"},
      {"file offers always carry id, name and size",
       Msg{.T = "clipfiles", .Files = {FileOffer{.Name = "a.txt"}, FileOffer{.Name = "b", .Size = 3, .Path = "/tmp/b"}}},
       R"({"t":"clipfiles","files":[{"id":0,"name":"a.txt","size":0},{"id":0,"name":"b","size":3,"path":"/tmp/b"}]})"},
      {"candidate with nulls",
       Msg{.T = "rtc-ice",
           .Candidate = {{"candidate", RawJson{R"("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host")"}},
                         {"sdpMid", RawJson{"null"}},
                         {"sdpMLineIndex", RawJson{"null"}},
                         {"usernameFragment", RawJson{"null"}}}},
       R"({"t":"rtc-ice","candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",)"
       R"("sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null}})"},
      {"candidate with values",
       Msg{.T = "rtc-ice",
           .Candidate = {{"candidate", RawJson{R"("c")"}},
                         {"sdpMid", RawJson{R"("0")"}},
                         {"sdpMLineIndex", RawJson{"0"}},
                         {"usernameFragment", RawJson{R"("uf")"}}}},
       R"({"t":"rtc-ice","candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"}})"},
      {"upload done", Msg{.T = "fdone", .ID = 4294967295u, .Clip = true, .Path = "/x"},
       R"({"t":"fdone","id":4294967295,"clip":true,"path":"/x"})"},
      {"frame ack", Msg{.T = "fa", .Seq = 17}, R"({"t":"fa","seq":17})"},
      {"text escapes", Msg{.T = "clip", .Text = "a\tb\n<c>\xe2\x80\xa8"}, R"({"t":"clip","text":"a\tb\n<c>\u2028"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeMsg(c.in), c.want) << c.name;
}

TEST(Msg, Decode) {
  struct Case {
    const char* name;
    std::string in;
    Msg want;
  } cases[] = {
      {"mb with zero values equals t alone", R"({"t":"mb","b":0,"d":false})", Msg{.T = "mb"}},
      {"fa with seq 0", R"({"t":"fa","seq":0})", Msg{.T = "fa"}},
      {"fput without id", R"({"t":"fput","name":"a.txt","size":3,"clip":true,"seq":2})",
       Msg{.T = "fput", .Seq = 2, .Name = "a.txt", .Size = 3, .Clip = true}},
      {"keys in capitals", R"({"T":"k","CODE":"KeyA","D":true})", Msg{.T = "k", .D = true, .Code = "KeyA"}},
      {"pointer", R"({"t":"mm","x":0.25,"y":1})", Msg{.T = "mm", .X = 0.25, .Y = 1}},
      {"wheel", R"({"t":"wh","dx":-3,"dy":120})", Msg{.T = "wh", .DX = -3, .DY = 120}},
      {"display caps", R"({"t":"display","caps":{"cursor":true,"wallpaper":false}})",
       Msg{.T = "display", .Caps = {{"cursor", true}, {"wallpaper", false}}}},
      {"viewer candidate",
       R"({"t":"rtc-ice","candidate":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})",
       Msg{.T = "rtc-ice",
           .Candidate = {{"candidate", RawJson{R"("candidate:1")"}},
                         {"sdpMid", RawJson{R"("0")"}},
                         {"sdpMLineIndex", RawJson{"0"}},
                         {"usernameFragment", RawJson{"null"}}}}},
      {"unknown keys ignored", R"({"t":"bye","reason":"x","n":[1]})", Msg{.T = "bye"}},
      {"fget", R"({"t":"fget","id":9,"path":"/Users/a/f"})", Msg{.T = "fget", .ID = 9, .Path = "/Users/a/f"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeMsg(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << EncodeMsg(*got);
  }

  auto hello = DecodeMsg(EncodeMsg(helloMsg()));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, helloMsg());
}

TEST(Msg, DecodeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"t":"fa","seq":-1})", R"(json: cannot unmarshal number -1 into field "seq" of type uint32)"},
      {R"({"t":"fa","seq":4294967296})", R"(json: cannot unmarshal number 4294967296 into field "seq" of type uint32)"},
      {R"({"t":"fend","id":"1"})", R"(json: cannot unmarshal string into field "id" of type uint32)"},
      {R"({"t":"mm","x":"0.5"})", R"(json: cannot unmarshal string into field "x" of type float64)"},
      {R"({"t":"mb","b":0.5})", R"(json: cannot unmarshal number 0.5 into field "b" of type int64)"},
      {R"({"t":"display","caps":{"cursor":1}})", R"(json: cannot unmarshal number 1 into field "caps" of type bool)"},
      {R"({"t":"rtc-ice","candidate":"c"})",
       R"(json: cannot unmarshal string into field "candidate" of type map[string]any)"},
      {R"({"t":1})", R"(json: cannot unmarshal number 1 into field "t" of type string)"},
      {R"("k")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    auto got = DecodeMsg(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quillowmar::protocol
