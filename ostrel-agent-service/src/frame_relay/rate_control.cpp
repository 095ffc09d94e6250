#include "frame_relay/rate_control.hpp"

#include <algorithm>
#include <limits>

#include "base/saturating.hpp"

namespace ostrel::service {

using core::saturating_add;
using core::saturating_mul;

ProfileKey ProfileKey::of(const StreamProfile& p) {
  return ProfileKey{p.max_width, p.max_height, p.max_fps, p.target_bitrate_bps, p.codec, p.adaptive_bitrate};
}

void H264OutputBudgetGuard::start_window(MediaInstant now, std::uint64_t total_bytes, std::uint32_t fps) {
  window_bytes_ = 0;
  window_budget_ = 0;
  window_start_ = now;
  last_observed_at_ = now;
  last_total_bytes_ = total_bytes;
  last_fps_ = fps;
}

void H264OutputBudgetGuard::observe(const StreamProfile& profile, std::uint32_t effective_fps,
                                    std::uint32_t scale_permille, std::optional<EncoderSize> encoder_size,
                                    MediaInstant now, std::uint64_t total_bytes, std::uint32_t ceiling_bps,
                                    std::uint32_t nominal_bps) {
  const ProfileKey key = ProfileKey::of(profile);
  if (profile_key_ != key) {
    start_window(now, total_bytes, effective_fps);
    cuts_ = 0;
    permille_ = 1000;
  } else if (total_bytes < last_total_bytes_ || now < last_observed_at_ || effective_fps != last_fps_ ||
             scale_permille != scale_permille_ || encoder_size != encoder_size_) {
    start_window(now, total_bytes, effective_fps);
  } else {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_observed_at_).count();
    window_budget_ = saturating_add(
        window_budget_, saturating_mul(static_cast<BitTotal>(elapsed), BitTotal{last_ceiling_bps_}));
    window_bytes_ = saturating_add(window_bytes_, BitTotal{total_bytes - last_total_bytes_});
    last_observed_at_ = now;
    last_total_bytes_ = total_bytes;
    last_ceiling_bps_ = ceiling_bps;
    if (now - window_start_ < kBudgetWindow) return;
    const bool over = window_budget_ != 0 && ceiling_bps < nominal_bps &&
                      saturating_mul(window_bytes_, BitTotal{32'000'000'000ull}) >
                          saturating_mul(window_budget_, BitTotal{5});
    if (over) {
      over_budget_streak_ = saturating_add(over_budget_streak_, 1);
      const std::uint32_t setter = setter_bps(ceiling_bps, nominal_bps);
      if (over_budget_streak_ >= 2 && setter > ceiling_bps) {
        const std::uint32_t lowered = std::max<std::uint32_t>(permille_ * 750 / 1000, 1);
        if (std::uint64_t{nominal_bps} * lowered / 1000 < setter) {
          permille_ = lowered;
          cuts_ = saturating_add(cuts_, 1);
        }
      }
    } else {
      over_budget_streak_ = 0;
    }
    window_bytes_ = 0;
    window_budget_ = 0;
    window_start_ = now;
    return;
  }
  last_ceiling_bps_ = ceiling_bps;
  profile_key_ = key;
  encoder_size_ = encoder_size;
  scale_permille_ = scale_permille;
  over_budget_streak_ = 0;
}

std::uint32_t H264OutputBudgetGuard::setter_bps(std::uint32_t ceiling_bps, std::uint32_t nominal_bps) const {
  const std::uint64_t scaled =
      std::min<std::uint64_t>(std::uint64_t{nominal_bps} * permille_ / 1000, std::numeric_limits<std::uint32_t>::max());
  const auto v = static_cast<std::uint32_t>(scaled);
  return std::max(ceiling_bps, std::min(v, nominal_bps));
}

H264AdaptiveState H264AdaptiveState::new_with_output_bytes(std::uint32_t target_bps, std::uint64_t peer_generation,
                                                           MediaInstant now, std::uint64_t output_bytes) {
  H264AdaptiveState s;
  s.target_bps_ = std::max(target_bps, kMinBitrate);
  s.current_bps_ = s.target_bps_;
  s.peer_generation_ = peer_generation;
  s.last_change_at_ = now;
  s.max_output_bytes_ = output_bytes;
  return s;
}

void H264AdaptiveState::set_ceiling(std::uint64_t ceiling, MediaInstant now) {
  const auto clamped = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ceiling, kMinBitrate, target_bps_));
  if (clamped == current_bps_) return;
  current_bps_ = clamped;
  last_change_at_ = now;
}

void H264AdaptiveState::cut_check(const NetworkFeedback& f, MediaInstant now, bool loss_heavy) {
  if (!(f.sample_id > last_cut_sample_id_ || f.appsrc_backpressure)) return;
  if (elapsed_since(last_change_at_, now) < kFeedbackCutSpacing) return;
  last_cut_sample_id_ = f.sample_id;
  const std::uint64_t cut = f.appsrc_backpressure || loss_heavy ? std::uint64_t{current_bps_} / 2
                                                                : std::uint64_t{current_bps_} * 4 / 5;
  set_ceiling(cut, now);
}

void H264AdaptiveState::ramp_check(MediaInstant now, bool inflated) {
  if (inflated || good_streak_ < 3) return;
  if (congested_at_ && elapsed_since(*congested_at_, now) < kRampCalmFor) return;
  if (elapsed_since(last_change_at_, now) < kRampSpacing) return;
  const std::uint64_t step = std::max<std::uint64_t>(current_bps_ / 2, kMinBitrate);
  set_ceiling(std::min<std::uint64_t>(std::uint64_t{current_bps_} + step, target_bps_), now);
}

void H264AdaptiveState::observe(const NetworkFeedback& f, MediaInstant now) {
  const auto age = elapsed_since(f.observed_at, now);
  const bool fresh = age <= kSampleFreshFor;
  if (!fresh) good_streak_ = 0;
  if (age > kNetworkFeedbackFreshFor) return;

  const bool clean = f.loss_fraction && *f.loss_fraction <= 0.02f;
  const bool calm = clean && !f.appsrc_backpressure;
  const bool loss_congested = f.loss_fraction && *f.loss_fraction >= 0.08f;
  const bool loss_heavy = f.loss_fraction && *f.loss_fraction >= 0.2f;

  const bool is_new = f.sample_id > last_sample_id_;
  if (is_new) {
    last_sample_id_ = f.sample_id;
    if (calm && f.round_trip_ms) {
      rtt_baseline_ms_ = rtt_baseline_ms_ ? std::min(*rtt_baseline_ms_, *f.round_trip_ms) : *f.round_trip_ms;
    }
  } else if (f.sample_id < last_sample_id_) {
    good_streak_ = 0;
    return;
  }

  bool inflated = false;
  if (f.round_trip_ms && rtt_baseline_ms_) {
    const std::uint64_t rtt = *f.round_trip_ms;
    const std::uint64_t base = *rtt_baseline_ms_;
    inflated = rtt >= base + 100 && rtt * 10 >= base * 18;
  }
  const bool bad = f.appsrc_backpressure || !calm || inflated || !fresh;
  if (bad) good_streak_ = 0;

  if (is_new) {
    rtt_streak_ = inflated ? saturating_add(rtt_streak_, 1) : 0;
    const bool congested = rtt_streak_ >= 2 || f.appsrc_backpressure || loss_congested;
    if (congested) {
      congested_at_ = now;
      cut_check(f, now, loss_heavy);
      return;
    }
    if (fresh && calm && !inflated) good_streak_ = saturating_add(good_streak_, 1);
    if (fresh && clean) ramp_check(now, inflated);
    return;
  }
  if (f.appsrc_backpressure) {
    congested_at_ = now;
    cut_check(f, now, loss_heavy);
  } else if (loss_congested || rtt_streak_ > 1) {
    cut_check(f, now, loss_heavy);
  }
}

void H264AdaptiveState::observe_feedback_silence(const std::optional<TransportFeedbackContext>& context,
                                                 std::uint64_t output_bytes, MediaInstant now) {
  feedback_silence_ms_.reset();
  if (!context || context->peer_generation == 0 || context->peer_generation != peer_generation_ ||
      elapsed_since(context->observed_at, now) > kTransportFeedbackFreshFor || !context->last_receiver_report_at) {
    return;
  }
  const MediaInstant last_feedback = *context->last_receiver_report_at;
  if (feedback_seen_at_ != last_feedback) {
    feedback_seen_at_ = last_feedback;
    silence_active_ = false;
    silence_cuts_ = 0;
  }
  if (output_bytes > max_output_bytes_) {
    max_output_bytes_ = output_bytes;
    output_grew_at_ = now;
  }
  const auto silence = elapsed_since(last_feedback, now);
  feedback_silence_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(silence).count();
  if (silence < kSilenceBeforeCut || !output_grew_at_ || elapsed_since(*output_grew_at_, now) > kOutputGrowthRecentFor) {
    return;
  }
  if (!silence_active_) {
    silence_cuts_ = 0;
    good_streak_ = 0;
    silence_active_ = true;
  }
  congested_at_ = now;
  if (elapsed_since(last_change_at_, now) < kSilenceCutSpacing) return;
  const std::uint64_t cut =
      silence_cuts_ == 0 ? std::uint64_t{current_bps_} / 2 : std::uint64_t{current_bps_} * 4 / 5;
  const auto ceiling = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cut, kMinBitrate, target_bps_));
  if (ceiling >= current_bps_) return;
  current_bps_ = ceiling;
  last_change_at_ = now;
  congested_at_ = now;
  silence_cuts_ = saturating_add(silence_cuts_, 1);
  silence_cut_total_ = saturating_add(silence_cut_total_, 1);
}

void H264AdaptiveState::update_spatial_scale(const StreamProfile& profile, MediaInstant now, bool recovery_allowed) {
  if (!spatial_profile_ || ProfileKey::of(*spatial_profile_) != ProfileKey::of(profile)) {
    spatial_profile_ = profile;
    spatial_scale_permille_ = 1000;
    recovery_since_.reset();
  }
  const std::uint64_t fps = std::max<std::uint32_t>(profile.max_fps, 1);
  const std::uint64_t cap = std::max<std::uint32_t>(profile.target_bitrate_bps, kMinBitrate);
  const std::uint64_t b = std::clamp<std::uint64_t>(current_bps_, kMinBitrate, cap);
  std::uint64_t e = (b * fps + cap / 2) / cap;
  if (e < std::min<std::uint64_t>(fps, 2)) e = 2;
  e = std::max<std::uint64_t>(std::min(e, fps), 1);
  const std::uint64_t r = std::min<std::uint64_t>((b * fps * 1000) / (cap * e), std::numeric_limits<std::uint32_t>::max());
  if (r <= 400) {
    spatial_scale_permille_ = 500;
    recovery_since_.reset();
    return;
  }
  if (r >= 700 && spatial_scale_permille_ < 1000 && recovery_allowed) {
    if (!recovery_since_) recovery_since_ = now;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(*recovery_since_, now)) >=
        kSpatialRecoveryAfter) {
      spatial_scale_permille_ = 1000;
      recovery_since_.reset();
    }
    return;
  }
  recovery_since_.reset();
}

}  // namespace ostrel::service
