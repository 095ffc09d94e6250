// What the browser's side of a WebRTC session reports back, as the frame
// relay's rate control reads it: network feedback samples, the transport
// feedback context, the receiver report cache that turns cumulative RTCP
// counters into a windowed loss fraction, and the keyframe request pacer
// (at most one keyframe a second, the rest coalesced).
//
// Plain values and pure rules: nothing here locks. Each holder (media peer,
// session) guards its own slot, cache or pacer with a mutex of its own and
// holds it only for one call or copy.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace ostrel::service {

using MediaInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kNetworkFeedbackFreshFor{5};
inline constexpr std::chrono::milliseconds kTransportFeedbackFreshFor{2500};
inline constexpr std::chrono::milliseconds kBackpressureSustainedAfter{200};
inline constexpr std::chrono::seconds kKeyframeRequestSpacing{1};

// now - earlier, zero when `earlier` lies ahead.
std::chrono::nanoseconds elapsed_since(MediaInstant earlier, MediaInstant now);

struct NetworkFeedback {
  std::optional<float> loss_fraction;
  std::optional<std::uint32_t> round_trip_ms;
  MediaInstant observed_at;
  std::uint64_t peer_generation = 0;
  std::uint64_t sample_id = 0;
  bool appsrc_backpressure = false;

  // Same generation and at most 5 s old.
  bool is_fresh_for(std::uint64_t generation, MediaInstant now) const;
};

struct TransportFeedbackContext {
  std::optional<MediaInstant> last_receiver_report_at;
  std::uint64_t peer_generation = 0;
  MediaInstant observed_at;

  // A nonzero generation equal to the context's, at most 2.5 s old.
  bool is_fresh_for(std::uint64_t generation, MediaInstant now) const;
};

// One RTCP receiver report block about the media SSRC.
struct ReceiverReportBlock {
  bool present = false;
  std::uint32_t ssrc = 0;
  std::uint32_t extended_highest_sequence = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t lsr = 0;
  std::uint32_t dlsr = 0;

  // From an RTP source statistics structure: "rb-exthighestseq",
  // "rb-packetslost", "rb-lsr" and "rb-dlsr"; nothing when one is missing or
  // of another type.
  static std::optional<ReceiverReportBlock> from_structure(const GstStructure* stats, std::uint32_t ssrc);
  friend bool operator==(const ReceiverReportBlock&, const ReceiverReportBlock&) = default;
};

struct LossWindowPoint {
  MediaInstant observed_at;
  std::uint32_t ssrc = 0;
  std::uint32_t extended_highest_sequence = 0;
  std::int32_t cumulative_lost = 0;
};

struct LossObservation {
  std::optional<float> loss;
  bool changed = false;
  bool reset = false;
};

inline constexpr std::size_t kLossWindowPoints = 64;
inline constexpr std::chrono::seconds kLossWindowSpan{5};
inline constexpr std::int32_t kLostCountOverflowHigh = 8'388'607;
inline constexpr std::int32_t kLostCountOverflowLow = -8'388'608;

// One per session, new and empty for each.
class ReceiverReportCache {
 public:
  LossObservation observe_at(std::optional<ReceiverReportBlock> block, std::optional<float> reported_fraction,
                             std::optional<std::uint32_t> round_trip_ms, MediaInstant now);

  const std::deque<LossWindowPoint>& window() const { return window_; }
  bool reset() const { return reset_; }

 private:
  std::deque<LossWindowPoint> window_;
  ReceiverReportBlock last_block_;
  // Never stored (outer empty), stored as none, or a value.
  std::optional<std::optional<float>> last_fraction_;
  std::optional<std::uint32_t> last_round_trip_ms_;
  bool reset_ = false;
};

// Milliseconds from a round-trip time in 1/65536 s, rounded, at least 1;
// nothing without a usable block for the media SSRC.
std::optional<std::uint32_t> receiver_report_rtt_ms(std::uint32_t media_ssrc, const ReceiverReportBlock& block,
                                                    bool source_has_receiver_block, std::uint32_t round_trip);

// 200 ms or more since the appsrc first reported enough data.
bool appsrc_backpressure_is_sustained(std::optional<MediaInstant> backpressure_start, MediaInstant now);

std::optional<float> effective_receiver_loss_fraction(std::optional<float> reported, std::optional<float> windowed,
                                                      bool reset);

enum class KeyframeRequestDecision : std::uint8_t { kNow, kDeferred, kAlreadyPending, kStale };

struct NetworkKeyframePacerCounts {
  std::uint64_t requests = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t coalesced = 0;
  bool pending = false;
  friend bool operator==(const NetworkKeyframePacerCounts&, const NetworkKeyframePacerCounts&) = default;
};

class NetworkKeyframePacer {
 public:
  // A keyframe request of the session of `generation`.
  KeyframeRequestDecision request(std::uint64_t generation, MediaInstant now);
  // Whether a keyframe should be made now for `generation` (lets one request
  // through).
  bool take_ready(std::uint64_t generation, MediaInstant now);
  // A new offer of a newer generation: counts and marks start over.
  void reset_for_offer(std::uint64_t generation);
  // The counts of `generation`, zeros for any other.
  NetworkKeyframePacerCounts counts_for(std::uint64_t generation) const;

  std::uint64_t generation() const { return generation_; }

 private:
  std::optional<MediaInstant> last_forwarded_at_;
  std::uint64_t generation_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t forwarded_ = 0;
  std::uint64_t coalesced_ = 0;
  bool immediate_ = false;
  bool deferred_ = false;
};

}  // namespace ostrel::service
