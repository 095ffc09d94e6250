// FrameRelay's side of adaptive H.264 rate control: the ceiling from
// network feedback, the encoder budget, the spatial scale and the pass of the
// capture loop that applies the setter to the encoder.
#include <cmath>
#include <limits>

#include "base/agent_logging.hpp"
#include "frame_relay/frame_relay.hpp"

namespace ostrel::service {
bool readback_drifted(std::optional<std::uint32_t> applied, std::uint32_t setter) {
  return applied && (*applied < setter || std::uint64_t{*applied} >= std::uint64_t{setter} + kBitrateReadbackSlack);
}

namespace {


std::string signed_or_missing(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("-1"); }

}  // namespace

std::uint32_t FrameRelay::effective_h264_bitrate_with_feedback(const StreamProfile& profile,
                                                               const std::optional<NetworkFeedback>& feedback) {
  std::lock_guard lock(adaptive_mu_);
  if (!profile.adaptive_bitrate) {
    adaptive_h264_.reset();
    return profile.target_bitrate_bps;
  }
  const auto at = now();
  std::optional<TransportFeedbackContext> context = transport_->transport_feedback_context();
  if (context && !context->is_fresh_for(context->peer_generation, at)) context.reset();
  const std::uint64_t generation = context   ? context->peer_generation
                                   : feedback ? feedback->peer_generation
                                   : adaptive_h264_ ? adaptive_h264_->peer_generation()
                                                    : 0;
  const std::uint64_t bytes = h264_output_bytes_.load();
  if (!adaptive_h264_ || adaptive_h264_->target_bps() != std::max(profile.target_bitrate_bps, kMinBitrate) ||
      adaptive_h264_->peer_generation() != generation) {
    adaptive_h264_ = H264AdaptiveState::new_with_output_bytes(profile.target_bitrate_bps, generation, at, bytes);
  }
  H264AdaptiveState& state = *adaptive_h264_;
  const bool own_sample = feedback && feedback->peer_generation == state.peer_generation();
  if (own_sample) state.observe(*feedback, at);
  state.observe_feedback_silence(context, bytes, at);
  const bool recovery = own_sample && elapsed_since(feedback->observed_at, at) <= kSampleFreshFor &&
                        !feedback->appsrc_backpressure && feedback->loss_fraction &&
                        *feedback->loss_fraction <= 0.02f;
  state.update_spatial_scale(profile, at, recovery);
  return state.current_bps();
}

H264EncoderBudget FrameRelay::h264_encoder_budget(const StreamProfile& profile, std::uint32_t ceiling_bps) {
  const std::uint32_t effective_fps = effective_h264_fps(profile.max_fps, ceiling_bps, profile.target_bitrate_bps);
  const std::uint32_t nominal = h264_nominal_encoder_bitrate(ceiling_bps, profile.max_fps, profile.target_bitrate_bps,
                                                             effective_fps, profile.adaptive_bitrate);
  const H264EncoderBudget plain{ceiling_bps, nominal, nominal, 1000, 0};
  if (!profile.adaptive_bitrate) return plain;
  std::optional<EncoderSize> encoder_size;
  {
    std::lock_guard lock(slot_mu_);
    if (h264_encoder_slot_) encoder_size = EncoderSize{h264_encoder_slot_->width, h264_encoder_slot_->height};
  }
  const auto at = now();
  const std::uint64_t bytes = h264_output_bytes_.load();
  std::lock_guard lock(adaptive_mu_);
  if (!adaptive_h264_ || adaptive_h264_->target_bps() != profile.target_bitrate_bps ||
      adaptive_h264_->current_bps() != ceiling_bps) {
    return plain;
  }
  H264OutputBudgetGuard& guard = adaptive_h264_->output_guard();
  guard.observe(profile, effective_fps, adaptive_h264_->spatial_scale_permille(), encoder_size, at, bytes,
                ceiling_bps, nominal);
  return H264EncoderBudget{ceiling_bps, nominal, guard.setter_bps(ceiling_bps, nominal), guard.permille(),
                           guard.cuts()};
}

std::uint32_t FrameRelay::h264_spatial_scale_permille(const StreamProfile& profile) const {
  if (!profile.adaptive_bitrate) return 1000;
  std::lock_guard lock(adaptive_mu_);
  if (!adaptive_h264_ || adaptive_h264_->target_bps() != profile.target_bitrate_bps) return 1000;
  const std::optional<StreamProfile>& spatial = adaptive_h264_->spatial_profile();
  if (!spatial || spatial->max_width != profile.max_width || spatial->max_height != profile.max_height ||
      spatial->max_fps != profile.max_fps || !spatial->adaptive_bitrate || spatial->codec != StreamCodec::kH264 ||
      spatial->target_bitrate_bps != profile.target_bitrate_bps) {
    return 1000;
  }
  return adaptive_h264_->spatial_scale_permille();
}

Status<FrameError> FrameRelay::service_network_control() {
  std::lock_guard publish(publish_mu_);
  const StreamProfile profile = current_profile();
  if (!transport_->screen_media_ready() || !profile.adaptive_bitrate) {
    std::lock_guard lock(adaptive_mu_);
    adaptive_h264_.reset();
    return {};
  }
  const std::optional<NetworkFeedback> feedback = transport_->network_feedback();
  const std::uint32_t ceiling = effective_h264_bitrate_with_feedback(profile, feedback);
  const H264EncoderBudget budget = h264_encoder_budget(profile, ceiling);
  const std::uint32_t setter = budget.setter_bps;
  {
    std::lock_guard lock(slot_mu_);
    if (h264_encoder_slot_) {
      H264Encoder& encoder = h264_encoder_slot_->encoder;
      if (h264_encoder_slot_->bitrate_bps != setter || readback_drifted(encoder.applied_bitrate_bps(), setter)) {
        auto updated = encoder.update_bitrate(setter);
        if (encoder.hardware_fallback_used()) {
          hardware_quarantined_ = true;
          keyframe_wanted_ = true;
        }
        if (!updated) return fail(FrameError::jpeg_encoding(updated.error()));
      }
      const auto applied = encoder.applied_bitrate_bps();
      if (readback_drifted(applied, setter)) {
        return fail(FrameError::jpeg_encoding("H.264 encoder bitrate readback mismatch: requested " +
                                              std::to_string(setter) + " bps, accepted " + std::to_string(*applied) +
                                              " bps"));
      }
      h264_encoder_slot_->bitrate_bps = setter;
    }
  }
  if (media_diagnostics_requested()) log_abr_line(profile, feedback, budget);
  return {};
}

void FrameRelay::log_abr_line(const StreamProfile& profile, const std::optional<NetworkFeedback>& feedback,
                              const H264EncoderBudget& budget) {
  std::optional<std::int64_t> setter;
  std::optional<std::int64_t> readback;
  std::string backend = "none";
  {
    std::lock_guard lock(slot_mu_);
    if (h264_encoder_slot_) {
      setter = h264_encoder_slot_->bitrate_bps;
      if (auto applied = h264_encoder_slot_->encoder.applied_bitrate_bps()) readback = *applied;
      backend = h264_encoder_slot_->encoder.cpu_active() ? "cpu" : "hardware";
    }
  }
  H264Diagnostics counters;
  {
    std::lock_guard lock(diagnostics_mu_);
    counters.encoded_aus = h264_diagnostics_.encoded_aus;
    counters.encoded_bytes = h264_diagnostics_.encoded_bytes;
    counters.idrs = h264_diagnostics_.idrs;
  }
  const NetworkKeyframePacerCounts pli = transport_->network_pli_counts();
  const auto at = now();
  std::string line;
  {
    std::lock_guard lock(adaptive_mu_);
    if (!adaptive_h264_) return;
    H264AdaptiveState& state = *adaptive_h264_;
    if (state.diagnostic_logged_at() && at - *state.diagnostic_logged_at() < kAbrLineEvery) return;
    state.set_diagnostic_logged_at(at);
    std::optional<std::int64_t> age_ms;
    std::optional<std::int64_t> loss_ppm;
    std::optional<std::int64_t> rtt_ms;
    std::optional<std::int64_t> backpressured;
    if (feedback) {
      age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_since(feedback->observed_at, at)).count();
      if (feedback->loss_fraction) {
        loss_ppm = static_cast<std::int64_t>(std::llround(static_cast<double>(*feedback->loss_fraction) * 1'000'000.0));
      }
      if (feedback->round_trip_ms) rtt_ms = *feedback->round_trip_ms;
      backpressured = feedback->appsrc_backpressure ? 1 : 0;
    }
    const std::uint32_t effective_fps =
        effective_h264_fps(profile.max_fps, state.current_bps(), profile.target_bitrate_bps);
    // The first two keys name the values the other way round; readers of
    // this line rely on that order.
    line = "H264_ABR ceiling_bps=" + std::to_string(profile.target_bitrate_bps) +
           " target_bps=" + std::to_string(state.current_bps()) + " setter_bps=" + signed_or_missing(setter) +
           " readback_bps=" + signed_or_missing(readback) + " backend=" + backend +
           " feedback_sample_id=" + std::to_string(feedback ? feedback->sample_id : 0) +
           " peer_generation=" + std::to_string(feedback ? feedback->peer_generation : 0) +
           " feedback_age_ms=" + signed_or_missing(age_ms) + " loss_ppm=" + signed_or_missing(loss_ppm) +
           " rtt_ms=" + signed_or_missing(rtt_ms) + " backpressured=" + signed_or_missing(backpressured) +
           " encoded_aus=" + std::to_string(counters.encoded_aus) +
           " encoded_bytes=" + std::to_string(counters.encoded_bytes) + " idrs=" + std::to_string(counters.idrs) +
           " feedback_silence_ms=" + signed_or_missing(state.feedback_silence_ms()) +
           " feedback_silence_cuts=" + std::to_string(state.silence_cut_total()) +
           " network_pli_requests=" + std::to_string(pli.requests) +
           " network_pli_forwarded=" + std::to_string(pli.forwarded) +
           " network_pli_coalesced=" + std::to_string(pli.coalesced) +
           " network_pli_pending=" + (pli.pending ? "true" : "false") + " effective_fps=" +
           std::to_string(effective_fps) + " spatial_scale_permille=" + std::to_string(state.spatial_scale_permille()) +
           " nominal_encoder_bps=" + std::to_string(budget.nominal_bps) +
           " output_guard_permille=" + std::to_string(budget.guard_permille) +
           " output_guard_cuts=" + std::to_string(budget.guard_cuts);
  }
  core::log_agent_event(line);
}

}  // namespace ostrel::service
