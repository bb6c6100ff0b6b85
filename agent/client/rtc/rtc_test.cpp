// Tests of the rtc layer. The connection tests talk WebRTC between our
// answering PeerConnection and an offering webrtcbin built here, inside a
// network namespace that main() creates for this process, so ICE finds only
// the namespace's own addresses.
#include <sched.h>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/client/rtc/rtc.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/context.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::rtc {
namespace {

using namespace std::chrono_literals;

// Why the namespace tests cannot run (empty: they can), and whether that is
// a skip (no privilege) or a failure.
std::string g_netns_problem;
bool g_netns_skip = false;

void EnterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    g_netns_problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    g_netns_skip = errno == EPERM;
    return;
  }
  // libnice leaves loopback out of its host candidates, so the namespace
  // gets a veth pair with two addresses of its own besides lo.
  const std::vector<std::vector<std::string>> cmds = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "qmrtc0", "type", "veth", "peer", "name", "qmrtc1"},
      {"ip", "addr", "add", "10.77.0.1/24", "dev", "qmrtc0"},
      {"ip", "addr", "add", "10.77.0.2/24", "dev", "qmrtc1"},
      {"ip", "link", "set", "qmrtc0", "up"},
      {"ip", "link", "set", "qmrtc1", "up"},
  };
  auto ctx = base::Background();
  for (const auto& argv : cmds) {
    base::Command cmd;
    cmd.argv = argv;
    cmd.combined_output = true;
    auto r = base::Run(ctx, cmd);
    if (!r) {
      g_netns_problem = argv[1] + " " + argv[2] + ": " + r.error().Message();
      return;
    }
  }
}

#define REQUIRE_NETNS()                                     \
  do {                                                      \
    if (g_netns_skip) GTEST_SKIP() << g_netns_problem;      \
    ASSERT_EQ(g_netns_problem, "") << "network namespace"; \
  } while (0)

// Waits on cv until pred holds or the time is up.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred,
               std::chrono::milliseconds limit = 10s) {
  return cv.wait_for(lk, limit, pred);
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

TEST(StackIceURIs, Table) {
  struct Case {
    std::vector<IceServer> servers;
    std::string stun;
    std::vector<std::string> turn;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{{{"stun:stun.example.net:3478"}, "", ""}}, "stun://stun.example.net:3478", {}},
      // Only the first STUN server is kept; a query has no meaning for it.
      {{{{"stun:a.example:19302?transport=udp", "stun:b.example"}, "", ""}}, "stun://a.example:19302", {}},
      {{{{"STUN://c.example:1"}, "", ""}}, "stun://c.example:1", {}},
      {{{{"turn:t.example:3478?transport=udp"}, "u@ser", "p:a/s s+%"}},
       "",
       {"turn://u%40ser:p%3Aa%2Fs%20s%2B%25@t.example:3478?transport=udp"}},
      {{{{"turns:t.example:5349?transport=tcp", "turn:[2001:db8::1]:3478"}, "user-1._~", "pw"}},
       "",
       {"turns://user-1._~:pw@t.example:5349?transport=tcp", "turn://user-1._~:pw@[2001:db8::1]:3478"}},
      // TURN without credentials, unknown schemes and broken URLs are left out.
      {{{{"turn:t.example:3478"}, "", ""},
        {{"http://x.example", "stun:", ":3478", "stun:?x", "stun:user@host", "stun:a b", "nonsense"}, "", ""}},
       "",
       {}},
      {{{{"turn:t.example"}, "ü", ""}, {{"stun:s.example"}, "", ""}}, "stun://s.example", {"turn://%C3%BC:@t.example"}},
  };
  for (const auto& c : cases) {
    auto got = StackIceURIs(c.servers);
    EXPECT_EQ(got.stun, c.stun);
    EXPECT_EQ(got.turn, c.turn);
  }
}

TEST(PeerStateName, Names) {
  const std::pair<PeerState, std::string> cases[] = {
      {PeerState::kNew, "new"},       {PeerState::kConnecting, "connecting"},
      {PeerState::kConnected, "connected"}, {PeerState::kDisconnected, "disconnected"},
      {PeerState::kFailed, "failed"}, {PeerState::kClosed, "closed"},
  };
  for (const auto& [s, name] : cases) EXPECT_EQ(PeerStateName(s), name);
}

TEST(RequirePlugins, NamesTheMissingOne) {
  EXPECT_TRUE(RequirePlugins({"webrtc", "nice", "dtls", "sctp", "srtp", "rtpmanager"}));
  auto st = RequirePlugins({"webrtc", "qmnosuchplugin", "nice"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "GStreamer plugin \"qmnosuchplugin\" is not installed");
}

// Offerer is the viewer's side: a webrtcbin that creates the data channels
// "ql" and "x" and the offer.
class Offerer {
 public:
  Offerer() {
    pipe_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipe_);
    wb_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipe_), wb_);
    g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Like ours, the viewer's side asks no router for port mappings, so the
    // test's only multicast is none.
    GObject* ice = nullptr;
    GObject* agent = nullptr;
    g_object_get(wb_, "ice-agent", &ice, nullptr);
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    g_object_unref(ice);
    g_signal_connect(wb_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                       static_cast<Offerer*>(d)->Candidate(mline, c ? c : "");
                     }),
                     this);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
    g_signal_emit_by_name(wb_, "create-data-channel", "ql", nullptr, &ql_);
    g_signal_emit_by_name(wb_, "create-data-channel", "x", nullptr, &x_);
    g_signal_connect(ql_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       auto* o = static_cast<Offerer*>(d);
                       std::lock_guard lk(o->mu);
                       o->ql_open = true;
                       o->cv.notify_all();
                     }),
                     this);
    g_signal_connect(ql_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       auto* o = static_cast<Offerer*>(d);
                       std::lock_guard lk(o->mu);
                       o->ql_closed = true;
                       o->cv.notify_all();
                     }),
                     this);
    g_signal_connect(x_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       auto* o = static_cast<Offerer*>(d);
                       std::lock_guard lk(o->mu);
                       o->x_closed = true;
                       o->cv.notify_all();
                     }),
                     this);
    g_signal_connect(ql_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                       static_cast<Offerer*>(d)->Received(true, s ? s : "");
                     }),
                     this);
    g_signal_connect(ql_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                       gsize n = 0;
                       auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                       static_cast<Offerer*>(d)->Received(false, std::string(p ? p : "", n));
                     }),
                     this);
  }

  ~Offerer() { Stop(); }

  void Stop() {
    if (!pipe_) return;
    gst_element_set_state(pipe_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(wb_, this);
    for (auto* ch : {ql_, x_}) {
      if (!ch) continue;
      g_signal_handlers_disconnect_by_data(ch, this);
      g_object_unref(ch);
    }
    gst_object_unref(pipe_);
    pipe_ = nullptr;
    ql_ = x_ = nullptr;
  }

  std::string CreateOffer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb_, "create-offer", nullptr, p);
    EXPECT_EQ(gst_promise_wait(p), GST_PROMISE_RESULT_REPLIED);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    if (!offer) return "";
    p = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-local-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
  }

  bool SetAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-remote-description", desc, p);
    bool ok = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED &&
              !(gst_promise_get_reply(p) && gst_structure_has_field(gst_promise_get_reply(p), "error"));
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    return ok;
  }

  void AddCandidate(const rtc::Candidate& c) {
    g_signal_emit_by_name(wb_, "add-ice-candidate", static_cast<guint>(c.sdpMLineIndex.value_or(0)),
                          c.candidate.c_str());
  }

  // Candidates found so far; later ones go straight to forward.
  std::vector<rtc::Candidate> TakeCandidates(std::function<void(const rtc::Candidate&)> forward) {
    std::lock_guard lk(mu);
    forward_ = std::move(forward);
    return std::move(cands_);
  }

  void Send(bool text, const std::string& data) {
    if (text) {
      gst_webrtc_data_channel_send_string_full(ql_, data.c_str(), nullptr);
    } else {
      GBytes* b = g_bytes_new(data.data(), data.size());
      gst_webrtc_data_channel_send_data_full(ql_, b, nullptr);
      g_bytes_unref(b);
    }
  }

  void CloseQL() { gst_webrtc_data_channel_close(ql_); }

  std::mutex mu;
  std::condition_variable cv;
  bool ql_open = false;
  bool ql_closed = false;
  bool x_closed = false;
  std::vector<std::pair<bool, std::string>> received;

 private:
  void Candidate(guint mline, std::string line) {
    rtc::Candidate c;
    c.candidate = std::move(line);
    c.sdpMLineIndex = static_cast<int>(mline);
    std::function<void(const rtc::Candidate&)> fwd;
    {
      std::lock_guard lk(mu);
      if (!forward_) {
        cands_.push_back(c);
        return;
      }
      fwd = forward_;
    }
    fwd(c);
  }
  void Received(bool text, std::string data) {
    std::lock_guard lk(mu);
    received.emplace_back(text, std::move(data));
    cv.notify_all();
  }

  GstElement* pipe_ = nullptr;
  GstElement* wb_ = nullptr;
  GstWebRTCDataChannel* ql_ = nullptr;
  GstWebRTCDataChannel* x_ = nullptr;
  std::vector<rtc::Candidate> cands_;
  std::function<void(const rtc::Candidate&)> forward_;
};

// Answerer is our PeerConnection with a record of what it reports.
struct Answerer {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Candidate>> candidates;
  std::vector<PeerState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::shared_ptr<DataChannel> ql;
  int ql_opens = 0, ql_closes = 0, x_closes = 0;
  std::vector<std::pair<bool, std::string>> received;
  std::string answer;
  // Close channels other than "ql" as soon as they are announced.
  bool close_others = false;

  // Negotiate answers off's offer the way the session does; our candidates
  // reach the offerer only when give_ours is set.
  void Negotiate(Offerer& off, bool give_ours) {
    auto made = NewPeerConnection({});
    ASSERT_TRUE(made) << made.error().Message();
    pc = *made;
    pc->OnLocalCandidate([this, &off, give_ours](std::optional<Candidate> c) {
      if (c && give_ours) off.AddCandidate(*c);
      std::lock_guard lk(mu);
      candidates.push_back(c);
      cv.notify_all();
    });
    pc->OnStateChange([this](PeerState s) {
      std::lock_guard lk(mu);
      states.push_back(s);
      cv.notify_all();
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) { Announced(ch); });

    std::string offer = off.CreateOffer();
    ASSERT_NE(offer, "");
    ASSERT_TRUE(pc->SetRemoteOffer(offer));
    // The offerer's candidates so far arrive after the offer, as the session
    // hands over the ones it queued; the rest follow as they are found.
    auto pcs = pc;
    for (const auto& c : off.TakeCandidates([pcs](const Candidate& c) { EXPECT_TRUE(pcs->AddCandidate(c)); })) {
      EXPECT_TRUE(pc->AddCandidate(c)) << c.candidate;
    }
    auto made_answer = pc->CreateAnswer();
    ASSERT_TRUE(made_answer) << made_answer.error().Message();
    answer = *made_answer;
    ASSERT_TRUE(off.SetAnswer(answer));

    std::unique_lock lk(mu);
    ASSERT_TRUE(WaitUntil(lk, cv, [&] { return ql != nullptr; })) << "channel ql did not open";
    ASSERT_TRUE(WaitUntil(lk, cv, [&] { return channels.size() == 2; }));
  }

  void Announced(const std::shared_ptr<DataChannel>& ch) {
    if (ch->Label() != "ql" && close_others) ch->Close();
    {
      std::lock_guard lk(mu);
      channels.push_back(ch);
      cv.notify_all();
    }
    if (ch->Label() != "ql") {
      ch->OnClose([this] {
        std::lock_guard lk(mu);
        x_closes++;
        cv.notify_all();
      });
      return;
    }
    ch->OnOpen([this, ch] {
      std::lock_guard lk(mu);
      ql = ch;
      ql_opens++;
      cv.notify_all();
    });
    ch->OnMessage([this](bool text, std::string data) {
      std::lock_guard lk(mu);
      received.emplace_back(text, std::move(data));
      cv.notify_all();
    });
    ch->OnClose([this] {
      std::lock_guard lk(mu);
      ql_closes++;
      cv.notify_all();
    });
  }
};

TEST(PeerConnection, AnswersOfferAndCarriesMessages) {
  REQUIRE_NETNS();
  Offerer off;
  Answerer ans;
  ASSERT_NO_FATAL_FAILURE(ans.Negotiate(off, true));
  auto pc = ans.pc;
  {
    std::unique_lock lk(ans.mu);
    // Our candidates carry the media's mid and our user name fragment.
    ASSERT_FALSE(ans.candidates.empty());
    ASSERT_TRUE(ans.candidates[0]);
    EXPECT_EQ(ans.candidates[0]->candidate.rfind("candidate:", 0), 0u) << ans.candidates[0]->candidate;
    EXPECT_EQ(ans.candidates[0]->sdpMLineIndex, 0);
    EXPECT_TRUE(ans.candidates[0]->sdpMid.has_value());
    ASSERT_TRUE(ans.candidates[0]->usernameFragment.has_value());
    EXPECT_NE(ans.answer.find("a=ice-ufrag:" + *ans.candidates[0]->usernameFragment), std::string::npos);
    EXPECT_NE(std::find(ans.states.begin(), ans.states.end(), PeerState::kConnected), ans.states.end());
  }
  {
    std::unique_lock lk(off.mu);
    ASSERT_TRUE(WaitUntil(lk, off.cv, [&] { return off.ql_open; }));
  }
  auto ql = ans.ql;
  EXPECT_EQ(ql->Label(), "ql");
  EXPECT_TRUE(ql->IsOpen());
  EXPECT_EQ(pc->State(), PeerState::kConnected);

  // A late OnOpen still hears of the open, once.
  std::shared_ptr<DataChannel> x = ans.channels[0] == ql ? ans.channels[1] : ans.channels[0];
  EXPECT_EQ(x->Label(), "x");
  int x_opens = 0;
  x->OnOpen([&] { x_opens++; });
  EXPECT_EQ(x_opens, 1);
  x->OnOpen([&] { x_opens++; });
  EXPECT_EQ(x_opens, 1);

  // Both ways: text (UTF-8) and binary, up to 60 KiB.
  const std::vector<std::pair<bool, std::string>> msgs = {
      {true, "{\"t\":\"k\",\"code\":\"KeyA\",\"d\":true}"},
      {true, "Grüße…"},
      {false, std::string("\x03\x00\x00\x00\x01", 5)},
      {false, Pattern(60 * 1024, 1)},
      {true, std::string(10000, 'z')},
  };
  for (const auto& [text, data] : msgs) off.Send(text, data);
  for (const auto& [text, data] : msgs) ASSERT_TRUE(ql->Send(text, data));
  {
    std::unique_lock lk(ans.mu);
    ASSERT_TRUE(WaitUntil(lk, ans.cv, [&] { return ans.received.size() >= msgs.size(); }))
        << ans.received.size() << " messages arrived";
    EXPECT_EQ(ans.received, msgs);
  }
  {
    std::unique_lock lk(off.mu);
    ASSERT_TRUE(WaitUntil(lk, off.cv, [&] { return off.received.size() >= msgs.size(); }))
        << off.received.size() << " messages arrived";
    EXPECT_EQ(off.received, msgs);
    off.received.clear();
  }

  // A burst fills the send buffer, which then drains to nothing.
  constexpr int kBurst = 48;
  uint64_t most = 0;
  for (int i = 0; i < kBurst; i++) {
    ASSERT_TRUE(ql->Send(false, Pattern(60 * 1024, 100 + i)));
    most = std::max(most, ql->BufferedAmount());
  }
  EXPECT_GT(most, 0u);
  {
    std::unique_lock lk(off.mu);
    ASSERT_TRUE(WaitUntil(lk, off.cv, [&] { return off.received.size() >= kBurst; }));
    for (int i = 0; i < kBurst; i++) {
      EXPECT_TRUE(off.received[i] == std::make_pair(false, Pattern(60 * 1024, 100 + i))) << "message " << i;
    }
  }
  EXPECT_EQ(ql->BufferedAmount(), 0u);

  // The viewer closes "ql": our side sees the close once.
  off.CloseQL();
  {
    std::unique_lock lk(ans.mu);
    ASSERT_TRUE(WaitUntil(lk, ans.cv, [&] { return ans.ql_closes > 0; }));
    EXPECT_EQ(ans.ql_closes, 1);
  }
  EXPECT_FALSE(ql->IsOpen());
  EXPECT_FALSE(ql->Send(true, "x"));

  // The liveness rule: the caller declares the peer gone.
  pc->MarkFailed();
  {
    std::unique_lock lk(ans.mu);
    EXPECT_EQ(ans.states.back(), PeerState::kFailed);
    EXPECT_EQ(ans.x_closes, 1);
    EXPECT_EQ(ans.ql_opens, 1);
    EXPECT_EQ(ans.ql_closes, 1);
  }
  EXPECT_EQ(pc->State(), PeerState::kFailed);
  EXPECT_FALSE(x->IsOpen());
  EXPECT_FALSE(x->Send(false, "x"));
  pc->MarkFailed();
  size_t states = ans.states.size();

  pc->Close();
  EXPECT_EQ(pc->State(), PeerState::kClosed);
  EXPECT_FALSE(pc->AddCandidate({"candidate:1 1 UDP 1 10.77.0.1 9 typ host", std::nullopt, 0, std::nullopt}));
  EXPECT_FALSE(pc->SetRemoteOffer(ans.answer));
  EXPECT_FALSE(pc->CreateAnswer());
  off.Stop();
  std::lock_guard lk(ans.mu);
  EXPECT_EQ(ans.states.size(), states) << "no state reported after Close";
}

// With none of our candidates given to the viewer, the connection still
// comes up, through the viewer's candidates that AddCandidate applied.
TEST(PeerConnection, OpensWithTheViewersCandidatesAlone) {
  REQUIRE_NETNS();
  Offerer off;
  Answerer ans;
  ans.close_others = true;
  ASSERT_NO_FATAL_FAILURE(ans.Negotiate(off, false));
  ASSERT_TRUE(ans.ql->Send(true, "hallo"));
  // A NUL cannot travel in a text message of this stack.
  EXPECT_FALSE(ans.ql->Send(true, std::string("a\0b", 3)));
  // "x", closed by us on arrival, is closed for the viewer too.
  auto x = ans.channels[0] == ans.ql ? ans.channels[1] : ans.channels[0];
  EXPECT_FALSE(x->IsOpen());
  EXPECT_FALSE(x->Send(true, "x"));
  {
    std::unique_lock lk(off.mu);
    EXPECT_TRUE(WaitUntil(lk, off.cv, [&] { return off.x_closed; }));
  }
  {
    std::unique_lock lk(off.mu);
    ASSERT_TRUE(WaitUntil(lk, off.cv, [&] { return !off.received.empty(); }));
    EXPECT_EQ(off.received[0], std::make_pair(true, std::string("hallo")));
  }
  // Closing from a callback of the connection's own must not hang.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  auto pc = ans.pc;
  ans.ql->OnMessage([&, pc](bool, std::string) {
    pc->Close();
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  });
  off.Send(true, "bye");
  std::unique_lock lk(mu);
  EXPECT_TRUE(WaitUntil(lk, cv, [&] { return closed; }));
  EXPECT_EQ(pc->State(), PeerState::kClosed);
}

// Offers in the shapes browsers write for a data channel alone: the
// fingerprint in the media section or in the session part.
TEST(PeerConnection, AnswersBrowserShapedOffers) {
  REQUIRE_NETNS();
  const std::string fp =
      "sha-256 3A:96:6D:57:B2:C2:C7:61:A0:46:3E:1C:97:39:D3:F7:0A:88:A0:B1:EC:11:11:11:22:33:44:55:66:77:88:99";
  const std::string offers[] = {
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Hq3v\r\na=ice-pwd:qQ2lYp8bO1m0a0pI2x6pHc7c\r\na=ice-options:trickle\r\n"
      "a=fingerprint:" + fp + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n",
      "v=0\r\no=mozilla...THIS_IS_SDPARTA-99.0 2764517165381361063 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:" + fp + "\r\na=group:BUNDLE 0\r\na=ice-options:trickle\r\na=msid-semantic:WMS *\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\n"
      "a=ice-pwd:9f0e8a1b2c3d4e5f60718293a4b5c6d7\r\na=ice-ufrag:5c1e2f3a\r\na=mid:0\r\na=setup:actpass\r\n"
      "a=sctp-port:5000\r\na=max-message-size:1073741823\r\n",
  };
  for (const auto& offer : offers) {
    auto made = NewPeerConnection({});
    ASSERT_TRUE(made) << made.error().Message();
    auto pc = *made;
    ASSERT_TRUE(pc->SetRemoteOffer(offer)) << offer;
    // Candidates as browsers send them: by mid only, by index only, over
    // TCP, and the end-of-candidates mark. (No mDNS name: resolving one
    // would leave the test's namespace.)
    const Candidate cands[] = {
        {"candidate:1 1 udp 2122260223 10.77.0.2 50000 typ host generation 0", std::string("0"), std::nullopt,
         std::string("Hq3v")},
        {"a=candidate:2 1 UDP 2122252543 10.77.0.2 50001 typ host", std::nullopt, 0, std::nullopt},
        {"candidate:3 1 tcp 1518280447 10.77.0.2 9 typ host tcptype active", std::string("0"), 0, std::nullopt},
        {"", std::string("0"), 0, std::nullopt},
    };
    for (const auto& c : cands) EXPECT_TRUE(pc->AddCandidate(c)) << c.candidate;
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Message();
    for (const char* want : {"m=application ", "webrtc-datachannel", "a=mid:0", "a=setup:active", "a=sctp-port:",
                             "a=fingerprint:sha-256 ", "a=ice-ufrag:"}) {
      EXPECT_NE(answer->find(want), std::string::npos) << want << " in\n" << *answer;
    }
    pc->Close();
  }
}

// Our Close ends the connection for the viewer too: its channels close
// (an SCTP stream reset) long before its ICE would notice our absence.
TEST(PeerConnection, CloseClosesTheViewersChannels) {
  REQUIRE_NETNS();
  Offerer off;
  Answerer ans;
  ASSERT_NO_FATAL_FAILURE(ans.Negotiate(off, true));
  {
    std::unique_lock lk(off.mu);
    ASSERT_TRUE(WaitUntil(lk, off.cv, [&] { return off.ql_open; }));
  }
  ans.pc->Close();
  {
    std::unique_lock lk(off.mu);
    EXPECT_TRUE(WaitUntil(lk, off.cv, [&] { return off.ql_closed && off.x_closed; }, 5s))
        << "the viewer's channels are still open: ql closed " << off.ql_closed << ", x closed " << off.x_closed;
  }
  ASSERT_TRUE(WaitTeardown(5s));
  // Nothing of ours is reported after Close.
  std::lock_guard lk(ans.mu);
  EXPECT_EQ(ans.ql_closes, 0);
  EXPECT_EQ(ans.x_closes, 0);
}

// What the process holds: open descriptors and threads.
struct Usage {
  long fds = 0, threads = 0;
  bool operator<=(const Usage& o) const { return fds <= o.fds && threads <= o.threads; }
  bool operator==(const Usage&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Usage& u) {
  return os << u.fds << " descriptors, " << u.threads << " threads";
}
long Entries(const char* dir) {
  namespace fs = std::filesystem;
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}
Usage CurrentUsage() {
  // GLib keeps a few idle worker threads around for a while; they are
  // nobody's leak, so they are sent away before counting.
  g_thread_pool_stop_unused_threads();
  return {Entries("/proc/self/fd"), Entries("/proc/self/task")};
}

// Polls until the process holds no more than `limit` or, without one,
// until nothing has changed for `quiet`; at most `deadline`. (A worker
// thread of GLib idles half a second before it can be sent away.)
Usage Settle(std::optional<Usage> limit, std::chrono::milliseconds deadline,
             std::chrono::milliseconds quiet = 1s) {
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto end = now() + deadline;
  auto last = CurrentUsage();
  auto since = now();
  for (;;) {
    auto u = CurrentUsage();
    if (u != last) {
      last = u;
      since = now();
    }
    bool done = limit ? u <= *limit : now() - since >= quiet;
    if (done || now() > end) return u;
    std::this_thread::sleep_for(20ms);
  }
}

// A closed connection gives back its pipeline: its sockets, its threads
// and its descriptors, whether the viewer goes first or we do.
TEST(PeerConnection, ClosedConnectionsLeaveNothingBehind) {
  REQUIRE_NETNS();
  auto cycle = [](bool viewer_first) {
    Offerer off;
    Answerer ans;
    ASSERT_NO_FATAL_FAILURE(ans.Negotiate(off, true));
    ASSERT_TRUE(ans.ql->Send(true, "hallo"));
    if (viewer_first) off.Stop();
    ans.pc->Close();
    if (!viewer_first) {
      std::unique_lock lk(off.mu);
      ASSERT_TRUE(WaitUntil(lk, off.cv, [&] { return off.ql_closed; }));
    }
    off.Stop();
  };
  // The first connection makes what stays for the process: GStreamer's
  // registry, our teardown thread, GLib's worker threads.
  ASSERT_NO_FATAL_FAILURE(cycle(false));
  ASSERT_TRUE(WaitTeardown(5s));
  auto base = Settle(std::nullopt, 5s);
  constexpr int kConnections = 6;
  for (int i = 0; i < kConnections; i++) ASSERT_NO_FATAL_FAILURE(cycle(i % 2 == 1));
  ASSERT_TRUE(WaitTeardown(5s));
  auto now = Settle(base, 5s);
  EXPECT_TRUE(now <= base) << "after " << kConnections << " more connections: " << now << "; before: " << base;
}

// Connections whose viewers have gone without a word each wait up to half a
// second for the answer to their channels' close; those waits run side by
// side, so closing eight of them at once is over long before eight waits
// one after the other (4 s) would be.
TEST(PeerConnection, TeardownsOfSilentPeersDoNotQueue) {
  REQUIRE_NETNS();
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<Offerer>> viewers;
  std::vector<std::unique_ptr<Answerer>> ours;
  for (int i = 0; i < kPeers; i++) {
    viewers.push_back(std::make_unique<Offerer>());
    ours.push_back(std::make_unique<Answerer>());
    ASSERT_NO_FATAL_FAILURE(ours.back()->Negotiate(*viewers.back(), true));
  }
  ASSERT_TRUE(WaitTeardown(5s));
  for (auto& v : viewers) v->Stop();
  for (auto& a : ours) a->pc->Close();
  EXPECT_TRUE(WaitTeardown(3s)) << "the teardowns still run after 3 s";
  ASSERT_TRUE(WaitTeardown(10s));
}

// A viewer gone without a word acknowledges nothing: once the stack below
// has taken what it holds (about 1 MiB), what we send stays in the
// channel's buffer, which no longer shrinks. That is the state the
// session's stall rule ends (a send held 30 s by a buffer that never
// shrinks), and what the session tests' stand-in channel plays.
TEST(PeerConnection, AGoneViewersChannelBufferStaysPut) {
  REQUIRE_NETNS();
  Offerer off;
  Answerer ans;
  ASSERT_NO_FATAL_FAILURE(ans.Negotiate(off, true));
  off.Stop();
  const std::string chunk(16384, 'x');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(ans.ql->Send(false, chunk)) << i;
  // Settled once two looks 200 ms apart agree.
  uint64_t settled = ans.ql->BufferedAmount();
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(200ms);
    const uint64_t now = ans.ql->BufferedAmount();
    if (now == settled) break;
    settled = now;
  }
  EXPECT_GT(settled, uint64_t{2} << 20);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ans.ql->BufferedAmount(), settled);
  EXPECT_TRUE(ans.ql->IsOpen());
  ans.pc->Close();
  ASSERT_TRUE(WaitTeardown(5s));
}

TEST(PeerConnection, BadInputFailsCleanly) {
  REQUIRE_NETNS();
  auto made = NewPeerConnection({{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3478"}, "u", "p"}});
  ASSERT_TRUE(made) << made.error().Message();
  auto pc = *made;

  auto early = pc->CreateAnswer();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "no offer to answer");

  const std::string bad_offers[] = {
      "",
      "hello",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:0\r\n",
  };
  for (const auto& sdp : bad_offers) {
    auto st = pc->SetRemoteOffer(sdp);
    EXPECT_FALSE(st) << sdp;
    if (!st) {
      EXPECT_NE(st.error().Message(), "") << sdp;
    }
  }

  const Candidate bad_candidates[] = {
      {"foo", std::nullopt, 0, std::nullopt},
      {"candidate:1 1 UDP 1 10.77.0.1 9 typ host\r\na=x", std::nullopt, 0, std::nullopt},
      {"candidate:1 1 UDP 1 10.77.0.1 9 typ host", std::nullopt, -1, std::nullopt},
      {"candidate:1 1 UDP 1 10.77.0.1 9 typ host", std::string("nope"), std::nullopt, std::nullopt},
      {"candidate:1 1 UDP 1 10.77.0.1 9 typ host", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : bad_candidates) EXPECT_FALSE(pc->AddCandidate(c)) << c.candidate;
  // What the viewer sent is cut in the error, which is logged.
  const std::string huge(1 << 20, 'x');
  auto badLine = pc->AddCandidate({huge, std::nullopt, 0, std::nullopt});
  ASSERT_FALSE(badLine);
  EXPECT_EQ(badLine.error().Message().rfind("invalid ICE candidate \"" + std::string(base::kMaxPeerText, 'x'), 0), 0u);
  EXPECT_LT(badLine.error().Message().size(), 300u);
  auto badMid = pc->AddCandidate({"candidate:1 1 UDP 1 10.77.0.1 9 typ host", huge, std::nullopt, std::nullopt});
  ASSERT_FALSE(badMid);
  EXPECT_LT(badMid.error().Message().size(), 300u);
  // The end-of-candidates mark is accepted and does nothing.
  EXPECT_TRUE(pc->AddCandidate({"", std::string("0"), 0, std::nullopt}));
  pc->Close();
  pc->Close();
}

}  // namespace
}  // namespace quillowmar::rtc

// Under LeakSanitizer: GLib keeps a buffer of a thread of its own to the
// end of the process; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs neither the namespace nor GStreamer.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  quillowmar::rtc::EnterNetworkNamespace();
  // The offering side in the tests uses GStreamer directly.
  gst_init(nullptr, nullptr);
  return RUN_ALL_TESTS();
}
