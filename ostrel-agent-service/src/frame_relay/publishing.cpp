// FrameRelay's per-frame publishing: one CPU or GPU frame becomes one H.264
// access unit handed to the frame transport, and the cached frame can be
// re-sent as an IDR.
#include <algorithm>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "capture/frame_diagnostics.hpp"
#include "frame_relay/frame_relay.hpp"
#include "frame_relay/gpu_video.hpp"

namespace ostrel::service {
namespace {

using frame_diagnostics::Stage;
using SteadyClock = std::chrono::steady_clock;

void record_since(Stage stage, SteadyClock::time_point start) {
  frame_diagnostics::record(stage, std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
}

std::uint64_t next_output_sequence(std::optional<std::uint64_t> held, std::uint64_t frame_sequence) {
  if (!held) return frame_sequence;
  return std::max(frame_sequence, core::saturating_add(*held, 1));
}

std::string readback_mismatch(std::uint32_t setter, std::uint32_t applied) {
  return "H.264 encoder bitrate readback mismatch: requested " + std::to_string(setter) + " bps, accepted " +
         std::to_string(applied) + " bps";
}

}  // namespace

Result<H264Encoder, std::string> FrameRelay::new_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t fps, std::uint32_t bitrate_bps) {
  auto preference = encoder_preference_from_environment();
  if (!preference) return fail(std::move(preference).error());
  if (!hardware_quarantined_.load()) {
    auto encoder = H264Encoder::new_with_preference(width, height, fps, bitrate_bps, *preference,
                                                    preferred_adapter_luid_, options_.encoder);
    if (!encoder) hardware_quarantined_ = true;
    return encoder;
  }
  if (*preference == EncoderPreference::kHardwareRequired) {
    return fail(std::string("required hardware encoder is quarantined after failure"));
  }
  return H264Encoder::new_cpu(width, height, fps, bitrate_bps, options_.encoder);
}

Status<std::string> FrameRelay::ensure_encoder(std::optional<EncoderSlot>& slot, std::uint32_t width,
                                               std::uint32_t height, const StreamProfile& profile,
                                               std::uint32_t setter_bps) {
  if (!slot || slot->width != width || slot->height != height || slot->fps != profile.max_fps) {
    slot.reset();
    auto encoder = new_h264_encoder(width, height, profile.max_fps, setter_bps);
    if (!encoder) return fail(std::move(encoder).error());
    slot.emplace(EncoderSlot{std::move(encoder).value(), width, height, setter_bps, profile.max_fps});
    keyframe_wanted_ = true;
    if (media_diagnostics_requested()) {
      core::log_agent_event("WebRTC H.264 encoder configured: " + std::to_string(width) + "x" +
                            std::to_string(height) + " fps=" + std::to_string(profile.max_fps) +
                            " effective_bitrate_bps=" + std::to_string(setter_bps) +
                            " adaptive=" + (profile.adaptive_bitrate ? "true" : "false"));
    }
  }
  H264Encoder& encoder = slot->encoder;
  const auto applied = encoder.applied_bitrate_bps();
  if (slot->bitrate_bps != setter_bps || !applied || readback_drifted(applied, setter_bps)) {
    if (auto s = encoder.update_bitrate(setter_bps); !s) return s;
    slot->bitrate_bps = setter_bps;
  }
  const auto after = encoder.applied_bitrate_bps();
  if (readback_drifted(after, setter_bps)) return fail(readback_mismatch(setter_bps, *after));
  return {};
}

void FrameRelay::record_h264_output(const H264Encoder& encoder, std::string_view input_label, std::size_t bytes,
                                    bool idr) {
  h264_output_bytes_.fetch_add(bytes);
  if (!media_diagnostics_requested()) return;
  auto add = [](std::uint64_t& counter, std::uint64_t n) { counter = core::saturating_add(counter, n); };
  const std::string backend = encoder.cpu_active() ? "cpu" : "hardware";
  const std::optional<std::uint64_t> luid = encoder.adapter_luid();
  std::lock_guard lock(diagnostics_mu_);
  H264Diagnostics& d = h264_diagnostics_;
  add(d.encoded_aus, 1);
  add(d.encoded_bytes, bytes);
  if (idr) add(d.idrs, 1);
  const auto at = now();
  if (d.last_evidence && d.last_evidence->backend == backend && d.last_evidence->input == input_label &&
      d.last_evidence->adapter_luid == luid && at - d.last_evidence->at < kEvidenceLineEvery) {
    return;
  }
  core::log_agent_event("H.264 encoder evidence: backend=" + backend + " input=" + std::string(input_label) +
                        " adapter_luid=" +
                        (luid ? std::to_string(static_cast<std::int64_t>(*luid)) : std::string("none")) +
                        " encoded_aus=" + std::to_string(d.encoded_aus) + " encoded_bytes=" +
                        std::to_string(d.encoded_bytes) + " idrs=" + std::to_string(d.idrs) +
                        " hardware_quarantined=" + (hardware_quarantined_.load() ? "true" : "false"));
  d.last_evidence = H264Diagnostics::Evidence{backend, std::string(input_label), luid, at};
}

H264Attempt FrameRelay::encode_h264_with_timing(const PreparedBgraFrame& prepared, const StreamProfile& profile,
                                                const H264EncoderBudget& budget, std::uint64_t output_sequence,
                                                std::pair<std::uint32_t, std::uint32_t> output_size,
                                                std::optional<CaptureTimingMark> timing) {
  std::lock_guard lock(slot_mu_);
  if (auto s = ensure_encoder(h264_encoder_slot_, prepared.width(), prepared.height(), profile, budget.setter_bps);
      !s) {
    return fail(s.error());
  }
  H264Encoder& encoder = h264_encoder_slot_->encoder;
  const bool force = keyframe_wanted_.load();
  set_cadence_anchor(encode_anchor(now()));
  const auto encode_start = SteadyClock::now();
  auto unit = encoder.encode(prepared.bgra(), force);
  if (!encoder.cpu_active()) record_since(Stage::kHardwareConvertEncodeWait, encode_start);
  if (encoder.hardware_fallback_used()) hardware_quarantined_ = true;
  if (!unit) return fail(std::move(unit).error());
  if (!unit->has_value()) return std::optional<EncodedH264Frame>();
  H264AccessUnit& au = **unit;
  if (force && !au.keyframe) return fail(std::string("encoder did not honor requested H.264 IDR resynchronization"));
  record_h264_output(encoder, "cpu-bgra", au.annex_b.size(), au.keyframe);
  const auto since_epoch = options_.wall->now().time_since_epoch();
  if (since_epoch.count() < 0) return fail(std::string("system clock is before the Unix epoch"));
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  EncodedH264Frame frame;
  frame.capture_timing = timing;
  frame.annex_b = std::move(au.annex_b);
  frame.sequence = output_sequence;
  frame.timestamp_us = static_cast<std::uint64_t>(micros);
  frame.width = output_size.first;
  frame.height = output_size.second;
  frame.keyframe = au.keyframe;
  return std::optional<EncodedH264Frame>(std::move(frame));
}

void FrameRelay::note_unit_sent(std::uint64_t sequence, std::pair<std::uint32_t, std::uint32_t> output_size) {
  output_sequence_ = sequence;
  keyframe_wanted_ = false;
  {
    std::lock_guard lock(size_mu_);
    profile_size_ = output_size;
  }
  {
    std::lock_guard lock(codec_mu_);
    uploaded_codec_ = StreamCodec::kH264;
  }
  std::lock_guard lock(last_publish_mu_);
  last_publish_ = now();
}

Status<FrameError> FrameRelay::publish_frame(const Frame& frame, bool replay, const std::string& hash) {
  const std::optional<CaptureTimingTag> tag = frame_diagnostics::take_timed_capture(frame.sequence());
  std::optional<CaptureTimingMark> timing;
  if (tag) timing = CaptureTimingMark{frame.sequence(), *tag};
  std::lock_guard output_lock(output_mu_);
  const StreamProfile profile = current_profile();
  if (!transport_->screen_media_ready() || !transport_->can_accept_frame()) return {};
  if (transport_->take_keyframe_request()) keyframe_wanted_ = true;
  const std::optional<NetworkFeedback> feedback = transport_->network_feedback();
  const std::uint32_t ceiling = effective_h264_bitrate_with_feedback(profile, feedback);
  const H264EncoderBudget budget = h264_encoder_budget(profile, ceiling);
  const std::uint32_t scale = h264_spatial_scale_permille(profile);
  if (replay) keyframe_wanted_ = true;
  if (next_frame_delay() != std::chrono::nanoseconds::zero()) return {};

  const auto output_size = h264_output_dimensions(frame.width(), frame.height(), profile.max_width,
                                                  profile.max_height, static_cast<std::uint16_t>(scale));
  bool unchanged = true;
  {
    std::lock_guard lock(hash_mu_);
    unchanged = frame_hash_ == hash;
  }
  if (unchanged) {
    std::lock_guard lock(size_mu_);
    unchanged = profile_size_ == output_size;
  }
  if (unchanged) {
    std::lock_guard lock(codec_mu_);
    unchanged = uploaded_codec_ == StreamCodec::kH264;
  }
  if (unchanged) {
    std::lock_guard lock(slot_mu_);
    unchanged = h264_encoder_slot_ && h264_encoder_slot_->width == output_size.first &&
                h264_encoder_slot_->height == output_size.second && h264_encoder_slot_->bitrate_bps == budget.setter_bps &&
                h264_encoder_slot_->fps == profile.max_fps;
  }
  if (unchanged && !replay && !keyframe_wanted_.load() && !unchanged_repeat_due()) {
    output_sequence_ = output_sequence_ ? std::max(frame.sequence(), *output_sequence_) : frame.sequence();
    return {};
  }

  const std::uint64_t sequence = next_output_sequence(output_sequence_, frame.sequence());
  const auto start = SteadyClock::now();
  auto prepared = prepare_bgra_frame_with_spatial_scale(frame, profile, scale);
  if (!prepared) return fail(std::move(prepared).error());
  record_since(Stage::kH264Prepare, start);

  H264Attempt attempt = encode_h264_with_timing(*prepared, profile, budget, sequence, output_size, timing);
  auto choice = choose_frame_encoding(frame, sequence, profile, std::move(attempt));
  if (!choice) return fail(std::move(choice).error());
  if (choice->fallback_reason) {
    keyframe_wanted_ = true;
    {
      std::lock_guard lock(slot_mu_);
      h264_encoder_slot_.reset();
    }
    return fail(FrameError::jpeg_encoding(*choice->fallback_reason));
  }
  record_since(Stage::kTransformJpeg, start);
  if (choice->nothing_to_send) return {};

  const auto send_start = SteadyClock::now();
  auto sent = transport_->post_h264_frame_owned(h264_url_, std::move(*choice->h264_frame));
  record_since(transport_->h264_uses_webrtc() ? Stage::kWebrtcQueue : Stage::kHttpsUpload, send_start);
  if (!sent) {
    keyframe_wanted_ = true;
    return fail(FrameError::http_transport(sent.error()));
  }
  {
    std::lock_guard lock(hash_mu_);
    frame_hash_ = hash;
  }
  note_unit_sent(sequence, output_size);
  return {};
}

Status<FrameError> FrameRelay::publish_shared(const SharedFrame& frame) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(gpu_cache_mu_);
    gpu_cache_.reset();
  }
  std::lock_guard input(input_mu_);
  if (input_sequence_ && *input_sequence_ >= frame->sequence()) {
    return fail(FrameError::sequence_not_increasing(frame->sequence(), *input_sequence_));
  }
  {
    std::lock_guard lock(frame_cache_mu_);
    frame_cache_.emplace(frame);
  }
  auto published = publish_frame(*frame, false, frame->sha256());
  if (published) input_sequence_ = frame->sequence();
  return published;
}

Status<FrameError> FrameRelay::publish_gpu(std::shared_ptr<const ImportedGpuSurface> surface, std::uint64_t sequence,
                                           std::uint64_t capture_timestamp_us) {
  std::lock_guard publish(publish_mu_);
  std::lock_guard input(input_mu_);
  if (input_sequence_ && *input_sequence_ >= sequence) {
    return fail(FrameError::sequence_not_increasing(sequence, *input_sequence_));
  }
  {
    std::lock_guard lock(frame_cache_mu_);
    frame_cache_.reset();
  }
  GpuCacheEntry entry{std::move(surface), sequence, capture_timestamp_us};
  {
    std::lock_guard lock(gpu_cache_mu_);
    gpu_cache_ = entry;
  }
  auto published = publish_gpu_frame(entry, false);
  if (published) input_sequence_ = sequence;
  return published;
}

Status<FrameError> FrameRelay::publish_gpu_frame(const GpuCacheEntry& entry, bool replay) {
  if (!transport_->screen_media_ready() || !transport_->can_accept_frame()) return {};
  if (!wants_gpu_frames()) return fail(FrameError::jpeg_encoding("GPU source requires active hardware H.264"));
  if (next_frame_delay() != std::chrono::nanoseconds::zero()) return {};
  const StreamProfile profile = current_profile();
  const std::optional<NetworkFeedback> feedback = transport_->network_feedback();
  const std::uint32_t ceiling = effective_h264_bitrate_with_feedback(profile, feedback);
  const H264EncoderBudget budget = h264_encoder_budget(profile, ceiling);
  const std::uint32_t scale = h264_spatial_scale_permille(profile);
  const ImportedGpuSurface& surface = *entry.surface;
  const auto output_size = h264_output_dimensions(surface.width(), surface.height(), profile.max_width,
                                                  profile.max_height, static_cast<std::uint16_t>(scale));
  const std::uint64_t surface_luid = luid_u64(surface.adapter_luid());
  if (!preferred_adapter_luid_ || *preferred_adapter_luid_ != surface_luid) {
    gpu_transfer_disabled_ = true;
    return fail(FrameError::jpeg_encoding("capture/encoder adapter LUID mismatch; CPU transfer required"));
  }
  const auto prepare_start = SteadyClock::now();
  auto prepared = gpu_video::prepare_surface(surface.device(), surface.texture(), surface.width(), surface.height(),
                                             SourceToken(entry.surface));
  if (!prepared) {
    gpu_transfer_disabled_ = true;
    return fail(FrameError::jpeg_encoding(std::move(prepared).error()));
  }
  record_since(Stage::kGpuPrepareSubmission, prepare_start);

  std::lock_guard slot_lock(slot_mu_);
  if (auto s = ensure_encoder(h264_encoder_slot_, output_size.first, output_size.second, profile, budget.setter_bps);
      !s) {
    return fail(FrameError::jpeg_encoding(s.error()));
  }
  H264Encoder& encoder = h264_encoder_slot_->encoder;
  const bool asked = transport_->take_keyframe_request();
  const bool force = replay || asked || keyframe_wanted_.load();
  const std::uint64_t pts = core::saturating_mul(entry.capture_timestamp_us, 1000);
  D3d11EncodeInput input{std::move(prepared->buffer), std::move(prepared->context), pts, surface_luid,
                         surface.width(),          surface.height(),              output_size.first,
                         output_size.second};
  set_cadence_anchor(encode_anchor(now()));
  const auto encode_start = SteadyClock::now();
  auto unit = encoder.encode_d3d11(std::move(input), force);
  record_since(Stage::kHardwareConvertEncodeWait, encode_start);
  if (!unit) {
    hardware_quarantined_ = true;
    keyframe_wanted_ = true;
    return fail(FrameError::jpeg_encoding(std::move(unit).error()));
  }
  if (encoder.hardware_fallback_used()) {
    hardware_quarantined_ = true;
    keyframe_wanted_ = true;
  }
  if (!unit->has_value()) return {};
  H264AccessUnit& au = **unit;
  if (force && !au.keyframe) {
    hardware_quarantined_ = true;
    keyframe_wanted_ = true;
    return fail(FrameError::jpeg_encoding("hardware encoder did not honor IDR"));
  }
  record_h264_output(encoder, "d3d11", au.annex_b.size(), au.keyframe);

  std::lock_guard output_lock(output_mu_);
  const std::uint64_t sequence = next_output_sequence(output_sequence_, entry.sequence);
  EncodedH264Frame frame;
  if (auto tag = frame_diagnostics::take_timed_capture(entry.sequence)) {
    frame.capture_timing = CaptureTimingMark{entry.sequence, *tag};
  }
  frame.annex_b = std::move(au.annex_b);
  frame.sequence = sequence;
  frame.timestamp_us = entry.capture_timestamp_us;
  frame.width = output_size.first;
  frame.height = output_size.second;
  frame.keyframe = au.keyframe;
  auto sent = transport_->post_h264_frame_owned(h264_url_, std::move(frame));
  if (!sent) {
    keyframe_wanted_ = true;
    return fail(FrameError::http_transport(sent.error()));
  }
  note_unit_sent(sequence, output_size);
  return {};
}

bool FrameRelay::unchanged_repeat_due() const {
  {
    std::lock_guard lock(last_publish_mu_);
    if (!last_publish_ || now() - *last_publish_ < kUnchangedRepeatAfter) return false;
  }
  return encoder_acceleration() == "cpu";
}

Status<FrameError> FrameRelay::send_cached(bool keyframe) {
  std::lock_guard publish(publish_mu_);
  if (keyframe) keyframe_wanted_ = true;
  auto ready = [this] {
    return next_frame_delay() == std::chrono::nanoseconds::zero() && transport_->screen_media_ready() &&
           transport_->can_accept_frame();
  };
  {
    std::lock_guard lock(gpu_cache_mu_);
    if (gpu_cache_) {
      // Only a keyframe replays a texture (a repeat is the CPU encoder's).
      if (!keyframe || !ready()) return {};
      return publish_gpu_frame(*gpu_cache_, true);
    }
  }
  std::optional<SharedFrame> cached;
  {
    std::lock_guard lock(frame_cache_mu_);
    cached = frame_cache_;
  }
  if (!cached || !ready()) return {};
  return publish_frame(**cached, keyframe, (*cached)->sha256());
}

Status<FrameError> FrameRelay::replay_cached() { return send_cached(true); }

Status<FrameError> FrameRelay::service_media_feedback() {
  if (transport_->take_keyframe_request()) keyframe_wanted_ = true;
  if (!transport_->screen_media_ready() || !transport_->can_accept_frame() ||
      next_frame_delay() != std::chrono::nanoseconds::zero()) {
    return {};
  }
  if (keyframe_wanted_.load()) return replay_cached();
  if (unchanged_repeat_due()) return send_cached(false);
  return {};
}

}  // namespace ostrel::service
