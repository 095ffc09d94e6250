// The two pad probes of a media pipeline. The force-key-unit probe on the
// appsrc's source pad turns a browser's picture-loss request (an upstream
// "GstForceKeyUnit" event from webrtcbin) into a keyframe request of the
// peer's pacer and wakes the frame producer. The RTP trace probe, only with
// media diagnostics on, groups the payloader's packets into one burst per
// access unit, matches each burst with the unit the session pushed, and logs
// sampled summaries.
//
// Both callbacks run on GStreamer streaming threads and never drop or answer
// what they see. The pacer, the log throttle and the trace state each have
// their own mutex, taken one at a time; nothing is logged under a lock.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame_relay/access_unit.hpp"
#include "webrtc/media_peer_state.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kKeyframeRequestedLine =
    "WebRTC receiver requested a fresh H.264 keyframe through upstream feedback";
inline constexpr std::chrono::seconds kKeyframeLogSpacing{5};
inline constexpr std::size_t kMaxPendingTraces = 64;

// OSTREL_WEBRTC_MEDIA_DIAGNOSTICS is exactly "1"; read once per process.
bool media_diagnostics_enabled();

// When the last keyframe-request line was logged.
struct KeyframeLogThrottle {
  std::mutex mu;
  std::optional<MediaInstant> last;
};

struct ForceKeyUnitOutcome {
  KeyframeRequestDecision decision = KeyframeRequestDecision::kStale;
  bool log_due = false;
};

ForceKeyUnitOutcome record_force_key_unit_request(SharedPacer& pacer, std::uint64_t generation,
                                                  KeyframeLogThrottle& throttle, MediaInstant now);

// The probe on the appsrc's "src" pad, for the session of `generation`.
[[nodiscard]] Status<std::string> install_force_key_unit_probe(GstElement* appsrc, std::shared_ptr<PeerState> peer,
                                                               std::uint64_t generation);

struct PendingRtpAccessUnitTrace {
  std::optional<CaptureTimingMark> capture_timing;
  std::uint64_t capture_sequence = 0;
  std::uint64_t source_seq = 0;
  std::uint64_t pts_ns = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t appsrc_queued_bytes = 0;
  std::uint64_t appsrc_queued_buffers = 0;
  bool keyframe = false;
};

struct RtpBurst {
  std::optional<std::uint64_t> pts;
  MediaInstant first_packet_at;
  MediaInstant last_packet_at;
  std::uint64_t rtp_bytes = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
};

struct RtpTraceState {
  std::mutex mu;
  std::optional<RtpBurst> burst;
  std::deque<PendingRtpAccessUnitTrace> pending;
  std::uint64_t samples = 0;
  std::uint64_t missing_metadata = 0;
};

// The push path's entry for one unit (keeps at most 64, oldest dropped).
void append_rtp_trace(RtpTraceState& state, PendingRtpAccessUnitTrace trace);

// What a finished burst gives: its sampled line, and the "rtp_marker"
// timing stage of a timed capture whose marker packet was seen.
struct RtpBurstSummary {
  std::optional<std::string> line;
  std::optional<CaptureTimingMark> marker_timing;
  std::uint64_t marker_qpc = 0;
};

// One RTP packet as the probe sees it (bytes, and its buffer's PTS); the
// summaries of the bursts it closed. `marker_qpc` is the performance
// counter read for a marker packet (none when it could not be read).
std::vector<RtpBurstSummary> observe_rtp_packet(RtpTraceState& state, std::span<const std::uint8_t> packet,
                                                std::optional<std::uint64_t> pts, MediaInstant now,
                                                std::optional<std::uint64_t> marker_qpc);

// Counts a finished burst and matches it with its trace (under the state's lock).
RtpBurstSummary summarize_rtp_burst(RtpTraceState& state, const RtpBurst& burst, bool marker_seen,
                                    std::optional<std::uint64_t> marker_qpc);

[[nodiscard]] Result<std::shared_ptr<RtpTraceState>, std::string> install_rtp_trace_probe(GstElement* payloader);

}  // namespace ostrel::service::webrtc
