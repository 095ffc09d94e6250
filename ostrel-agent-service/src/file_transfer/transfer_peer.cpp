#include "file_transfer/transfer_peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "base/agent_logging.hpp"
#include "webrtc/timed_promise.hpp"
#include "webrtc/whole_texts.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;

// ---------------------------------------------------------------- channel

GstTransferChannel::GstTransferChannel(GObject* channel) : channel_(G_OBJECT(g_object_ref(channel))) {}
GstTransferChannel::~GstTransferChannel() { g_object_unref(channel_); }

bool GstTransferChannel::is_open() const {
  GstWebRTCDataChannelState state{};
  g_object_get(channel_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

std::uint64_t GstTransferChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

namespace {

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

Status<std::string> GstTransferChannel::send_text(std::string_view text) {
  const std::string owned(text);
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(GST_WEBRTC_DATA_CHANNEL(channel_), owned.c_str(), &error)) {
    return fail(take_error(error, "data channel send failed"));
  }
  return {};
}

Status<std::string> GstTransferChannel::send_binary(std::span<const std::uint8_t> bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(GST_WEBRTC_DATA_CHANNEL(channel_), data, &error);
  g_bytes_unref(data);
  if (!sent) return fail(take_error(error, "data channel send failed"));
  return {};
}

// ---------------------------------------------------------------- callbacks

std::optional<json::Value> local_candidate_value(const GValue* mline_index, const char* candidate) {
  if (candidate == nullptr || *candidate == '\0') return std::nullopt;
  std::uint64_t index = 0;
  if (mline_index != nullptr && G_VALUE_HOLDS_UINT(mline_index)) index = g_value_get_uint(mline_index);
  return json::Value(json::Object{{"type", "ice"}, {"candidate", std::string(candidate)}, {"sdpMLineIndex", index}});
}

void enqueue_data_event(const Sender<DataEvent>& events, std::atomic<bool>& alive, DataEvent event) {
  if (events.try_send(event) != SendStatus::kSent) alive.store(false);
}

namespace {

using CandidateGate = webrtc::CandidateGateOf<json::Value>;

struct CandidateContext {
  std::shared_ptr<CandidateGate> gate;
};

// What every callback of the accepted channel and of webrtcbin's
// on-data-channel holds: a producer end of the event queue, the flag, the
// bell the service step waits on, the channel's texts as the SCTP decoder
// passed them on and, for a channel's callbacks, its stream.
struct EventContext {
  Sender<DataEvent> events;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<ChannelBell> bell;
  std::shared_ptr<webrtc::WholeTexts> texts;
  int stream = -1;
};

template <typename T>
void delete_context(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

template <typename T>
bool connect(gpointer instance, const char* signal, GCallback callback, T* context) {
  return g_signal_connect_data(instance, signal, callback, context, delete_context<T>, GConnectFlags{}) != 0;
}

void ice_candidate_cb(GstElement*, guint mline_index, gchar* candidate, gpointer data) {
  GValue index = G_VALUE_INIT;
  g_value_init(&index, G_TYPE_UINT);
  g_value_set_uint(&index, mline_index);
  auto value = local_candidate_value(&index, candidate);
  g_value_unset(&index);
  if (value) static_cast<CandidateContext*>(data)->gate->pass(std::move(*value));
}

void channel_open_cb(GObject* channel, gpointer data) {
  auto* c = static_cast<EventContext*>(data);
  enqueue_data_event(c->events, *c->alive, data_events::Channel{std::make_shared<GstTransferChannel>(channel)});
}

void channel_text_cb(GObject*, gchar* text, gpointer data) {
  auto* c = static_cast<EventContext*>(data);
  if (text == nullptr) return;
  // `text` ends at the message's first NUL byte; the whole message is the
  // decoder's. One that cannot be had whole ends the session unread.
  auto whole = c->texts->take(c->stream, text);
  if (!whole || whole->size > kMaxDataMessageBytes) {
    c->alive->store(false);
    c->bell->ring();
    return;
  }
  enqueue_data_event(c->events, *c->alive, data_events::Text{std::move(whole->text)});
}

void channel_data_cb(GObject*, GBytes* bytes, gpointer data) {
  auto* c = static_cast<EventContext*>(data);
  if (bytes == nullptr) return;
  gsize length = 0;
  const auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &length));
  if (length > kMaxDataMessageBytes) {
    c->alive->store(false);
    c->bell->ring();
    return;
  }
  enqueue_data_event(c->events, *c->alive, data_events::Binary{std::vector<std::uint8_t>(raw, raw + length)});
}

void channel_close_cb(GObject*, gpointer data) {
  auto* c = static_cast<EventContext*>(data);
  enqueue_data_event(c->events, *c->alive, data_events::Closed{});
}

void channel_low_cb(GObject*, gpointer data) { static_cast<EventContext*>(data)->bell->ring(); }

void data_channel_cb(GstElement*, GObject* channel, gpointer data) {
  auto* c = static_cast<EventContext*>(data);
  if (channel == nullptr || !GST_IS_WEBRTC_DATA_CHANNEL(channel)) return;
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  const bool ours = raw_label != nullptr && std::string_view(raw_label) == kChannelLabel;
  g_free(raw_label);
  gint stream = -1;
  g_object_get(channel, "id", &stream, nullptr);
  if (!ours) {
    c->texts->forget(stream);
    gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(channel));
    return;
  }
  enqueue_data_event(c->events, *c->alive, data_events::Channel{std::make_shared<GstTransferChannel>(channel)});
  // The pump waits for a buffer that drained below the window; the signal
  // wakes it instead of the next tick.
  g_object_set(channel, "buffered-amount-low-threshold", guint64{kDownloadWindowBytes + 1}, nullptr);
  const auto context = [c, stream] { return new EventContext{c->events, c->alive, c->bell, c->texts, stream}; };
  const bool connected = connect(channel, "on-open", G_CALLBACK(channel_open_cb), context()) &&
                         connect(channel, "on-message-string", G_CALLBACK(channel_text_cb), context()) &&
                         connect(channel, "on-message-data", G_CALLBACK(channel_data_cb), context()) &&
                         connect(channel, "on-close", G_CALLBACK(channel_close_cb), context()) &&
                         connect(channel, "on-buffered-amount-low", G_CALLBACK(channel_low_cb), context());
  if (!connected) c->alive->store(false);
}

}  // namespace

// ---------------------------------------------------------------- peer

Result<std::unique_ptr<GstFileTransferPeer>, std::string> GstFileTransferPeer::create(TransferPeerSetup setup) {
  const core::WallClock* clock = setup.clock != nullptr ? setup.clock : core::system_clocks().wall;
  if (unix_time_ms(*clock) >= setup.grant_expires_at_ms) return fail(std::string(kGrantExpired));

  std::unique_ptr<GstFileTransferPeer> peer(new GstFileTransferPeer());
  peer->clock_ = clock;
  peer->expires_at_ms_ =
      setup.upload_constraint ? setup.upload_constraint->expires_at_ms : setup.grant_expires_at_ms;

  peer->pipeline_.reset(gst_pipeline_new(nullptr));
  if (peer->pipeline_) gst_object_ref_sink(peer->pipeline_.get());
  GstElement* webrtc = gst_element_factory_make("webrtcbin", std::string(kPeerElementName).c_str());
  if (!peer->pipeline_ || webrtc == nullptr) {
    if (webrtc != nullptr) gst_object_unref(gst_object_ref_sink(webrtc));
    return fail(std::string(kCouldNotCreatePeer) + "no webrtcbin element");
  }
  peer->webrtc_.reset(GST_ELEMENT(gst_object_ref_sink(webrtc)));
  if (!gst_bin_add(GST_BIN(peer->pipeline_.get()), webrtc)) {
    return fail(std::string(kCouldNotAddPeer) + "the pipeline refused the element");
  }
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");

  peer->alive_ = std::make_shared<std::atomic<bool>>(true);
  peer->bell_ = std::make_shared<ChannelBell>();
  auto [events_tx, events_rx] = make_channel<DataEvent>(kDataEventCapacity, peer->bell_);
  peer->events_ = std::move(events_rx);

  if (auto configured = webrtc::apply_ice_settings(webrtc, transfer_ice_settings(setup.ice_servers)); !configured) {
    return fail(std::move(configured).error());
  }

  auto texts = std::make_shared<webrtc::WholeTexts>(kMaxDataMessageBytes, kDataEventCapacity);
  if (auto watched = webrtc::WholeTexts::watch(webrtc, texts); !watched) {
    return fail(std::string(kCouldNotCreatePeer) + watched.error());
  }

  SignalQueue queue = setup.signal_queue;
  auto gate = std::make_shared<CandidateGate>(
      [queue](json::Value& candidate) { (void)queue.try_send(candidate); }, kHeldCandidates);
  if (!connect(webrtc, "on-ice-candidate", G_CALLBACK(ice_candidate_cb), new CandidateContext{gate}) ||
      !connect(webrtc, "on-data-channel", G_CALLBACK(data_channel_cb),
               new EventContext{std::move(events_tx), peer->alive_, peer->bell_, std::move(texts)})) {
    return fail(std::string(kCouldNotCreatePeer) + "webrtcbin lacks its signals");
  }

  peer->playing_ = true;
  if (gst_element_set_state(peer->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail(std::string(kCouldNotStartPeer));
  }

  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(setup.offer_sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return fail(std::string(kInvalidTransferSdp));
  }
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  bool remote_ok = false;
  {
    webrtc::TimedPromise promise;
    promise.emit(webrtc, "set-remote-description", offer, false);
    remote_ok = promise.replied_within(setup.promise_limit);
  }
  gst_webrtc_session_description_free(offer);
  if (!remote_ok) return fail(std::string(kOfferRejected));

  GstWebRTCSessionDescription* answer = nullptr;
  {
    webrtc::TimedPromise promise;
    promise.emit(webrtc, "create-answer", nullptr, false);
    if (!promise.replied_within(setup.promise_limit)) return fail(std::string(kCouldNotAnswer));
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply != nullptr) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  if (answer == nullptr) return fail(std::string(kNoAnswer));
  bool local_ok = false;
  {
    webrtc::TimedPromise promise;
    promise.emit(webrtc, "set-local-description", answer, false);
    local_ok = promise.replied_within(setup.promise_limit);
  }
  if (!local_ok) {
    gst_webrtc_session_description_free(answer);
    return fail(std::string(kCouldNotSetAnswer));
  }
  gchar* rendered = gst_sdp_message_as_text(answer->sdp);
  gst_webrtc_session_description_free(answer);
  if (rendered == nullptr) return fail(std::string(kCouldNotSerializeAnswer));
  json::Value value(json::Object{{"type", "answer"}, {"sdp", std::string(rendered)}});
  g_free(rendered);

  // The candidates wait in the gate, so the queue holds nothing that the
  // answer would wait behind; a consumer that went, or a stop, ends it.
  const auto sent = queue.send_while(value, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                     std::chrono::milliseconds(100),
                                     [&] { return setup.stop == nullptr || !setup.stop->load(); });
  if (sent != SendStatus::kSent) return fail(std::string(kSignalingStopped));
  gate->open();

  TransferRequestsSetup requests{std::move(setup.fs), std::move(setup.upload_constraint), peer->expires_at_ms_,
                                 std::move(setup.signal_queue), std::move(setup.root_notice), clock};
  peer->service_ = setup.make_service ? setup.make_service(std::move(requests))
                                      : std::make_unique<FileRequestService>(std::move(requests));
  return peer;
}

GstFileTransferPeer::~GstFileTransferPeer() { stop(); }

void GstFileTransferPeer::stop() {
  if (alive_) alive_->store(false);
  if (pipeline_ && playing_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  playing_ = false;
  if (service_) service_->set_channel(nullptr);
  channel_.reset();
  webrtc_.reset();
  pipeline_.reset();
  events_ = Receiver<DataEvent>();
}

void GstFileTransferPeer::add_ice(std::uint16_t mline_index, std::string_view candidate) {
  if (!webrtc_) return;
  const std::string owned(candidate);
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", static_cast<guint>(mline_index), owned.c_str());
}

bool GstFileTransferPeer::live(const std::atomic<bool>& stop) const {
  return !stop.load() && alive_ && alive_->load() && unix_time_ms(*clock_) < expires_at_ms_;
}

bool GstFileTransferPeer::has_work_now() const {
  if (events_.queued() > 0) return true;
  return service_ && channel_ && channel_->is_open() && service_->pump_would_send();
}

Result<bool, std::string> GstFileTransferPeer::service_events(const std::atomic<bool>& stop,
                                                               const Reauthorize& reauthorize,
                                                               const std::function<bool()>& liveness) {
  if (!live(stop)) return false;
  // No wait while a download chunk may go out at once.
  const bool pump_ready = channel_ && channel_->is_open() && service_->pump_would_send();
  DataEvent first = data_events::Closed{};
  ReceiveStatus got = events_.try_receive(first);
  if (got == ReceiveStatus::kEmpty && !pump_ready) {
    const std::uint64_t seen = bell_->rings();
    got = events_.try_receive(first);
    if (got == ReceiveStatus::kEmpty) {
      bell_->wait_past(seen, std::chrono::steady_clock::now() + kFirstEventWait);
      got = events_.try_receive(first);
    }
  }
  if (got == ReceiveStatus::kDisconnected) return false;
  if (got == ReceiveStatus::kReceived) {
    auto served = drain_data_event_batch(std::move(first), stop, reauthorize, liveness);
    if (!served) return fail(std::move(served).error());
    if (!*served) return false;
  }
  if (!live(stop)) return false;
  if (channel_ && channel_->is_open()) {
    if (auto pumped = service_->pump(); !pumped) return fail(std::move(pumped).error());
  }
  return true;
}

Result<bool, std::string> GstFileTransferPeer::drain_data_event_batch(DataEvent first, const std::atomic<bool>& stop,
                                                                      const Reauthorize& reauthorize,
                                                                      const std::function<bool()>& liveness) {
  const auto started = std::chrono::steady_clock::now();
  auto last_liveness = started;
  const KeepGoing keep_going = [&]() {
    if (!live(stop)) return false;
    if (!liveness) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_liveness < kLivenessStepInterval) return true;
    last_liveness = now;
    return liveness() && live(stop);
  };
  DataEvent event = std::move(first);
  for (std::size_t served = 0;;) {
    if (!live(stop)) return false;
    if (auto* channel = std::get_if<data_events::Channel>(&event)) {
      channel_ = std::move(channel->channel);
      service_->set_channel(channel_);
    } else if (auto* text = std::get_if<data_events::Text>(&event)) {
      last_liveness = std::chrono::steady_clock::now();
      if (auto handled = service_->handle_text(text->text, keep_going, reauthorize); !handled) {
        return fail(std::move(handled).error());
      }
    } else if (auto* binary = std::get_if<data_events::Binary>(&event)) {
      if (auto handled = service_->handle_binary(binary->bytes); !handled) return fail(std::move(handled).error());
    } else {
      return false;  // the channel closed
    }
    if (!live(stop)) return false;
    if (++served >= kMostEventsPerBatch || std::chrono::steady_clock::now() - started >= kBatchTime) return true;
    switch (events_.try_receive(event)) {
      case ReceiveStatus::kReceived:
        break;
      case ReceiveStatus::kEmpty:
        return true;
      case ReceiveStatus::kDisconnected:
        return false;
    }
  }
}

}  // namespace ostrel::service::file_transfer
