// The state behind adaptive H.264 bitrates: H264AdaptiveState lowers and
// raises a bitrate ceiling from the viewer's network feedback, cuts it while
// transport feedback stays silent and halves the picture when bits per frame
// get too few; its H264OutputBudgetGuard watches the encoder's real output
// and lowers the setter when it keeps overshooting the ceiling.
//
// Plain values: every change comes from a call with the instant it happens
// at, so tests drive them with injected instants. The frame relay keeps one
// state behind its adaptive lock and calls it from its publishing thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "frame_relay/media_feedback.hpp"
#include "frame_relay/stream_profile.hpp"

namespace ostrel::service {

__extension__ typedef unsigned __int128 BitTotal;

inline constexpr std::uint32_t kMinBitrate = 32'000;
inline constexpr std::chrono::milliseconds kFeedbackCutSpacing{750};
inline constexpr std::chrono::seconds kRampSpacing{1};
inline constexpr std::chrono::seconds kRampCalmFor{5};
inline constexpr std::chrono::milliseconds kSampleFreshFor{2500};
inline constexpr std::chrono::seconds kSilenceBeforeCut{11};
inline constexpr std::chrono::seconds kSilenceCutSpacing{2};
inline constexpr std::chrono::milliseconds kOutputGrowthRecentFor{2500};
inline constexpr std::chrono::seconds kSpatialRecoveryAfter{5};
inline constexpr std::chrono::seconds kBudgetWindow{5};

// The profile fields a state or guard is keyed by.
struct ProfileKey {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t target_bitrate_bps = 0;
  StreamCodec codec = StreamCodec::kJpeg;
  bool adaptive_bitrate = false;

  static ProfileKey of(const StreamProfile& p);
  friend bool operator==(const ProfileKey&, const ProfileKey&) = default;
};

using EncoderSize = std::pair<std::uint32_t, std::uint32_t>;

class H264OutputBudgetGuard {
 public:
  void observe(const StreamProfile& profile, std::uint32_t effective_fps, std::uint32_t scale_permille,
               std::optional<EncoderSize> encoder_size, MediaInstant now, std::uint64_t total_bytes,
               std::uint32_t ceiling_bps, std::uint32_t nominal_bps);
  // nominal x permille / 1000, within ceiling .. nominal.
  std::uint32_t setter_bps(std::uint32_t ceiling_bps, std::uint32_t nominal_bps) const;

  std::uint32_t permille() const { return permille_; }
  std::uint64_t cuts() const { return cuts_; }
  std::uint8_t over_budget_streak() const { return over_budget_streak_; }
  BitTotal window_bytes() const { return window_bytes_; }
  BitTotal window_budget() const { return window_budget_; }

 private:
  void start_window(MediaInstant now, std::uint64_t total_bytes, std::uint32_t fps);

  MediaInstant window_start_{};
  MediaInstant last_observed_at_{};
  BitTotal window_bytes_ = 0;
  BitTotal window_budget_ = 0;
  std::uint64_t last_total_bytes_ = 0;
  std::uint32_t last_fps_ = 0;
  std::uint32_t last_ceiling_bps_ = 0;
  std::uint32_t permille_ = 1000;
  std::uint64_t cuts_ = 0;
  std::uint8_t over_budget_streak_ = 0;
  std::optional<ProfileKey> profile_key_;
  std::optional<EncoderSize> encoder_size_;
  std::uint32_t scale_permille_ = 1000;
};

class H264AdaptiveState {
 public:
  static H264AdaptiveState new_with_output_bytes(std::uint32_t target_bps, std::uint64_t peer_generation,
                                                 MediaInstant now, std::uint64_t output_bytes);

  void observe(const NetworkFeedback& sample, MediaInstant now);
  void observe_feedback_silence(const std::optional<TransportFeedbackContext>& context, std::uint64_t output_bytes,
                                MediaInstant now);
  void update_spatial_scale(const StreamProfile& profile, MediaInstant now, bool recovery_allowed);

  std::uint32_t target_bps() const { return target_bps_; }
  std::uint32_t current_bps() const { return current_bps_; }
  std::uint64_t peer_generation() const { return peer_generation_; }
  MediaInstant last_change_at() const { return last_change_at_; }
  std::optional<MediaInstant> congested_at() const { return congested_at_; }
  std::uint64_t last_sample_id() const { return last_sample_id_; }
  std::optional<std::uint32_t> rtt_baseline_ms() const { return rtt_baseline_ms_; }
  std::uint8_t rtt_streak() const { return rtt_streak_; }
  std::uint8_t good_streak() const { return good_streak_; }
  std::optional<std::int64_t> feedback_silence_ms() const { return feedback_silence_ms_; }
  std::uint64_t silence_cuts() const { return silence_cuts_; }
  std::uint64_t silence_cut_total() const { return silence_cut_total_; }
  const std::optional<StreamProfile>& spatial_profile() const { return spatial_profile_; }
  std::uint32_t spatial_scale_permille() const { return spatial_scale_permille_; }
  std::optional<MediaInstant> diagnostic_logged_at() const { return diagnostic_logged_at_; }
  void set_diagnostic_logged_at(MediaInstant at) { diagnostic_logged_at_ = at; }
  H264OutputBudgetGuard& output_guard() { return output_guard_; }
  const H264OutputBudgetGuard& output_guard() const { return output_guard_; }

 private:
  void cut_check(const NetworkFeedback& f, MediaInstant now, bool loss_heavy);
  void ramp_check(MediaInstant now, bool inflated);
  void set_ceiling(std::uint64_t ceiling, MediaInstant now);

  std::uint32_t target_bps_ = kMinBitrate;
  std::uint32_t current_bps_ = kMinBitrate;
  std::uint64_t peer_generation_ = 0;
  MediaInstant last_change_at_{};
  std::optional<MediaInstant> congested_at_;
  std::uint64_t last_sample_id_ = 0;
  std::uint64_t last_cut_sample_id_ = 0;
  std::optional<std::uint32_t> rtt_baseline_ms_;
  std::uint8_t rtt_streak_ = 0;
  std::uint8_t good_streak_ = 0;
  std::optional<MediaInstant> feedback_seen_at_;
  std::uint64_t max_output_bytes_ = 0;
  std::optional<MediaInstant> output_grew_at_;
  std::optional<std::int64_t> feedback_silence_ms_;
  bool silence_active_ = false;
  std::uint64_t silence_cuts_ = 0;
  std::uint64_t silence_cut_total_ = 0;
  std::optional<StreamProfile> spatial_profile_;
  std::uint32_t spatial_scale_permille_ = 1000;
  std::optional<MediaInstant> recovery_since_;
  std::optional<MediaInstant> diagnostic_logged_at_;
  H264OutputBudgetGuard output_guard_;
};

}  // namespace ostrel::service
