#include "webrtc/media_probes.hpp"

#include <cstdio>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "capture/frame_diagnostics.hpp"
#include "capture/media_watchdog.hpp"
#include "frame_relay/gstreamer_ptr.hpp"

namespace ostrel::service::webrtc {

bool media_diagnostics_enabled() { return frame_diagnostics::capture_breakdown_enabled(); }

ForceKeyUnitOutcome record_force_key_unit_request(SharedPacer& pacer, std::uint64_t generation,
                                                  KeyframeLogThrottle& throttle, MediaInstant now) {
  ForceKeyUnitOutcome outcome;
  outcome.decision = pacer.with([&](NetworkKeyframePacer& p) { return p.request(generation, now); });
  if (outcome.decision == KeyframeRequestDecision::kStale) return outcome;
  std::lock_guard lock(throttle.mu);
  if (!throttle.last || elapsed_since(*throttle.last, now) >= kKeyframeLogSpacing) {
    throttle.last = now;
    outcome.log_due = true;
  }
  return outcome;
}

namespace {

struct KeyUnitProbe {
  std::shared_ptr<PeerState> peer;
  std::uint64_t generation = 0;
  KeyframeLogThrottle throttle;
};

GstPadProbeReturn key_unit_probe_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (s == nullptr || !gst_structure_has_name(s, "GstForceKeyUnit")) return GST_PAD_PROBE_OK;
  auto* probe = static_cast<KeyUnitProbe*>(data);
  const auto outcome = record_force_key_unit_request(probe->peer->pacer, probe->generation, probe->throttle,
                                                     std::chrono::steady_clock::now());
  if (outcome.decision == KeyframeRequestDecision::kNow || outcome.decision == KeyframeRequestDecision::kDeferred) {
    notify_media_wakeup(probe->peer->wakeup);
  }
  if (outcome.log_due) core::log_agent_event(kKeyframeRequestedLine);
  return GST_PAD_PROBE_OK;
}

std::string some(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
std::string some_bool(std::optional<bool> v) {
  return v ? std::string("Some(") + (*v ? "true" : "false") + ")" : std::string("None");
}

}  // namespace

Status<std::string> install_force_key_unit_probe(GstElement* appsrc, std::shared_ptr<PeerState> peer,
                                                 std::uint64_t generation) {
  GstPadPtr pad(gst_element_get_static_pad(appsrc, "src"));
  if (!pad) return fail(std::string("GStreamer appsrc has no source pad"));
  auto* probe = new KeyUnitProbe{std::move(peer), generation, {}};
  const gulong id = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, key_unit_probe_cb, probe,
                                      [](gpointer d) { delete static_cast<KeyUnitProbe*>(d); });
  if (id == 0) return fail(std::string("could not install appsrc force-key-unit probe"));
  return {};
}

void append_rtp_trace(RtpTraceState& state, PendingRtpAccessUnitTrace trace) {
  std::lock_guard lock(state.mu);
  if (state.pending.size() >= kMaxPendingTraces) {
    state.pending.pop_front();
    state.missing_metadata = core::saturating_add(state.missing_metadata, 1);
  }
  state.pending.push_back(std::move(trace));
}

RtpBurstSummary summarize_rtp_burst(RtpTraceState& state, const RtpBurst& burst, bool marker_seen,
                                    std::optional<std::uint64_t> marker_qpc) {
  RtpBurstSummary summary;
  state.samples = core::saturating_add(state.samples, 1);
  const std::uint64_t sample = state.samples;
  std::optional<PendingRtpAccessUnitTrace> trace;
  if (burst.pts) {
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
      if (it->pts_ns == *burst.pts) {
        trace = std::move(*it);
        state.pending.erase(it);
        break;
      }
    }
  }
  const bool sampled = sample <= 4 || sample % 300 == 0;
  if (trace) {
    if (!(trace->capture_timing || trace->keyframe || sampled)) return summary;
  } else {
    state.missing_metadata = core::saturating_add(state.missing_metadata, 1);
    if (!sampled) return summary;
  }
  auto field = [&](auto member) -> std::optional<std::uint64_t> {
    if (!trace) return std::nullopt;
    return member(*trace);
  };
  const auto burst_us =
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed_since(burst.first_packet_at, burst.last_packet_at));
  std::string line = "WebRTC RTP payloader AU (sample=" + std::to_string(sample) +
                     ", source_seq=" + some(field([](auto& t) { return t.source_seq; })) +
                     ", correlation=" + (trace ? "pts" : "unmatched") +
                     ", rtp_timestamp=" + std::to_string(burst.rtp_timestamp) +
                     ", marker_seen=" + (marker_seen ? "true" : "false") +
                     ", keyframe=" + some_bool(trace ? std::optional<bool>(trace->keyframe) : std::nullopt) +
                     ", input_bytes=" + some(field([](auto& t) { return t.input_bytes; })) +
                     ", appsrc_queued_bytes=" + some(field([](auto& t) { return t.appsrc_queued_bytes; })) +
                     ", appsrc_queued_buffers=" + some(field([](auto& t) { return t.appsrc_queued_buffers; })) +
                     ", packet_count=" + std::to_string(burst.packet_count) +
                     ", rtp_bytes=" + std::to_string(burst.rtp_bytes) + ", burst_us=" +
                     std::to_string(burst_us.count()) + ", missing_metadata=" + std::to_string(state.missing_metadata) +
                     ")";
  summary.line = std::move(line);
  if (trace && trace->capture_timing && marker_seen && marker_qpc) {
    summary.marker_timing = trace->capture_timing;
    summary.marker_qpc = *marker_qpc;
  }
  return summary;
}

std::vector<RtpBurstSummary> observe_rtp_packet(RtpTraceState& state, std::span<const std::uint8_t> packet,
                                                std::optional<std::uint64_t> pts, MediaInstant now,
                                                std::optional<std::uint64_t> marker_qpc) {
  std::vector<RtpBurstSummary> out;
  if (packet.size() < 12 || (packet[0] & 0xC0) != 0x80) return out;
  const std::uint32_t timestamp = (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
                                  (std::uint32_t{packet[6]} << 8) | std::uint32_t{packet[7]};
  const bool marker = (packet[1] & 0x80) != 0;
  std::lock_guard lock(state.mu);
  if (state.burst && state.burst->rtp_timestamp != timestamp) {
    RtpBurst done = *state.burst;
    state.burst.reset();
    out.push_back(summarize_rtp_burst(state, done, false, std::nullopt));
  }
  if (!state.burst) {
    state.burst = RtpBurst{pts, now, now, packet.size(), timestamp, 1};
  } else {
    RtpBurst& b = *state.burst;
    b.packet_count = core::saturating_add(b.packet_count, 1);
    b.rtp_bytes = core::saturating_add(b.rtp_bytes, packet.size());
    b.last_packet_at = now;
  }
  if (marker) {
    RtpBurst done = *state.burst;
    state.burst.reset();
    out.push_back(summarize_rtp_burst(state, done, true, marker_qpc));
  }
  return out;
}

namespace {

void trace_buffer(RtpTraceState& state, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  std::span<const std::uint8_t> bytes(map.data, map.size);
  std::optional<std::uint64_t> qpc;
  if (bytes.size() >= 12 && (bytes[1] & 0x80) != 0) {
    if (auto counter = media_performance_counter(); counter && counter->counter > 0 && counter->frequency > 0) {
      qpc = counter->counter;
    }
  }
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  auto summaries = observe_rtp_packet(state, bytes,
                                      GST_CLOCK_TIME_IS_VALID(pts) ? std::optional<std::uint64_t>(pts) : std::nullopt,
                                      std::chrono::steady_clock::now(), qpc);
  gst_buffer_unmap(buffer, &map);
  for (const auto& s : summaries) {
    if (s.line) core::log_agent_event(*s.line);
    if (s.marker_timing) {
      log_capture_timing(s.marker_timing->sequence, "rtp_marker", s.marker_timing->tag, s.marker_qpc, std::nullopt);
    }
  }
}

GstPadProbeReturn rtp_trace_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<RtpTraceState>*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) trace_buffer(state, buffer);
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
      const guint n = gst_buffer_list_length(list);
      for (guint i = 0; i < n; ++i) trace_buffer(state, gst_buffer_list_get(list, i));
    }
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

Result<std::shared_ptr<RtpTraceState>, std::string> install_rtp_trace_probe(GstElement* payloader) {
  GstPadPtr pad(gst_element_get_static_pad(payloader, "src"));
  if (!pad) return fail(std::string("GStreamer H.264 payloader has no source pad"));
  auto state = std::make_shared<RtpTraceState>();
  auto* held = new std::shared_ptr<RtpTraceState>(state);
  const gulong id =
      gst_pad_add_probe(pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        rtp_trace_cb, held, [](gpointer d) { delete static_cast<std::shared_ptr<RtpTraceState>*>(d); });
  if (id == 0) return fail(std::string("could not install GStreamer RTP diagnostics probe"));
  return state;
}

}  // namespace ostrel::service::webrtc
