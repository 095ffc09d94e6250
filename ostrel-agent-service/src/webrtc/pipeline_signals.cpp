#include "webrtc/pipeline_signals.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cstdlib>
#include <string>

#include "base/agent_logging.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {

void on_need_data(PeerState& peer, const CommandSender& commands, std::uint64_t generation) {
  if (peer.peer_generation.load() != generation) return;
  peer.backpressure_start.clear();
  if (peer.pending_frame.load()) {
    peer.media_ready.store(false);
    (void)commands.try_send(GstCommand::need_data(generation));
    return;
  }
  if (!peer.media_ready.exchange(true)) notify_media_wakeup(peer.wakeup);
}

void on_enough_data(PeerState& peer, std::uint64_t generation, MediaInstant now) {
  if (peer.peer_generation.load() != generation) return;
  peer.media_ready.store(false);
  peer.backpressure_start.with([&](std::optional<MediaInstant>& start) {
    if (!start) start = now;
  });
}

std::optional<SignalMessage> ice_candidate_signal(const GValue* mline_index, const char* candidate) {
  if (candidate == nullptr || *candidate == '\0') return std::nullopt;
  std::uint16_t index = 0;
  if (mline_index != nullptr && G_VALUE_HOLDS_UINT(mline_index)) {
    const guint value = g_value_get_uint(mline_index);
    index = value > UINT16_MAX ? 0 : static_cast<std::uint16_t>(value);
  }
  return SignalMessage{IceSignal{candidate, std::nullopt, index}};
}

std::string_view ice_connection_state_name(int state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "New";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "Checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "Connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "Completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "Failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "Disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "Closed";
    default: return "Unknown";
  }
}

std::string_view peer_connection_state_name(int state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "New";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "Connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "Connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "Disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "Failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "Closed";
    default: return "Unknown";
  }
}

CandidateGate::CandidateGate(SignalSender outbound, std::shared_ptr<const std::atomic<bool>> session_alive)
    : CandidateGateOf<SignalMessage>(
          [outbound = std::move(outbound), alive = std::move(session_alive)](SignalMessage& candidate) {
            // A dropped session's pipeline waits for this thread; it stops waiting.
            if (!alive->load()) return;
            (void)outbound.send_while(candidate, std::chrono::steady_clock::time_point::max(), kSignalSendSlice,
                                      [&alive] { return alive->load(); });
          },
          kOutboundSignalCapacity) {}

GstDataChannel::GstDataChannel(GObject* channel) : channel_(G_OBJECT(g_object_ref(channel))) {}
GstDataChannel::~GstDataChannel() { g_object_unref(channel_); }

void GstDataChannel::send_string(std::string_view text) {
  const std::string owned(text);
  g_signal_emit_by_name(channel_, "send-string", owned.c_str());
}

void GstDataChannel::close() { g_signal_emit_by_name(channel_, "close"); }

void on_data_channel_message(const DataChannelSinks& sinks, const std::string& label, std::string text,
                             const DataChannelRef& channel) {
  InboundDataChannelEvent event{InboundDataChannelMessage{label, std::move(text), channel}};
  if (label == webrtc_protocol::kPointerChannel) {
    enqueue_latest_pointer(sinks.pointer, sinks.pointer_waiting, std::move(event));
    return;
  }
  (void)enqueue_reliable(sinks.reliable, std::move(event), kReliableQueueTimeout, label, *channel);
}

void on_data_channel_closed(const DataChannelSinks& sinks, const std::string& label) {
  if (label == webrtc_protocol::kControlChannel) sinks.control_open->store(false);
  (void)sinks.reliable.try_send(InboundDataChannelEvent{DataChannelClosed{label}});
}

namespace {

struct NeedDataContext {
  std::shared_ptr<PeerState> peer;
  CommandSender commands;
  std::uint64_t generation = 0;
};

struct CandidateContext {
  std::shared_ptr<CandidateGate> gate;
};

struct ChannelContext {
  DataChannelSinks sinks;
  std::string label;
  int stream = -1;
};

template <typename T>
void delete_context(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

template <typename T>
void connect(gpointer instance, const char* signal, GCallback callback, T* context) {
  const gulong id = g_signal_connect_data(instance, signal, callback, context, delete_context<T>, GConnectFlags{});
  if (id == 0) {
    core::log_agent_event(std::string("GStreamer element has no signal ") + signal);
    std::abort();
  }
}

void need_data_cb(GstElement*, guint, gpointer data) {
  auto* c = static_cast<NeedDataContext*>(data);
  on_need_data(*c->peer, c->commands, c->generation);
}

void enough_data_cb(GstElement*, gpointer data) {
  auto* c = static_cast<NeedDataContext*>(data);
  on_enough_data(*c->peer, c->generation, std::chrono::steady_clock::now());
}

void ice_state_cb(GObject* object, GParamSpec*, gpointer) {
  GstWebRTCICEConnectionState state{};
  g_object_get(object, "ice-connection-state", &state, nullptr);
  core::log_agent_event("WebRTC ICE state: " + std::string(ice_connection_state_name(state)));
}

void peer_state_cb(GObject* object, GParamSpec*, gpointer) {
  GstWebRTCPeerConnectionState state{};
  g_object_get(object, "connection-state", &state, nullptr);
  core::log_agent_event("WebRTC peer state: " + std::string(peer_connection_state_name(state)));
}

void ice_candidate_cb(GstElement*, guint mline_index, gchar* candidate, gpointer data) {
  GValue index = G_VALUE_INIT;
  g_value_init(&index, G_TYPE_UINT);
  g_value_set_uint(&index, mline_index);
  auto message = ice_candidate_signal(&index, candidate);
  g_value_unset(&index);
  if (!message) return;
  static_cast<CandidateContext*>(data)->gate->pass(std::move(*message));
}

void channel_message_cb(GObject* channel, gchar* text, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  if (text == nullptr) return;
  auto ref = std::make_shared<GstDataChannel>(channel);
  // `text` ends at the message's first NUL byte; the whole message is the
  // decoder's, and the dispatcher judges that. One that cannot be had whole
  // is not guessed at: its channel closes.
  auto whole = c->sinks.texts->take(c->stream, text);
  if (!whole) {
    core::log_agent_event(std::string(kTextNotWhole) + c->label);
    ref->close();
    return;
  }
  if (whole->size > webrtc_protocol::kMaxMessageBytes) {
    core::log_agent_event(kRejectedOversized);
    return;
  }
  on_data_channel_message(c->sinks, c->label, std::move(whole->text), ref);
}

void channel_close_cb(GObject*, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  c->sinks.texts->forget(c->stream);
  on_data_channel_closed(c->sinks, c->label);
}

void channel_open_cb(GObject*, gpointer data) { static_cast<ChannelContext*>(data)->sinks.control_open->store(true); }

void data_channel_cb(GstElement*, GObject* channel, gpointer data) {
  const auto& sinks = *static_cast<DataChannelSinks*>(data);
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  std::string label = raw_label != nullptr ? raw_label : "";
  g_free(raw_label);
  gint stream = -1;
  g_object_get(channel, "id", &stream, nullptr);
  connect(channel, "on-message-string", G_CALLBACK(channel_message_cb), new ChannelContext{sinks, label, stream});
  connect(channel, "on-close", G_CALLBACK(channel_close_cb), new ChannelContext{sinks, label, stream});
  if (label == webrtc_protocol::kControlChannel) {
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) sinks.control_open->store(true);
    connect(channel, "on-open", G_CALLBACK(channel_open_cb), new ChannelContext{sinks, label, stream});
  }
}

}  // namespace

void connect_session_signals(GstElement* appsrc, GstElement* webrtcbin, std::shared_ptr<PeerState> peer,
                             CommandSender commands, std::shared_ptr<CandidateGate> candidates,
                             std::uint64_t generation, DataChannelSinks sinks) {
  connect(appsrc, "need-data", G_CALLBACK(need_data_cb), new NeedDataContext{peer, commands, generation});
  connect(appsrc, "enough-data", G_CALLBACK(enough_data_cb), new NeedDataContext{peer, {}, generation});
  connect(webrtcbin, "notify::ice-connection-state", G_CALLBACK(ice_state_cb), new CandidateContext{});
  connect(webrtcbin, "notify::connection-state", G_CALLBACK(peer_state_cb), new CandidateContext{});
  connect(webrtcbin, "on-ice-candidate", G_CALLBACK(ice_candidate_cb), new CandidateContext{std::move(candidates)});
  connect(webrtcbin, "on-data-channel", G_CALLBACK(data_channel_cb), new DataChannelSinks(std::move(sinks)));
}

}  // namespace ostrel::service::webrtc
