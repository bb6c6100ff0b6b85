// PeerConnection and DataChannel over GStreamer's webrtcbin.
//
// Each peer connection is a pipeline holding one webrtcbin, set to PLAYING
// before any description is applied. webrtcbin runs its own threads (its
// operation queue, libnice's main loop, the SCTP/DTLS streaming threads);
// every signal we connect arrives on one of them. Signal handlers hold only
// a weak reference to our object (freed with the signal connection), so a
// late signal after the object is gone is dropped.
//
// Operations that take promises (descriptions, the answer) are waited for
// with gst_promise_wait on the caller's thread; Close interrupts them.
// Tearing a pipeline down (state NULL) must not happen on one of webrtcbin's
// own threads, and must not wait for a callback that may be blocked on a
// lock of the caller, so it runs on one background thread of ours. Before
// the pipeline stops, the open data channels are closed (an SCTP stream
// reset), so that the remote peer sees them close at once instead of when
// its ICE gives up.
//
// A pipeline is freed only once nothing holds a reference to it or to one
// of its elements; every message on its bus holds its source element, so
// the bus handler frees each message it drops.
#include <pthread.h>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/client/rtc/rtc.hpp"
#include "internal/base/format.hpp"
#include "internal/base/logger.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::rtc {
namespace {

using base::Errorf;
using base::Fail;
using base::Ok;

// The plugins webrtcbin needs for data channels, and where Debian has them.
struct NeededPlugin {
  const char* name;
  const char* package;
};
constexpr NeededPlugin kPlugins[] = {
    {"webrtc", "gstreamer1.0-plugins-bad"}, {"dtls", "gstreamer1.0-plugins-bad"},
    {"sctp", "gstreamer1.0-plugins-bad"},   {"srtp", "gstreamer1.0-plugins-bad"},
    {"nice", "gstreamer1.0-nice"},          {"rtpmanager", "gstreamer1.0-plugins-good"},
};

// Early messages kept for a channel whose OnMessage is not set yet.
constexpr size_t kMaxEarlyMessages = 256;

// How long a closing connection waits for the remote peer to answer the
// close of its data channels before the pipeline stops anyway (a peer that
// is gone never answers), and how often it looks.
constexpr std::chrono::milliseconds kChannelCloseLimit{500};
constexpr std::chrono::milliseconds kChannelClosePoll{5};

base::Status InitGStreamer() {
  static std::once_flag once;
  static base::Status result;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      result = Fail(Errorf("GStreamer init: %s", err ? err->message : "unknown error"));
      g_clear_error(&err);
    }
  });
  return result;
}

GstWebRTCDataChannelState ChannelState(GstWebRTCDataChannel* ch);

// Background runs teardown work off webrtcbin's threads, in order. It lives
// as long as the process; its thread is stopped and joined at exit.
//
// A pipeline's shutdown first closes its open data channels and then waits
// (at most kChannelCloseLimit) for the remote peer to answer before the
// pipeline stops. Those waits run side by side: while shutdowns wait, the
// thread looks at their channels every kChannelClosePoll and goes on with
// other work in between, so one silent peer never holds up the teardowns
// behind it. At most kMaxClosing shutdowns wait at a time; one beyond that
// stops its pipeline at once.
class Background {
 public:
  static Background& Get() {
    static Owner owner;
    return *owner.b;
  }
  void Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Shutdown closes the channels, waits for their answer as above, stops
  // the pipeline and drops the references given (pipe and channels).
  void Shutdown(GstElement* pipe, std::vector<GstWebRTCDataChannel*> channels) {
    Post([this, pipe, channels = std::move(channels)]() mutable { StartClosing(pipe, std::move(channels)); });
  }
  // AfterShutdown runs fn once the shutdown of pipe (posted before) is over,
  // or in turn when there is none.
  void AfterShutdown(GstElement* pipe, std::function<void()> fn) {
    Post([this, pipe, fn = std::move(fn)]() mutable {
      for (auto& c : closing_) {
        if (c.pipe == pipe) {
          c.then.push_back(std::move(fn));
          return;
        }
      }
      fn();
    });
  }
  // Idle waits until nothing is queued, waiting or running, at most `limit`.
  bool Idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return q_.empty() && !running_ && waiting_ == 0; });
  }

 private:
  // kMaxClosing bounds the shutdowns that wait for their peers.
  static constexpr size_t kMaxClosing = 16;

  struct Closing {
    GstElement* pipe;
    std::vector<GstWebRTCDataChannel*> channels;  // ours to drop
    std::vector<GstWebRTCDataChannel*> waiting;   // still closing
    std::chrono::steady_clock::time_point deadline;
    std::vector<std::function<void()>> then;
  };

  // Owner stops the thread and joins it when the process exits. The object
  // itself stays: a connection that outlives every static object may still
  // post to it, which then never runs.
  struct Owner {
    Background* b = new Background();
    ~Owner() { b->Stop(); }
  };

  Background() {
    // The pipelines' DTLS uses OpenSSL, which registers its clean-up at exit
    // when it starts; starting it first makes that clean-up run after the
    // thread is joined (handlers at exit run in reverse order), so no
    // teardown still frees a TLS context while OpenSSL tears down.
    OPENSSL_init_ssl(0, nullptr);
    thread_ = std::thread([this] { Run(); });
  }

  // Stop ends the thread once the work in hand is done (what is still
  // queued or waiting is left: the process ends) and joins it.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Called from teardown work itself (the process ends from there), the
    // thread cannot wait for itself: it stays owned here (this object is
    // never destroyed) and ends its loop once that work returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void StartClosing(GstElement* pipe, std::vector<GstWebRTCDataChannel*> channels) {
    Closing c{pipe, std::move(channels), {}, std::chrono::steady_clock::now() + kChannelCloseLimit, {}};
    for (auto* ch : c.channels) {
      auto st = ChannelState(ch);
      if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(ch);
      if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
        c.waiting.push_back(ch);
      }
    }
    if (c.waiting.empty() || closing_.size() >= kMaxClosing) return Finish(c);
    closing_.push_back(std::move(c));
    std::lock_guard lk(mu_);
    waiting_ = closing_.size();
  }

  static void Finish(Closing& c) {
    gst_element_set_state(c.pipe, GST_STATE_NULL);
    for (auto* ch : c.channels) gst_object_unref(ch);
    gst_object_unref(c.pipe);
    for (auto& fn : c.then) fn();
  }

  // Sweep stops the pipelines whose channels have all closed or whose time
  // is up.
  void Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = closing_.begin(); it != closing_.end();) {
      std::erase_if(it->waiting, [](auto* ch) { return ChannelState(ch) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; });
      if (!it->waiting.empty() && now < it->deadline) {
        ++it;
        continue;
      }
      Closing done = std::move(*it);
      it = closing_.erase(it);
      Finish(done);
    }
    std::lock_guard lk(mu_);
    waiting_ = closing_.size();
  }

  void Run() {
    // Otherwise it would carry the name of whichever task made it.
    base::SetThreadName("rtc-teardown");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        if (closing_.empty()) {
          cv_.wait(lk, [this] { return !q_.empty() || stop_; });
        } else {
          cv_.wait_for(lk, kChannelClosePoll, [this] { return !q_.empty() || stop_; });
        }
        if (stop_) return;
        if (!q_.empty()) {
          fn = std::move(q_.front());
          q_.pop_front();
        }
        running_ = true;
      }
      if (fn) fn();
      fn = nullptr;
      if (!closing_.empty()) Sweep();
      std::lock_guard lk(mu_);
      running_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // under mu_
  bool running_ = false;                 // under mu_
  size_t waiting_ = 0;                   // under mu_: closing_.size()
  bool stop_ = false;                    // under mu_
  std::thread thread_;
  std::vector<Closing> closing_;         // the thread's own
};

// Gate is shared by a connection and its channels: once closed, no user
// callback of either is begun.
struct Gate {
  std::atomic<bool> closed{false};
};

template <class T>
gpointer WeakData(const std::shared_ptr<T>& p) {
  return new std::weak_ptr<T>(p);
}
template <class T>
void FreeWeak(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T>
std::shared_ptr<T> Lock(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}
template <class T>
void Connect(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& self) {
  g_signal_connect_data(instance, signal, cb, WeakData(self), &FreeWeak<T>, GConnectFlags(0));
}

std::string TakeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

GstWebRTCDataChannelState ChannelState(GstWebRTCDataChannel* ch) {
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(ch, "ready-state", &st, nullptr);
  return st;
}

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  GstChannel(GstWebRTCDataChannel* ch, std::shared_ptr<Gate> gate) : ch_(ch), gate_(std::move(gate)) {
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    label_ = TakeString(label);
  }
  ~GstChannel() override {
    // The last reference may go on one of webrtcbin's threads; dropping the
    // object there is fine, it only unrefs.
    gst_object_unref(ch_);
  }

  void Start() {
    auto self = shared_from_this();
    Connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
              if (auto c = Lock<GstChannel>(d)) c->Opened();
            }),
            self);
    Connect(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
              if (auto c = Lock<GstChannel>(d)) c->Closed();
            }),
            self);
    Connect(ch_, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer d) {
              if (auto c = Lock<GstChannel>(d)) c->Closed();
            }),
            self);
    Connect(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
              if (auto c = Lock<GstChannel>(d)) c->Message(true, s ? std::string(s) : std::string());
            }),
            self);
    Connect(ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
              auto c = Lock<GstChannel>(d);
              if (!c) return;
              gsize n = 0;
              const void* p = b ? g_bytes_get_data(b, &n) : nullptr;
              c->Message(false, p ? std::string(static_cast<const char*>(p), n) : std::string());
            }),
            self);
    Connect(ch_, "notify::ready-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
              if (auto c = Lock<GstChannel>(d)) c->ReadyStateChanged();
            }),
            self);
    // The channel may be open already when it is announced.
    ReadyStateChanged();
  }

  std::string Label() const override { return label_; }

  bool IsOpen() const override {
    {
      std::lock_guard lk(mu_);
      if (closed_ || closed_by_us_) return false;
    }
    return ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  base::Status Send(bool text, std::string_view data) override {
    if (!IsOpen()) return Fail(base::Error("data channel is not open"));
    GError* err = nullptr;
    gboolean ok;
    if (text) {
      // The stack takes text as a C string.
      if (data.find('\0') != std::string_view::npos) return Fail(base::Error("text message contains a NUL byte"));
      std::string s(data);
      ok = gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err);
    } else {
      GBytes* b = g_bytes_new(data.data(), data.size());
      ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
      g_bytes_unref(b);
    }
    if (!ok) {
      auto e = Errorf("data channel send: %s", err ? err->message : "failed");
      g_clear_error(&err);
      return Fail(std::move(e));
    }
    return Ok();
  }

  uint64_t BufferedAmount() const override {
    guint64 n = 0;
    g_object_get(ch_, "buffered-amount", &n, nullptr);
    return n;
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_by_us_) return;
      closed_by_us_ = true;
    }
    GstWebRTCDataChannel* ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch_));
    Background::Get().Post([ch] {
      gst_webrtc_data_channel_close(ch);
      gst_object_unref(ch);
    });
  }

  void OnOpen(std::function<void()> fn) override {
    bool fire = false;
    {
      std::lock_guard lk(mu_);
      on_open_ = fn;
      if (fn && opened_ && !open_reported_ && !closed_) {
        open_reported_ = true;
        fire = true;
      }
    }
    if (fire && !gate_->closed) fn();
  }

  void OnMessage(std::function<void(bool, std::string)> fn) override {
    std::lock_guard dl(deliver_mu_);
    std::deque<std::pair<bool, std::string>> early;
    {
      std::lock_guard lk(mu_);
      on_message_ = fn;
      if (fn) early.swap(early_);
    }
    for (auto& [text, data] : early) {
      if (gate_->closed) break;
      fn(text, std::move(data));
    }
  }

  void OnClose(std::function<void()> fn) override {
    bool fire = false;
    {
      std::lock_guard lk(mu_);
      on_close_ = fn;
      if (fn && closed_ && !close_reported_) {
        close_reported_ = true;
        fire = true;
      }
    }
    if (fire && !gate_->closed) fn();
  }

  // Closed reports the end of the channel once: from the stack, or because
  // its connection failed. Then the callbacks are dropped, which also ends
  // any reference cycle through them.
  void Closed() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      if (on_close_) {
        close_reported_ = true;
        fn = on_close_;
      }
    }
    if (fn && !gate_->closed) fn();
    std::function<void()> open, close;
    std::function<void(bool, std::string)> message;
    std::lock_guard lk(mu_);
    open.swap(on_open_);
    close.swap(on_close_);
    message.swap(on_message_);
    early_.clear();
  }

 private:
  GstWebRTCDataChannelState ReadyState() const { return ChannelState(ch_); }

  void ReadyStateChanged() {
    switch (ReadyState()) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        Opened();
        break;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        Closed();
        break;
      default:
        break;
    }
  }

  // Opened runs for "on-open", for the ready state, and for a channel that
  // was open when announced; the user hears of it once.
  void Opened() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (opened_ || closed_) return;
      opened_ = true;
      if (on_open_) {
        open_reported_ = true;
        fn = on_open_;
      }
    }
    if (fn && !gate_->closed) fn();
  }

  void Message(bool text, std::string data) {
    std::lock_guard dl(deliver_mu_);
    std::function<void(bool, std::string)> fn;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (!on_message_) {
        if (early_.size() < kMaxEarlyMessages) early_.emplace_back(text, std::move(data));
        return;
      }
      fn = on_message_;
    }
    if (!gate_->closed) fn(text, std::move(data));
  }

  GstWebRTCDataChannel* ch_;
  std::shared_ptr<Gate> gate_;
  std::string label_;
  // Serialises message delivery, so early messages keep their place.
  std::recursive_mutex deliver_mu_;
  mutable std::mutex mu_;
  std::function<void()> on_open_, on_close_;
  std::function<void(bool, std::string)> on_message_;
  std::deque<std::pair<bool, std::string>> early_;
  bool opened_ = false, open_reported_ = false;
  bool closed_ = false, close_reported_ = false;
  bool closed_by_us_ = false;
};

PeerState FromGst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::kClosed;
  }
  return PeerState::kFailed;
}

// The value of attribute key of the media, else of the session.
std::string SdpAttribute(const GstSDPMessage* msg, guint media, const char* key) {
  const GstSDPMedia* m = gst_sdp_message_get_media(msg, media);
  const gchar* v = m ? gst_sdp_media_get_attribute_val(m, key) : nullptr;
  if (!v) v = gst_sdp_message_get_attribute_val(msg, key);
  return v ? v : "";
}

class GstPeer final : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer(GstElement* pipe, GstElement* wb) : pipe_(pipe), wb_(wb), gate_(std::make_shared<Gate>()) {}

  ~GstPeer() override {
    Close();
    // The last reference may be dropped on one of webrtcbin's threads.
    GstElement* pipe = pipe_;
    GstElement* wb = wb_;
    std::vector<GstWebRTCDataChannel*> late;
    late.swap(stack_channels_);
    Background::Get().AfterShutdown(pipe, [pipe, wb, late] {
      gst_element_set_state(pipe, GST_STATE_NULL);
      for (auto* ch : late) gst_object_unref(ch);
      gst_object_unref(wb);
      gst_object_unref(pipe);
    });
  }

  base::Status Start(const IceURIs& ice) {
    auto self = shared_from_this();
    if (!ice.stun.empty()) g_object_set(wb_, "stun-server", ice.stun.c_str(), nullptr);
    for (const auto& t : ice.turn) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(wb_, "add-turn-server", t.c_str(), &ok);
      // An unusable TURN server leaves the others and STUN; nothing to fail.
      (void)ok;
    }
    g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    TuneIceAgent();

    Connect(wb_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
              if (auto p = Lock<GstPeer>(d)) p->LocalCandidate(mline, cand ? cand : "");
            }),
            self);
    Connect(wb_, "notify::ice-gathering-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
              if (auto p = Lock<GstPeer>(d)) p->GatheringChanged();
            }),
            self);
    Connect(wb_, "notify::connection-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
              if (auto p = Lock<GstPeer>(d)) p->ConnectionChanged();
            }),
            self);
    Connect(wb_, "notify::ice-connection-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
              if (auto p = Lock<GstPeer>(d)) p->IceChanged();
            }),
            self);
    Connect(wb_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
              if (auto p = Lock<GstPeer>(d)) p->RemoteChannel(ch);
            }),
            self);

    // Messages are not collected by anyone; errors of the stack mean failure.
    // A handler that drops a message owns it: each one holds its source
    // element, and with it the whole pipeline.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_));
    gst_bus_set_sync_handler(
        bus,
        +[](GstBus*, GstMessage* msg, gpointer d) -> GstBusSyncReply {
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            if (auto p = Lock<GstPeer>(d)) p->SetState(PeerState::kFailed);
          }
          gst_message_unref(msg);
          return GST_BUS_DROP;
        },
        WeakData(self), +[](gpointer d) { delete static_cast<std::weak_ptr<GstPeer>*>(d); });
    gst_object_unref(bus);

    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return Fail(base::Error("webrtcbin does not start"));
    }
    return Ok();
  }

  void OnLocalCandidate(std::function<void(std::optional<Candidate>)> fn) override {
    std::lock_guard lk(mu_);
    on_candidate_ = std::move(fn);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    std::lock_guard lk(mu_);
    on_channel_ = std::move(fn);
  }
  void OnStateChange(std::function<void(PeerState)> fn) override {
    std::lock_guard lk(mu_);
    on_state_ = std::move(fn);
  }

  base::Status SetRemoteOffer(const std::string& sdp) override {
    if (gate_->closed) return Fail(base::Error("peer connection is closed"));
    GstSDPMessage* msg = nullptr;
    if (sdp.empty() || gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
      if (msg) gst_sdp_message_free(msg);
      return Fail(base::Error("offer is not a session description"));
    }
    if (gst_sdp_message_medias_len(msg) == 0) {
      gst_sdp_message_free(msg);
      return Fail(base::Error("offer has no media section"));
    }
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) mids.push_back(SdpAttribute(msg, i, "mid"));

    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-remote-description", desc, promise);
    auto reply = Await(promise, "set remote description");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    if (!reply) return Fail(reply.error());
    if (*reply) gst_structure_free(*reply);
    {
      std::lock_guard lk(mu_);
      mids_ = std::move(mids);
      remote_set_ = true;
    }
    WatchTransports();
    return Ok();
  }

  base::Status AddCandidate(const Candidate& c) override {
    if (gate_->closed) return Fail(base::Error("peer connection is closed"));
    std::string_view line = c.candidate;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    if (line.substr(0, 2) == "a=") line.remove_prefix(2);
    // An empty line marks the end of the peer's candidates: nothing to add.
    if (line.empty()) return Ok();
    if (line.substr(0, 10) != "candidate:" || line.find_first_of("\r\n") != std::string_view::npos ||
        line.find('\0') != std::string_view::npos) {
      return Fail(Errorf("invalid ICE candidate %q", base::PeerText(line)));
    }
    guint mline = 0;
    {
      std::lock_guard lk(mu_);
      if (c.sdpMLineIndex) {
        if (*c.sdpMLineIndex < 0 || (remote_set_ && static_cast<size_t>(*c.sdpMLineIndex) >= mids_.size())) {
          return Fail(Errorf("ICE candidate for unknown media line %d", *c.sdpMLineIndex));
        }
        mline = static_cast<guint>(*c.sdpMLineIndex);
      } else if (c.sdpMid) {
        auto it = std::find(mids_.begin(), mids_.end(), *c.sdpMid);
        if (it == mids_.end()) return Fail(Errorf("ICE candidate for unknown media %q", base::PeerText(*c.sdpMid)));
        mline = static_cast<guint>(it - mids_.begin());
      } else {
        return Fail(base::Error("ICE candidate names no media"));
      }
    }
    std::string s(line);
    g_signal_emit_by_name(wb_, "add-ice-candidate", mline, s.c_str());
    return Ok();
  }

  base::Result<std::string> CreateAnswer() override {
    if (gate_->closed) return Fail(base::Error("peer connection is closed"));
    {
      std::lock_guard lk(mu_);
      if (!remote_set_) return Fail(base::Error("no offer to answer"));
    }
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(wb_, "create-answer", nullptr, promise);
    auto reply = Await(promise, "create answer");
    gst_promise_unref(promise);
    if (!reply) return Fail(reply.error());
    GstWebRTCSessionDescription* answer = nullptr;
    if (*reply) {
      gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      gst_structure_free(*reply);
    }
    if (!answer || !answer->sdp) {
      if (answer) gst_webrtc_session_description_free(answer);
      return Fail(base::Error("create answer: no answer"));
    }
    // The user name fragments go with our candidates; they are known now,
    // before gathering starts with the local description.
    {
      std::vector<std::string> ufrags;
      for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); i++) {
        ufrags.push_back(SdpAttribute(answer->sdp, i, "ice-ufrag"));
      }
      std::lock_guard lk(mu_);
      ufrags_ = std::move(ufrags);
    }
    std::string text = TakeString(gst_sdp_message_as_text(answer->sdp));
    promise = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-local-description", answer, promise);
    auto set = Await(promise, "set local description");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    if (!set) return Fail(set.error());
    if (*set) gst_structure_free(*set);
    WatchTransports();
    return text;
  }

  void MarkFailed() override { SetState(PeerState::kFailed); }

  PeerState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }

  void Close() override {
    if (gate_->closed.exchange(true)) return;
    // The callbacks die outside the lock: what they hold may call us.
    std::function<void(std::optional<Candidate>)> on_candidate;
    std::function<void(std::shared_ptr<DataChannel>)> on_channel;
    std::function<void(PeerState)> on_state;
    std::vector<GstWebRTCDataChannel*> channels;
    {
      std::lock_guard lk(mu_);
      state_ = PeerState::kClosed;
      for (GstPromise* p : waiting_) gst_promise_interrupt(p);
      on_candidate.swap(on_candidate_);
      on_channel.swap(on_channel_);
      on_state.swap(on_state_);
      channels.swap(stack_channels_);
    }
    // The channels close and the pipeline stops in the background; the
    // destructor drops the pipeline.
    GstElement* pipe = GST_ELEMENT(gst_object_ref(pipe_));
    Background::Get().Shutdown(pipe, std::move(channels));
  }

 private:
  // Await waits for the promise; the reply (a copy, possibly null) is the
  // caller's, an error reply becomes the error.
  base::Result<GstStructure*> Await(GstPromise* p, const char* what) {
    {
      std::lock_guard lk(mu_);
      if (gate_->closed) return Fail(base::Error("peer connection is closed"));
      waiting_.push_back(p);
    }
    GstPromiseResult r = gst_promise_wait(p);
    {
      std::lock_guard lk(mu_);
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), p));
    }
    if (r != GST_PROMISE_RESULT_REPLIED) return Fail(Errorf("%s: interrupted", what));
    const GstStructure* s = gst_promise_get_reply(p);
    if (s && gst_structure_has_field(s, "error")) {
      GError* err = nullptr;
      gst_structure_get(s, "error", G_TYPE_ERROR, &err, nullptr);
      auto e = Errorf("%s: %s", what, err && err->message ? err->message : "failed");
      g_clear_error(&err);
      return Fail(std::move(e));
    }
    return s ? gst_structure_copy(s) : nullptr;
  }

  // Settings of libnice's agent, reached through webrtcbin's ICE object
  // (where that is not libnice, nothing changes):
  // - no UPnP: the agent never asks the local router to open ports;
  // - checks as keepalives: a viewer that vanishes without closing is
  //   otherwise never noticed, since plain keepalives are indications that
  //   want no answer. An unanswered check fails ICE, and the connection
  //   reports kFailed (measured here: about 50 s after the peer went away).
  void TuneIceAgent() {
    GObject* ice = nullptr;
    g_object_get(wb_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      GObjectClass* cls = G_OBJECT_GET_CLASS(agent);
      if (g_object_class_find_property(cls, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      if (g_object_class_find_property(cls, "keepalive-conncheck")) {
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  // WatchTransports follows the SCTP association and its DTLS transport,
  // which exist once the descriptions name a data channel: when either
  // closes or fails, the connection has failed.
  void WatchTransports() {
    {
      std::lock_guard lk(mu_);
      if (transports_watched_) return;
    }
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(wb_, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    bool connect = false;
    {
      std::lock_guard lk(mu_);
      connect = !transports_watched_;
      transports_watched_ = true;
    }
    if (connect) {
      auto self = shared_from_this();
      Connect(sctp, "notify::state", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer d) {
                GstWebRTCSCTPTransportState st = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
                g_object_get(obj, "state", &st, nullptr);
                if (st != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) return;
                if (auto p = Lock<GstPeer>(d)) p->SetState(PeerState::kFailed);
              }),
              self);
      if (dtls) {
        Connect(dtls, "notify::state", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer d) {
                  GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
                  g_object_get(obj, "state", &st, nullptr);
                  if (st != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED && st != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) return;
                  if (auto p = Lock<GstPeer>(d)) p->SetState(PeerState::kFailed);
                }),
                self);
      }
    }
    if (dtls) gst_object_unref(dtls);
    gst_object_unref(sctp);
  }

  void LocalCandidate(guint mline, std::string line) {
    if (line.empty()) {
      GatheringDone();
      return;
    }
    Candidate c;
    c.candidate = std::move(line);
    c.sdpMLineIndex = static_cast<int>(mline);
    std::function<void(std::optional<Candidate>)> fn;
    {
      std::lock_guard lk(mu_);
      if (mline < mids_.size() && !mids_[mline].empty()) c.sdpMid = mids_[mline];
      if (mline < ufrags_.size() && !ufrags_[mline].empty()) c.usernameFragment = ufrags_[mline];
      fn = on_candidate_;
    }
    if (fn && !gate_->closed) fn(std::move(c));
  }

  void GatheringChanged() {
    GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(wb_, "ice-gathering-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) GatheringDone();
  }

  void GatheringDone() {
    std::function<void(std::optional<Candidate>)> fn;
    {
      std::lock_guard lk(mu_);
      if (gathered_) return;
      gathered_ = true;
      fn = on_candidate_;
    }
    if (fn && !gate_->closed) fn(std::nullopt);
  }

  void ConnectionChanged() {
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(wb_, "connection-state", &st, nullptr);
    SetState(FromGst(st));
  }

  void IceChanged() {
    GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(wb_, "ice-connection-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) SetState(PeerState::kFailed);
  }

  // SetState reports a change of state. kFailed and kClosed are final (only
  // kClosed may follow kFailed); a failure closes every channel.
  void SetState(PeerState s) {
    std::function<void(PeerState)> fn;
    std::vector<std::shared_ptr<GstChannel>> channels;
    {
      std::lock_guard lk(mu_);
      if (state_ == s || state_ == PeerState::kClosed) return;
      if (state_ == PeerState::kFailed && s != PeerState::kClosed) return;
      state_ = s;
      fn = on_state_;
      if (s == PeerState::kFailed || s == PeerState::kClosed) {
        for (auto& w : channels_) {
          if (auto c = w.lock()) channels.push_back(std::move(c));
        }
        channels_.clear();
      }
    }
    if (fn && !gate_->closed) fn(s);
    for (auto& c : channels) c->Closed();
  }

  void RemoteChannel(GstWebRTCDataChannel* ch) {
    if (!ch || gate_->closed) return;
    auto c = std::make_shared<GstChannel>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)), gate_);
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    bool dead = false;
    {
      std::lock_guard lk(mu_);
      dead = state_ == PeerState::kFailed || state_ == PeerState::kClosed;
      std::erase_if(channels_, [](const auto& w) { return w.expired(); });
      if (!dead) channels_.push_back(c);
      // Kept for Close, which closes it whether or not the user still holds it.
      if (!gate_->closed) stack_channels_.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
      fn = on_channel_;
    }
    c->Start();
    if (dead) c->Closed();
    if (fn && !gate_->closed) fn(c);
  }

  GstElement* pipe_;
  GstElement* wb_;
  std::shared_ptr<Gate> gate_;
  mutable std::mutex mu_;
  std::function<void(std::optional<Candidate>)> on_candidate_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<void(PeerState)> on_state_;
  PeerState state_ = PeerState::kNew;
  bool remote_set_ = false;
  bool gathered_ = false;
  bool transports_watched_ = false;
  std::vector<std::string> mids_;    // of the offer, by media line
  std::vector<std::string> ufrags_;  // of our answer, by media line
  std::vector<std::weak_ptr<GstChannel>> channels_;
  std::vector<GstWebRTCDataChannel*> stack_channels_;  // every one announced, a reference each
  std::vector<GstPromise*> waiting_;
};

}  // namespace

base::Status RequirePlugins(const std::vector<std::string>& names) {
  if (auto st = InitGStreamer(); !st) return st;
  GstRegistry* reg = gst_registry_get();
  for (const auto& name : names) {
    GstPlugin* p = gst_registry_find_plugin(reg, name.c_str());
    if (!p) {
      std::string package;
      for (const auto& k : kPlugins) {
        if (name == k.name) package = k.package;
      }
      if (package.empty()) return Fail(Errorf("GStreamer plugin %q is not installed", name));
      return Fail(Errorf("GStreamer plugin %q is not installed (package %s)", name, package));
    }
    gst_object_unref(p);
  }
  return Ok();
}

bool WaitTeardown(std::chrono::milliseconds limit) { return Background::Get().Idle(limit); }

base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::vector<IceServer>& servers) {
  static std::once_flag once;
  static base::Status plugins;
  std::call_once(once, [] {
    std::vector<std::string> names;
    for (const auto& k : kPlugins) names.emplace_back(k.name);
    plugins = RequirePlugins(names);
  });
  if (!plugins) return Fail(plugins.error());

  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe || !wb) {
    if (pipe) gst_object_unref(pipe);
    if (wb) gst_object_unref(wb);
    return Fail(base::Error("cannot create webrtcbin"));
  }
  gst_object_ref_sink(pipe);
  gst_object_ref(wb);  // ours, besides the pipeline's
  gst_bin_add(GST_BIN(pipe), wb);
  auto peer = std::make_shared<GstPeer>(pipe, wb);
  if (auto st = peer->Start(StackIceURIs(servers)); !st) return Fail(st.error());
  return std::shared_ptr<PeerConnection>(std::move(peer));
}

}  // namespace quillowmar::rtc
