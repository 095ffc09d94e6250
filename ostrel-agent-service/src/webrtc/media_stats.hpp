// webrtcbin's statistics, read once a second for the session's outgoing
// H.264 stream: the counters of its outbound-rtp entry and the browser's
// receiver report in its remote-inbound-rtp entry. The completion of each
// get-stats promise feeds the session's receiver report cache and the
// peer's transport and network feedback, which the frame relay's rate
// control reads, and wakes the frame producer when the network feedback
// changed.
//
// The completion runs on the webrtcbin thread that resolves the promise; it
// takes the backpressure start, the cache and the two feedback slots one
// after another, never two at once. A reply for a session that has ended or
// been replaced changes nothing.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame_relay/media_feedback.hpp"
#include "webrtc/media_peer_state.hpp"

namespace ostrel::service::webrtc {

struct WebRtcTransportStats {
  std::optional<std::uint64_t> outbound_packets;
  std::optional<std::uint64_t> outbound_bytes;
  std::optional<std::uint64_t> nack_received;
  std::optional<std::uint64_t> pli_received;
  std::optional<std::uint64_t> fir_received;
  std::optional<double> remote_fraction_lost;
  std::optional<std::uint32_t> remote_rtt_ms;
  std::optional<ReceiverReportBlock> receiver_report;
  std::optional<std::uint32_t> receiver_report_round_trip_raw;
  std::optional<bool> outbound_sender_report_present;
  std::optional<std::uint32_t> outbound_sender_report_packets;
  friend bool operator==(const WebRtcTransportStats&, const WebRtcTransportStats&) = default;
};

// Reads the get-stats reply for the stream of `ssrc`; missing or mistyped
// fields leave their values absent.
WebRtcTransportStats parse_webrtc_stats(const GstStructure* reply, std::uint32_t ssrc);

// The session's receiver report cache, new with each session.
struct SharedReportCache {
  std::mutex mu;
  ReceiverReportCache cache;
};

// What one statistics request carries to its completion.
struct StatsRequestContext {
  std::shared_ptr<PeerState> peer;
  std::shared_ptr<SharedReportCache> reports;
  std::uint64_t generation = 0;
  std::uint32_t ssrc = 0;
};

// The completion's work for one reading (none: the promise gave no
// statistics) at `now`; the sequence number of the network feedback update
// it made, 0 when none.
std::uint64_t complete_stats_request(const StatsRequestContext& context,
                                     const std::optional<WebRtcTransportStats>& stats, MediaInstant now);

// Emits get-stats on webrtcbin with a promise whose completion runs
// complete_stats_request; returns at once.
void request_webrtc_stats(GstElement* webrtcbin, StatsRequestContext context);

}  // namespace ostrel::service::webrtc
