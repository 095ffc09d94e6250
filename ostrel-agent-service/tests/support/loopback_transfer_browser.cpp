#include "support/loopback_transfer_browser.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/sctp/sctpsendmeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstring>

#include <regex>

#include "webrtc/timed_promise.hpp"

namespace ostrel::service::file_transfer::testing {

namespace {

struct ChannelContext {
  std::shared_ptr<LoopbackTransferBrowser::State> state;
  std::size_t index = 0;
};

void delete_context(gpointer data, GClosure*) { delete static_cast<ChannelContext*>(data); }

void on_open(GObject*, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  {
    std::lock_guard lock(c->state->mu);
    c->state->channels[c->index].open = true;
  }
  c->state->cv.notify_all();
}

void on_close(GObject*, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  {
    std::lock_guard lock(c->state->mu);
    c->state->channels[c->index].closed = true;
  }
  c->state->cv.notify_all();
}

void on_text(GObject*, gchar* text, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  if (text == nullptr || c->index != 0) return;
  {
    std::lock_guard lock(c->state->mu);
    c->state->texts.emplace_back(text);
  }
  c->state->cv.notify_all();
}

void on_data(GObject*, GBytes* bytes, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  if (bytes == nullptr || c->index != 0) return;
  gsize n = 0;
  const auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
  {
    std::lock_guard lock(c->state->mu);
    c->state->binaries.emplace_back(raw, raw + n);
  }
  c->state->cv.notify_all();
}

constexpr guint32 kPpidString = 51;
constexpr guint32 kPpidBinary = 53;

using StatePtr = std::shared_ptr<LoopbackTransferBrowser::State>;

// What of a text goes out as binary data: webrtcbin sends no more.
constexpr std::size_t kLargestSend = 65536;

// Labels a text the binary message that send_text_bytes queued next, and
// gives it the rest of a text longer than webrtcbin would send.
GstPadProbeReturn encoder_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& state = **static_cast<StatePtr*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto* meta = reinterpret_cast<GstSctpSendMeta*>(gst_buffer_get_meta(buffer, GST_SCTP_SEND_META_API_TYPE));
  if (meta == nullptr || meta->ppid != kPpidBinary) return GST_PAD_PROBE_OK;
  std::lock_guard lock(state.mu);
  if (state.texts_as_binary.empty()) return GST_PAD_PROBE_OK;
  const std::string& text = state.texts_as_binary.front();
  const std::size_t sent = std::min(text.size(), kLargestSend);
  if (gst_buffer_get_size(buffer) != sent || gst_buffer_memcmp(buffer, 0, text.data(), sent) != 0) {
    return GST_PAD_PROBE_OK;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  reinterpret_cast<GstSctpSendMeta*>(gst_buffer_get_meta(buffer, GST_SCTP_SEND_META_API_TYPE))->ppid = kPpidString;
  if (text.size() > sent) {
    const std::size_t rest = text.size() - sent;
    gpointer copy = g_memdup2(text.data() + sent, rest);
    gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GstMemoryFlags{}, copy, rest, 0, rest, copy, g_free));
  }
  state.texts_as_binary.pop_front();
  return GST_PAD_PROBE_OK;
}

void release_state(gpointer d) { delete static_cast<StatePtr*>(d); }

void encoder_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, encoder_probe, new StatePtr(*static_cast<StatePtr*>(data)),
                    release_state);
}

void element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") != 0) {
    return;
  }
  g_signal_connect_data(element, "pad-added", G_CALLBACK(encoder_pad_added), new StatePtr(*static_cast<StatePtr*>(data)),
                        [](gpointer d, GClosure*) { release_state(d); }, GConnectFlags{});
}

void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* state = static_cast<std::shared_ptr<LoopbackTransferBrowser::State>*>(data);
  if (candidate == nullptr || *candidate == '\0') return;
  std::lock_guard lock((*state)->mu);
  (*state)->candidates.emplace_back(mline, candidate);
}

}  // namespace

Result<std::unique_ptr<LoopbackTransferBrowser>, std::string> LoopbackTransferBrowser::create(
    std::vector<std::string> labels) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    if (error != nullptr) g_error_free(error);
    return fail(std::string("GStreamer does not start"));
  }
  std::unique_ptr<LoopbackTransferBrowser> b(new LoopbackTransferBrowser());
  b->pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("browser"))));
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "browser_webrtc");
  if (webrtc == nullptr) return fail(std::string("no webrtcbin"));
  b->webrtc_.reset(GST_ELEMENT(gst_object_ref_sink(webrtc)));
  gst_bin_add(GST_BIN(b->pipeline_.get()), webrtc);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  g_signal_connect_data(webrtc, "deep-element-added", G_CALLBACK(element_added), new StatePtr(b->state_),
                        [](gpointer d, GClosure*) { release_state(d); }, GConnectFlags{});
  g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(on_candidate),
                        new std::shared_ptr<State>(b->state_),
                        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<State>*>(d); }, GConnectFlags{});
  if (gst_element_set_state(b->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail(std::string("the browser pipeline does not play"));
  }
  b->state_->channels.resize(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", labels[i].c_str(), nullptr, &channel);
    if (channel == nullptr) return fail("no data channel " + labels[i]);
    b->state_->channels[i].object = G_OBJECT(channel);
    const auto connect = [&](const char* signal, GCallback callback) {
      g_signal_connect_data(channel, signal, callback, new ChannelContext{b->state_, i}, delete_context, GConnectFlags{});
    };
    connect("on-open", G_CALLBACK(on_open));
    connect("on-close", G_CALLBACK(on_close));
    connect("on-message-string", G_CALLBACK(on_text));
    connect("on-message-data", G_CALLBACK(on_data));
  }
  GstWebRTCSessionDescription* offer = nullptr;
  {
    webrtc::TimedPromise promise;
    promise.emit(webrtc, "create-offer", nullptr, false);
    if (!promise.replied_within(std::chrono::seconds(10))) return fail(std::string("no offer"));
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply != nullptr) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  if (offer == nullptr) return fail(std::string("no offer"));
  {
    webrtc::TimedPromise promise;
    promise.emit(webrtc, "set-local-description", offer, false);
    if (!promise.replied_within(std::chrono::seconds(10))) {
      gst_webrtc_session_description_free(offer);
      return fail(std::string("the offer does not apply"));
    }
  }
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  b->offer_ = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);
  return b;
}

LoopbackTransferBrowser::~LoopbackTransferBrowser() {
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  for (auto& c : state_->channels) {
    if (c.object != nullptr) g_object_unref(c.object);
  }
}

std::string LoopbackTransferBrowser::fingerprint() const {
  std::smatch m;
  static const std::regex line("a=fingerprint:sha-256 ([0-9A-Fa-f:]+)");
  return std::regex_search(offer_, m, line) ? "sha-256 " + m[1].str() : std::string();
}

Status<std::string> LoopbackTransferBrowser::accept_answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return fail(std::string("bad answer SDP"));
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  webrtc::TimedPromise promise;
  promise.emit(webrtc_.get(), "set-remote-description", answer, false);
  const bool ok = promise.replied_within(std::chrono::seconds(10));
  gst_webrtc_session_description_free(answer);
  if (!ok) return fail(std::string("the answer does not apply"));
  return {};
}

void LoopbackTransferBrowser::add_remote_candidate(std::uint32_t mline_index, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", mline_index, candidate.c_str());
}

std::vector<std::pair<std::uint32_t, std::string>> LoopbackTransferBrowser::take_candidates() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->candidates, {});
}

bool LoopbackTransferBrowser::wait_open(std::size_t index, std::chrono::milliseconds limit) {
  return wait_for([&](const State& s) { return s.channels[index].open; }, limit);
}

bool LoopbackTransferBrowser::wait_closed(std::size_t index, std::chrono::milliseconds limit) {
  return wait_for([&](const State& s) { return s.channels[index].closed; }, limit);
}

Status<std::string> LoopbackTransferBrowser::send_text(std::size_t index, const std::string& text) {
  GError* error = nullptr;
  if (gst_webrtc_data_channel_send_string_full(GST_WEBRTC_DATA_CHANNEL(state_->channels[index].object), text.c_str(),
                                               &error)) {
    return {};
  }
  std::string message = error != nullptr && error->message != nullptr ? error->message : "refused";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

void LoopbackTransferBrowser::send_binary(std::size_t index, std::span<const std::uint8_t> bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  gst_webrtc_data_channel_send_data_full(GST_WEBRTC_DATA_CHANNEL(state_->channels[index].object), data, nullptr);
  g_bytes_unref(data);
}

Status<std::string> LoopbackTransferBrowser::send_text_bytes(std::size_t index, const std::string& bytes) {
  {
    std::lock_guard lock(state_->mu);
    state_->texts_as_binary.push_back(bytes);
  }
  GBytes* data = g_bytes_new(bytes.data(), std::min(bytes.size(), kLargestSend));
  GError* error = nullptr;
  const bool sent = gst_webrtc_data_channel_send_data_full(GST_WEBRTC_DATA_CHANNEL(state_->channels[index].object),
                                                           data, &error);
  g_bytes_unref(data);
  if (sent) return {};
  std::lock_guard lock(state_->mu);
  state_->texts_as_binary.pop_back();
  std::string message = error != nullptr && error->message != nullptr ? error->message : "refused";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

void LoopbackTransferBrowser::close(std::size_t index) {
  gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(state_->channels[index].object));
}

std::vector<std::string> LoopbackTransferBrowser::texts() const {
  std::lock_guard lock(state_->mu);
  return state_->texts;
}

std::vector<std::vector<std::uint8_t>> LoopbackTransferBrowser::binaries() const {
  std::lock_guard lock(state_->mu);
  return state_->binaries;
}

}  // namespace ostrel::service::file_transfer::testing
