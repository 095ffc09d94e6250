#include "frame_relay/media_feedback.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/saturating.hpp"

namespace ostrel::service {
namespace {

using core::saturating_add;

std::int32_t signed_difference(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

bool same_fraction(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::memcpy(&x, &*a, sizeof x);
  std::memcpy(&y, &*b, sizeof y);
  return x == y;
}

bool is_sentinel(std::int32_t lost) { return lost == kLostCountOverflowHigh || lost == kLostCountOverflowLow; }

}  // namespace

std::chrono::nanoseconds elapsed_since(MediaInstant earlier, MediaInstant now) {
  if (now <= earlier) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - earlier);
}

bool NetworkFeedback::is_fresh_for(std::uint64_t generation, MediaInstant now) const {
  return peer_generation == generation && elapsed_since(observed_at, now) <= kNetworkFeedbackFreshFor;
}

bool TransportFeedbackContext::is_fresh_for(std::uint64_t generation, MediaInstant now) const {
  return generation != 0 && generation == peer_generation &&
         elapsed_since(observed_at, now) <= kTransportFeedbackFreshFor;
}

std::optional<ReceiverReportBlock> ReceiverReportBlock::from_structure(const GstStructure* stats, std::uint32_t ssrc) {
  if (stats == nullptr) return std::nullopt;
  guint highest = 0;
  gint lost = 0;
  guint lsr = 0;
  guint dlsr = 0;
  if (!gst_structure_get_uint(stats, "rb-exthighestseq", &highest) ||
      !gst_structure_get_int(stats, "rb-packetslost", &lost) || !gst_structure_get_uint(stats, "rb-lsr", &lsr) ||
      !gst_structure_get_uint(stats, "rb-dlsr", &dlsr)) {
    return std::nullopt;
  }
  return ReceiverReportBlock{true, ssrc, highest, lost, lsr, dlsr};
}

LossObservation ReceiverReportCache::observe_at(std::optional<ReceiverReportBlock> block,
                                                std::optional<float> reported_fraction,
                                                std::optional<std::uint32_t> round_trip_ms, MediaInstant now) {
  const bool has_block = block.has_value() && block->present;
  if (!has_block && !reported_fraction && !round_trip_ms) return LossObservation{std::nullopt, false, false};

  if (!has_block) {
    if (last_block_.present) return LossObservation{std::nullopt, false, reset_};
    const bool changed = !last_fraction_.has_value() || !same_fraction(*last_fraction_, reported_fraction) ||
                         last_round_trip_ms_ != round_trip_ms;
    if (changed) {
      last_block_ = ReceiverReportBlock{};
      last_fraction_ = reported_fraction;
      last_round_trip_ms_ = round_trip_ms;
    }
    return LossObservation{std::nullopt, changed, reset_};
  }

  const ReceiverReportBlock& b = *block;
  if (last_block_.present) {
    const std::int32_t seq = signed_difference(b.extended_highest_sequence, last_block_.extended_highest_sequence);
    const std::int32_t lsr = signed_difference(b.lsr, last_block_.lsr);
    const std::int32_t dlsr = signed_difference(b.dlsr, last_block_.dlsr);
    const bool newer = seq > 0 || (seq == 0 && lsr > 0) || (seq == 0 && lsr == 0 && dlsr > 0);
    if (b.ssrc != last_block_.ssrc || !newer) return LossObservation{std::nullopt, false, reset_};
  }

  last_block_ = b;
  last_fraction_ = reported_fraction;
  last_round_trip_ms_ = round_trip_ms;
  while (!window_.empty() && elapsed_since(window_.front().observed_at, now) > kLossWindowSpan) window_.pop_front();

  if (b.cumulative_lost < -8'388'607 || b.cumulative_lost > 8'388'606) {
    window_.clear();
    reset_ = true;
    return LossObservation{std::nullopt, true, true};
  }

  bool restarted = false;
  if (!window_.empty()) {
    const LossWindowPoint& newest = window_.back();
    const std::int32_t advance = signed_difference(b.extended_highest_sequence, newest.extended_highest_sequence);
    const std::int64_t lost_rise = std::int64_t{b.cumulative_lost} - newest.cumulative_lost;
    if (newest.ssrc != b.ssrc || advance < 0 || (advance > 0 && lost_rise > advance)) {
      window_.clear();
      reset_ = true;
      restarted = true;
    }
  }
  window_.push_back(LossWindowPoint{now, b.ssrc, b.extended_highest_sequence, b.cumulative_lost});
  while (window_.size() > kLossWindowPoints) window_.pop_front();
  if (restarted) return LossObservation{std::nullopt, true, reset_};

  const LossWindowPoint& oldest = window_.front();
  const std::int32_t span = signed_difference(b.extended_highest_sequence, oldest.extended_highest_sequence);
  if (oldest.ssrc != b.ssrc || span < 1) return LossObservation{std::nullopt, true, reset_};
  if (is_sentinel(oldest.cumulative_lost)) {
    reset_ = true;
    return LossObservation{std::nullopt, true, true};
  }
  reset_ = false;
  const double lost = static_cast<double>(std::int64_t{b.cumulative_lost} - oldest.cumulative_lost);
  const double loss = std::clamp(lost / static_cast<double>(span), 0.0, 1.0);
  return LossObservation{static_cast<float>(loss), true, false};
}

std::optional<std::uint32_t> receiver_report_rtt_ms(std::uint32_t media_ssrc, const ReceiverReportBlock& block,
                                                    bool source_has_receiver_block, std::uint32_t round_trip) {
  if (!block.present || !source_has_receiver_block || round_trip == 0 || block.lsr == 0 ||
      block.ssrc != media_ssrc) {
    return std::nullopt;
  }
  const std::uint64_t ms = (std::uint64_t{round_trip} * 1000 + 32'768) >> 16;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(ms, 1));
}

bool appsrc_backpressure_is_sustained(std::optional<MediaInstant> backpressure_start, MediaInstant now) {
  return backpressure_start.has_value() && elapsed_since(*backpressure_start, now) >= kBackpressureSustainedAfter;
}

std::optional<float> effective_receiver_loss_fraction(std::optional<float> reported, std::optional<float> windowed,
                                                      bool reset) {
  if (reset) {
    if (reported && *reported > 0.0f) return reported;
    return std::nullopt;
  }
  if (!reported) return windowed;
  if (!windowed || std::isnan(*windowed)) return reported;
  return std::max(*reported, *windowed);
}

KeyframeRequestDecision NetworkKeyframePacer::request(std::uint64_t generation, MediaInstant now) {
  if (generation == 0 || generation < generation_) return KeyframeRequestDecision::kStale;
  if (generation > generation_) {
    last_forwarded_at_.reset();
    generation_ = generation;
    forwarded_ = 0;
    coalesced_ = 0;
    immediate_ = false;
    deferred_ = false;
    requests_ = 1;
  } else {
    requests_ = saturating_add(requests_, 1);
    if (last_forwarded_at_ && elapsed_since(*last_forwarded_at_, now) < kKeyframeRequestSpacing) {
      const bool was_deferred = deferred_;
      deferred_ = true;
      coalesced_ = saturating_add(coalesced_, 1);
      return was_deferred ? KeyframeRequestDecision::kAlreadyPending : KeyframeRequestDecision::kDeferred;
    }
  }
  if (immediate_) {
    coalesced_ = saturating_add(coalesced_, 1);
    return KeyframeRequestDecision::kAlreadyPending;
  }
  immediate_ = true;
  deferred_ = false;
  return KeyframeRequestDecision::kNow;
}

bool NetworkKeyframePacer::take_ready(std::uint64_t generation, MediaInstant now) {
  if (generation == 0 || generation != generation_) return false;
  if (immediate_) {
    immediate_ = false;
  } else {
    if (!deferred_) return false;
    if (last_forwarded_at_ && elapsed_since(*last_forwarded_at_, now) < kKeyframeRequestSpacing) return false;
    deferred_ = false;
  }
  last_forwarded_at_ = now;
  forwarded_ = saturating_add(forwarded_, 1);
  return true;
}

void NetworkKeyframePacer::reset_for_offer(std::uint64_t generation) {
  if (generation <= generation_) return;
  last_forwarded_at_.reset();
  generation_ = generation;
  requests_ = 0;
  forwarded_ = 0;
  coalesced_ = 0;
  immediate_ = false;
  deferred_ = false;
}

NetworkKeyframePacerCounts NetworkKeyframePacer::counts_for(std::uint64_t generation) const {
  if (generation == 0 || generation != generation_) return {};
  return NetworkKeyframePacerCounts{requests_, forwarded_, coalesced_, immediate_ || deferred_};
}

}  // namespace ostrel::service
