#include "webrtc/gst_session.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <system_error>

#include "base/agent_logging.hpp"
#include "capture/media_watchdog.hpp"
#include "ostrel/platform/random.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"
#include "webrtc/pipeline_signals.hpp"
#include "webrtc/rtx_negotiation.hpp"
#include "webrtc/timed_promise.hpp"
#include "webrtc/webrtc_sdp.hpp"

namespace ostrel::service::webrtc {

using core::log_agent_event;

std::string session_launch_text(std::uint8_t pt, std::uint32_t ssrc) {
  const std::string p = std::to_string(pt);
  const std::string s = std::to_string(ssrc);
  return "appsrc name=ostrel_src is-live=true format=time do-timestamp=false "
         "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse config-interval=-1 ! "
         "rtph264pay name=ostrel_pay pt=" + p + " ssrc=" + s + " config-interval=-1 ! "
         "capsfilter name=ostrel_rtp_caps caps=application/x-rtp,media=video,encoding-name=H264,payload=" + p +
         ",clock-rate=90000,ssrc=(uint)" + s + " ! webrtcbin name=ostrel_webrtc bundle-policy=max-bundle";
}

Result<std::uint32_t, std::string> draw_media_ssrc(const std::function<bool(std::span<std::uint8_t>)>& random) {
  for (int draw = 0; draw < 4; ++draw) {
    std::uint8_t bytes[4] = {};
    const bool ok = random ? random(bytes) : platform::try_fill_random(bytes);
    if (!ok) return fail(std::string("could not generate a media source identifier"));
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (value != 0 && value != UINT32_MAX) return value;
  }
  return fail(std::string("could not generate a nonzero media source identifier"));
}

namespace {

std::string error_text(GError* error) { return error != nullptr && error->message != nullptr ? error->message : ""; }

std::uint64_t uint64_property(GstElement* element, const char* name) {
  guint64 value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

}  // namespace

Status<std::string> start_pipeline(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
  // No main loop reads the bus: the failing element's error waits there.
  std::string text = "state change failed";
  GstBusPtr bus(gst_element_get_bus(pipeline));
  if (bus) {
    if (GstMessagePtr message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) {
      GError* raw = nullptr;
      gst_message_parse_error(message.get(), &raw, nullptr);
      GErrorPtr error(raw);
      if (!error_text(error.get()).empty()) text = error_text(error.get());
    }
  }
  return fail("could not start GStreamer pipeline: " + text);
}

std::uint64_t GstSession::queued_buffers() const { return uint64_property(appsrc_.get(), "current-level-buffers"); }
std::uint64_t GstSession::queued_bytes() const { return uint64_property(appsrc_.get(), "current-level-bytes"); }

Result<std::unique_ptr<GstSession>, std::string> GstSession::create(std::string_view offer_sdp,
                                                                    const std::vector<IceServer>& ice,
                                                                    SessionSetup setup) {
  auto pt = webrtc_sdp::h264_offer_payload_type(offer_sdp);
  if (!pt) return fail(std::move(pt).error());
  auto ssrc = draw_media_ssrc(setup.random);
  if (!ssrc) return fail(std::move(ssrc).error());
  log_agent_event("Browser SDP offers H.264 RTP payload type " + std::to_string(*pt) + " (packetization-mode 1)");

  std::unique_ptr<GstSession> session(new GstSession());
  session->support_room_id_ = setup.support_room_id;
  session->peer_ = setup.peer;
  session->generation_ = setup.generation;
  session->ssrc_ = *ssrc;
  session->payload_type_ = *pt;
  session->reports_ = std::make_shared<SharedReportCache>();

  log_agent_event("GStreamer parsing media pipeline");
  GError* raw_error = nullptr;
  GstElement* launched = gst_parse_launch(session_launch_text(*pt, *ssrc).c_str(), &raw_error);
  GErrorPtr error(raw_error);
  if (launched != nullptr) gst_object_ref_sink(launched);
  if (error) {
    if (launched != nullptr) gst_object_unref(launched);
    return fail("could not create appsrc/WebRTC pipeline: " + error_text(error.get()));
  }
  if (launched == nullptr) return fail(std::string("could not create appsrc/WebRTC pipeline: "));
  log_agent_event("GStreamer media pipeline parsed");
  session->pipeline_.reset(launched);
  if (!GST_IS_PIPELINE(launched)) return fail(std::string("GStreamer launch did not create a pipeline"));
  GstBin* bin = GST_BIN(launched);

  session->appsrc_.reset(gst_bin_get_by_name(bin, "ostrel_src"));
  if (!session->appsrc_ || !GST_IS_APP_SRC(session->appsrc_.get())) {
    return fail(std::string("GStreamer appsrc element is missing"));
  }
  g_object_set(session->appsrc_.get(), "emit-signals", TRUE, "block", FALSE, "max-buffers", guint64{1}, "max-bytes",
               guint64{kMaxAccessUnitBytes}, "max-time", guint64{100'000'000}, nullptr);

  // The handlers are connected further down, in their fixed order, with the
  // webrtcbin ones; the appsrc's two come first there.
  session->webrtc_.reset(gst_bin_get_by_name(bin, "ostrel_webrtc"));
  if (!session->webrtc_) return fail(std::string("GStreamer webrtcbin element is missing"));
  GstElementPtr pay(gst_bin_get_by_name(bin, "ostrel_pay"));
  if (!pay) return fail(std::string("GStreamer H.264 payloader element is missing"));
  GstElementPtr caps(gst_bin_get_by_name(bin, "ostrel_rtp_caps"));
  if (!caps) return fail(std::string("GStreamer WebRTC RTP caps filter is missing"));

  if (auto bound = validate_primary_ssrc_binding(pay.get(), caps.get(), *pt, *ssrc); !bound) {
    return fail(std::move(bound).error());
  }
  if (auto nack = enable_video_transceiver_nack(session->webrtc_.get(), caps.get(), *pt); !nack) {
    return fail(std::move(nack).error());
  }
  auto rtx = install_rtx_history_hook(session->webrtc_.get());
  if (!rtx) return fail(std::move(rtx).error());
  if (auto probe = install_force_key_unit_probe(session->appsrc_.get(), setup.peer, setup.generation); !probe) {
    return fail(std::move(probe).error());
  }
  if (media_diagnostics_enabled()) {
    auto trace = install_rtp_trace_probe(pay.get());
    if (trace) {
      session->trace_ = std::move(trace).value();
    } else {
      log_agent_event("Optional WebRTC RTP diagnostics probe unavailable: " + trace.error());
    }
  }

  if (!webrtc_protocol::valid_data_identifier(setup.session_id) || unix_time_ms() >= setup.expires_at_ms) {
    return fail(std::string(kInvalidOfferMetadata));
  }

  InboundQueues queues = make_inbound_queues();
  session->session_alive_ = std::make_shared<std::atomic<bool>>(true);
  auto control_open = std::make_shared<std::atomic<bool>>(false);

  if (auto configured = configure_ice(session->webrtc_.get(), ice); !configured) {
    return fail(std::move(configured).error());
  }
  log_agent_event("GStreamer appsrc/RTP/WebRTC pipeline created");

  auto candidates = std::make_shared<CandidateGate>(setup.outbound, session->session_alive_);
  auto texts = std::make_shared<WholeTexts>(webrtc_protocol::kMaxMessageBytes, kWaitingWholeTexts);
  if (auto watched = WholeTexts::watch(session->webrtc_.get(), texts); !watched) {
    return fail(std::move(watched).error());
  }
  DataChannelSinks sinks{queues.reliable_sender, queues.pointer_sender, queues.pointer, control_open,
                         std::move(texts)};
  connect_session_signals(session->appsrc_.get(), session->webrtc_.get(), setup.peer, setup.commands, candidates,
                          setup.generation, std::move(sinks));

  log_agent_event("GStreamer setting media pipeline to PLAYING");
  session->playing_ = true;
  if (auto started = start_pipeline(launched); !started) return fail(std::move(started).error());
  log_agent_event("GStreamer media pipeline is PLAYING");

  GstSDPMessage* sdp = nullptr;
  const std::string offer_text(offer_sdp);
  if (gst_sdp_message_new_from_text(offer_text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return fail(std::string("invalid browser SDP offer: could not parse SDP"));
  }
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);

  const auto held = [&](const char* promise) { return setup.hold_promise && setup.hold_promise(promise); };
  log_agent_event("GStreamer applying remote SDP offer");
  bool remote_ok = false;
  {
    TimedPromise promise;
    promise.emit(session->webrtc_.get(), "set-remote-description", offer, held("set-remote-description"));
    remote_ok = promise.replied_within(setup.promise_limit);
  }
  gst_webrtc_session_description_free(offer);
  if (!remote_ok) return fail(std::string("webrtcbin rejected the remote offer"));
  log_agent_event("GStreamer accepted remote SDP offer");

  log_agent_event("GStreamer creating SDP answer");
  GstWebRTCSessionDescription* answer = nullptr;
  {
    TimedPromise promise;
    promise.emit(session->webrtc_.get(), "create-answer", nullptr, held("create-answer"));
    if (!promise.replied_within(setup.promise_limit)) {
      return fail(std::string("webrtcbin could not create an SDP answer"));
    }
    log_agent_event("GStreamer SDP answer created");
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply != nullptr) {
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
  }
  if (answer == nullptr) return fail(std::string("webrtcbin returned no SDP answer"));

  log_agent_event("GStreamer applying local SDP answer");
  bool local_ok = false;
  {
    TimedPromise promise;
    promise.emit(session->webrtc_.get(), "set-local-description", answer, held("set-local-description"));
    local_ok = promise.replied_within(setup.promise_limit);
  }
  if (!local_ok) {
    gst_webrtc_session_description_free(answer);
    return fail(std::string("webrtcbin could not apply its SDP answer"));
  }
  log_agent_event("GStreamer local SDP answer applied");

  gchar* rendered = gst_sdp_message_as_text(answer->sdp);
  gst_webrtc_session_description_free(answer);
  if (rendered == nullptr) return fail(std::string("could not serialize SDP answer: rendering failed"));
  std::string answer_text(rendered);
  g_free(rendered);

  if (auto negotiated = check_negotiated_rtx(answer_text, *pt, *ssrc, **rtx); !negotiated) {
    return fail(std::move(negotiated).error());
  }

  SignalMessage message{AnswerSignal{std::move(answer_text)}};
  const auto sent = setup.outbound.send_while(message, std::chrono::steady_clock::now() + kSignalSendLimit,
                                              kSignalSendSlice, [&] { return !setup.peer->stop.load(); });
  if (sent == SendStatus::kFull) return fail(std::string(kSignalQueueFull));
  if (sent != SendStatus::kSent) return fail(std::string(kSignallingWriterStopped));
  log_agent_event("GStreamer SDP answer queued for Control signaling");
  candidates->open();

  InputWorkerStart worker;
  worker.peer = setup.peer;
  worker.commands = setup.commands;
  worker.session_id = setup.session_id;
  worker.support_room_id = setup.support_room_id;
  worker.expires_at_ms = setup.expires_at_ms;
  worker.operator_connection_id = setup.operator_connection_id;
  worker.generation = setup.generation;
  worker.display_view = setup.display_view;
  worker.reliable = std::move(queues.reliable);
  worker.pointer = std::move(queues.pointer);
  worker.bell = queues.bell;
  worker.session_alive = session->session_alive_;
  worker.control_open = control_open;
  worker.capture_bounds = setup.capture_bounds;
  worker.snapshot = setup.snapshot;
  // The sending ends live in the pipeline's handlers alone, so the worker
  // sees its reliable queue close when the pipeline goes.
  queues.reliable_sender = {};
  queues.pointer_sender = {};
  if (setup.start_input_worker) {
    if (auto started = setup.start_input_worker(std::move(worker)); !started) return fail(std::move(started).error());
  } else {
    try {
      session->input_worker_ = core::NamedThread(std::string(kInputWorkerThreadName),
                                                 [w = std::move(worker)]() mutable { run_input_worker(std::move(w)); });
    } catch (const std::system_error& e) {
      return fail(std::string(kInputWorkerStartFailed) + e.what());
    }
  }

  session->created_at_ = std::chrono::steady_clock::now();
  return session;
}

GstSession::~GstSession() {
  if (session_alive_) session_alive_->store(false);
  if (pipeline_ && playing_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  webrtc_.reset();
  appsrc_.reset();
  pipeline_.reset();
}

namespace {

void free_unit(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

bool sampled(std::uint64_t count) { return count < 5 || count % 300 == 0; }

}  // namespace

Result<GstSession::Pushed, std::string> GstSession::push(EncodedH264Frame frame) {
  const std::uint64_t length = frame.annex_b.size();
  const std::uint64_t buffers = queued_buffers();
  const std::uint64_t bytes = queued_bytes();
  if (length > kMaxAccessUnitBytes || buffers > 0 || bytes > kMaxAccessUnitBytes - length) {
    return Pushed{PushOutcome::kNotNow, std::move(frame)};
  }
  const auto pts = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - created_at_);
  const std::uint64_t pts_ns = pts.count() < 0 ? 0 : static_cast<std::uint64_t>(pts.count());

  std::uint64_t traced_bytes = 0;
  std::uint64_t traced_buffers = 0;
  if (trace_) {
    traced_bytes = queued_bytes();
    traced_buffers = queued_buffers();
    PendingRtpAccessUnitTrace entry;
    entry.capture_timing = frame.capture_timing;
    entry.capture_sequence = frame.capture_timing ? frame.capture_timing->sequence : 0;
    entry.source_seq = frame.capture_timing ? frame.capture_timing->sequence : frame.sequence;
    entry.pts_ns = pts_ns;
    entry.input_bytes = length;
    entry.appsrc_queued_bytes = traced_bytes;
    entry.appsrc_queued_buffers = traced_buffers;
    entry.keyframe = frame.keyframe;
    append_rtp_trace(*trace_, std::move(entry));
  }

  const bool keyframe = frame.keyframe;
  const std::optional<CaptureTimingMark> timing = frame.capture_timing;
  auto* owned = new std::vector<std::uint8_t>(std::move(frame.annex_b));
  GstMemory* memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), owned->data(), owned->size(), 0,
                                             owned->size(), owned, free_unit);
  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, memory);
  GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
  if (!gst_buffer_is_writable(buffer)) {
    gst_buffer_unref(buffer);
    return fail(std::string("H.264 buffer is not writable"));
  }
  GST_BUFFER_PTS(buffer) = pts_ns;
  if (keyframe) {
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  } else {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  }

  std::optional<PerformanceCounterSample> counter;
  if (timing) {
    counter = media_performance_counter();
    if (counter && counter->frequency > 0) log_capture_timing(timing->sequence, "appsrc_push", timing->tag, counter->counter, std::nullopt);
  }
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
  if (flow != GST_FLOW_OK) return fail("appsrc push failed: " + std::string(gst_flow_get_name(flow)));
  if (timing && counter && counter->frequency > 0) {
    if (auto after = media_performance_counter()) {
      log_capture_timing(timing->sequence, "appsrc_push_accepted", timing->tag, after->counter, std::nullopt);
    }
  }

  const std::uint64_t count = saturating_increment(pushed_);
  const bool first = !first_pushed_;
  first_pushed_ = true;
  if (first) {
    log_agent_event(std::string("First H.264 AU accepted by appsrc (keyframe=") + (keyframe ? "true" : "false") +
                    ", input_bytes=" + std::to_string(length) + ")");
  } else if (media_diagnostics_enabled() && (keyframe || sampled(count))) {
    std::string levels;
    if (trace_) {
      levels = ", appsrc_queued_bytes=" + std::to_string(traced_bytes) +
               ", appsrc_queued_buffers=" + std::to_string(traced_buffers);
    }
    log_agent_event("H.264 AU accepted by appsrc (sample=" + std::to_string(count) +
                    ", keyframe=" + (keyframe ? "true" : "false") + ", input_bytes=" + std::to_string(length) +
                    levels + ")");
  }
  return Pushed{PushOutcome::kAccepted, std::nullopt};
}

void GstSession::request_stats() {
  request_webrtc_stats(webrtc_.get(), StatsRequestContext{peer_, reports_, generation_, ssrc_});
}

}  // namespace ostrel::service::webrtc
