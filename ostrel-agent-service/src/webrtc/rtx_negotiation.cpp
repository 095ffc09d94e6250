#include "webrtc/rtx_negotiation.hpp"

#include <cstring>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "frame_relay/gstreamer_ptr.hpp"

namespace ostrel::service::webrtc {
namespace {

bool string_field_is(const GstStructure* s, const char* field, std::string_view expected, bool ignore_case) {
  const GValue* v = gst_structure_get_value(s, field);
  if (v == nullptr || !G_VALUE_HOLDS_STRING(v)) return false;
  const char* text = g_value_get_string(v);
  if (text == nullptr) return false;
  const std::string_view actual(text);
  return ignore_case ? actual.size() == expected.size() && core::encoding::equals_ignoring_ascii_case(actual, expected)
                     : actual == expected;
}

bool int_field_is(const GstStructure* s, const char* field, int expected) {
  const GValue* v = gst_structure_get_value(s, field);
  return v != nullptr && G_VALUE_HOLDS_INT(v) && g_value_get_int(v) == expected;
}

GstCapsPtr element_caps(GstElement* caps_filter) {
  GstCaps* caps = nullptr;
  g_object_get(caps_filter, "caps", &caps, nullptr);
  return GstCapsPtr(caps);
}

// The property `name` of `object`'s class when it has the value type `type`.
GParamSpec* property_of_type(gpointer object, const char* name, GType type) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  return spec != nullptr && G_PARAM_SPEC_VALUE_TYPE(spec) == type ? spec : nullptr;
}

void report_once(RtxHistoryState& state, std::string_view line) {
  if (!state.reported.exchange(true)) core::log_agent_event(line);
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer user_data) {
  configure_rtx_sender(element, **static_cast<std::shared_ptr<RtxHistoryState>*>(user_data));
}

void release_state(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<RtxHistoryState>*>(data); }

}  // namespace

bool h264_video_rtp_caps_match(const GstCaps* caps, std::uint8_t payload_type) {
  if (caps == nullptr || gst_caps_get_size(caps) != 1) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  return gst_structure_has_name(s, "application/x-rtp") && string_field_is(s, "media", "video", false) &&
         string_field_is(s, "encoding-name", "h264", true) && int_field_is(s, "payload", payload_type) &&
         int_field_is(s, "clock-rate", 90000);
}

Status<std::string> validate_primary_ssrc_binding(GstElement* payloader, GstElement* caps_filter,
                                                  std::uint8_t payload_type, std::uint32_t ssrc) {
  const GstCapsPtr caps = element_caps(caps_filter);
  if (!h264_video_rtp_caps_match(caps.get(), payload_type)) return fail(std::string(kRtpCapsSsrcMismatch));
  const GValue* v = gst_structure_get_value(gst_caps_get_structure(caps.get(), 0), "ssrc");
  if (v == nullptr || !G_VALUE_HOLDS_UINT(v) || g_value_get_uint(v) != ssrc) {
    return fail(std::string(kRtpCapsSsrcMismatch));
  }
  if (property_of_type(payloader, "ssrc", G_TYPE_UINT) == nullptr) return fail(std::string(kPayloaderSsrcRejected));
  guint configured = 0;
  g_object_get(payloader, "ssrc", &configured, nullptr);
  if (configured != ssrc) return fail(std::string(kPayloaderSsrcRejected));
  core::log_agent_event(kSsrcBound);
  return {};
}

Status<std::string> enable_video_transceiver_nack(GstElement* webrtcbin, GstElement* caps_filter,
                                                  std::uint8_t payload_type) {
  if (!h264_video_rtp_caps_match(element_caps(caps_filter).get(), payload_type)) {
    return fail(std::string(kNackCapsMismatch));
  }
  const GstPadPtr sink(gst_element_get_static_pad(webrtcbin, "sink_0"));
  if (!sink) return fail(std::string(kNackSinkPadMissing));
  const GstPadPtr peer(gst_pad_get_peer(sink.get()));
  if (!peer) return fail(std::string(kNackSinkPadUnlinked));
  const GstElementPtr source(gst_pad_get_parent_element(peer.get()));
  if (!source) return fail(std::string(kNackSourceElementMissing));
  if (std::strcmp(GST_ELEMENT_NAME(source.get()), GST_ELEMENT_NAME(caps_filter)) != 0) {
    return fail(std::string(kNackSinkPadNotCapsFilter));
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "transceiver") == nullptr) {
    return fail(std::string(kNackNoTransceiver));
  }
  GObject* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  if (transceiver == nullptr) return fail(std::string(kNackNoTransceiver));
  const std::unique_ptr<GObject, decltype(&g_object_unref)> held(transceiver, g_object_unref);
  if (property_of_type(transceiver, "do-nack", G_TYPE_BOOLEAN) == nullptr) return fail(std::string(kNackUnsupported));
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  gboolean enabled = FALSE;
  g_object_get(transceiver, "do-nack", &enabled, nullptr);
  if (!enabled) return fail(std::string(kNackRejected));
  core::log_agent_event(kNackEnabled);
  return {};
}

Result<std::shared_ptr<RtxHistoryState>, std::string> install_rtx_history_hook(GstElement* webrtcbin) {
  if (webrtcbin == nullptr || !GST_IS_BIN(webrtcbin)) return fail(std::string(kWebrtcbinNotABin));
  auto state = std::make_shared<RtxHistoryState>();
  g_signal_connect_data(webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added),
                        new std::shared_ptr<RtxHistoryState>(state), &release_state, GConnectFlags{});
  return state;
}

void configure_rtx_sender(GstElement* element, RtxHistoryState& state) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (name == nullptr || std::strcmp(name, "rtprtxsend") != 0) return;
  if (property_of_type(element, "max-size-packets", G_TYPE_UINT) == nullptr ||
      property_of_type(element, "max-size-time", G_TYPE_UINT) == nullptr) {
    state.failed.store(true);
    report_once(state, kRtxHistoryUnsupported);
    return;
  }
  g_object_set(element, "max-size-packets", kRtxHistoryPackets, "max-size-time", kRtxHistoryMilliseconds, nullptr);
  guint packets = 0;
  guint milliseconds = 0;
  g_object_get(element, "max-size-packets", &packets, "max-size-time", &milliseconds, nullptr);
  if (packets == kRtxHistoryPackets && milliseconds == kRtxHistoryMilliseconds) {
    state.configured.store(true);
    report_once(state, kRtxHistoryConfigured);
    return;
  }
  state.failed.store(true);
  report_once(state, kRtxHistoryRejected);
}

Result<RtxNegotiation, std::string> check_negotiated_rtx(std::string_view answer, std::uint8_t payload_type,
                                                         std::uint32_t ssrc, const RtxHistoryState& history) {
  RtxNegotiation outcome;
  outcome.rtx_negotiated = video_answer_negotiated_rtx(answer, payload_type);
  if (outcome.rtx_negotiated) {
    if (!video_answer_fid_matches_primary(answer, payload_type, ssrc)) return fail(std::string(kRtxAssociationInvalid));
    if (history.failed.load()) return fail(std::string(kRtxHistoryFailed));
  }
  outcome.history_configured = history.configured.load();
  core::log_agent_event(std::string("WebRTC H.264 RTX answer negotiation result (rtx_negotiated=") +
                        (outcome.rtx_negotiated ? "true" : "false") +
                        ", history_configured=" + (outcome.history_configured ? "true" : "false") + ")");
  return outcome;
}

}  // namespace ostrel::service::webrtc
