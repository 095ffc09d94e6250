// FrameRelay: the capture helper's object that turns captured desktop
// frames, CPU pixels or shared GPU textures, into H.264 access units for the
// WebRTC sender. It owns the frame transport, keeps the stream profile in
// force (polled by refresh_stream_profile), paces frames, remembers the last
// frame for replay as an IDR, carries the adaptive rate control and answers
// the capture loop's questions (capture frame rate, GPU or CPU capture).
//
// Threads: the capture helper shares one relay between its capture loop
// (publishing, replay, network control, invalidation, status queries) and
// its stream-profile thread (refresh_stream_profile only). Every operation
// takes the relay by shared reference. publish_lock is the outermost lock of
// all frame and encoder work (publishing, replay, invalidation, network
// control); refresh_stream_profile never takes it and holds no lock while it
// fetches. Encoders start no thread and run under the relay's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "capture/frame.hpp"
#include "capture/gpu_surface.hpp"
#include "frame_relay/frame_preparation.hpp"
#include "frame_relay/frame_transport.hpp"
#include "frame_relay/h264.hpp"
#include "frame_relay/media_feedback.hpp"
#include "frame_relay/rate_control.hpp"
#include "frame_relay/stream_profile.hpp"
#include "ostrel/platform/result.hpp"
#include "session_host/wake_channel.hpp"

namespace ostrel::service {

inline constexpr std::chrono::seconds kStaleStreamAfter{5};
// An unchanged desktop still sends its picture again once a second: a
// browser that receives no frame for 3 s takes the stream for frozen and
// asks for a keyframe, and each keyframe it gets starts the next wait.
// Only on the CPU encoder: with repeats the hardware road lost its encoder
// (the Quick Sync stand-in's output timed out), so there an unchanged
// desktop still draws those requests.
inline constexpr std::chrono::seconds kUnchangedRepeatAfter{1};
inline constexpr std::chrono::seconds kEvidenceLineEvery{10};
inline constexpr std::chrono::seconds kAbrLineEvery{1};
inline constexpr std::uint32_t kBitrateReadbackSlack = 1000;
// Whether the encoder's read-back bitrate is off the one set by more than the slack.
bool readback_drifted(std::optional<std::uint32_t> applied, std::uint32_t setter);

// The profile in force when a relay is made.
inline constexpr StreamProfile kInitialStreamProfile{1280, 800, 30, StreamCodec::kH264, 2'000'000, true};

// Time sources and encoder options (tests); the process's clocks by default.
struct FrameRelayOptions {
  const core::MonotonicClock* monotonic = nullptr;
  const core::WallClock* wall = nullptr;
  H264EncoderOptions encoder;
};

// The bitrates one frame is encoded with.
struct H264EncoderBudget {
  std::uint32_t ceiling_bps = 0;
  std::uint32_t nominal_bps = 0;
  std::uint32_t setter_bps = 0;
  std::uint32_t guard_permille = 1000;
  std::uint64_t guard_cuts = 0;
  friend bool operator==(const H264EncoderBudget&, const H264EncoderBudget&) = default;
};

class FrameRelay {
 public:
  // Checks the API base (https://, a host without white space, none of
  // "@\?#") and the device id ([A-Za-z0-9_-]), builds the endpoint URLs and
  // starts with kInitialStreamProfile and a keyframe wanted.
  [[nodiscard]] static Result<std::unique_ptr<FrameRelay>, FrameError> create(std::string_view api_base,
                                                                              std::string_view device_id,
                                                                              std::unique_ptr<FrameTransport> transport,
                                                                              FrameRelayOptions options = {});
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  // --- Profile, pacing and status (any of the relay's threads). ---

  // Polls the stream profile and applies an H.264 one; a changed profile, a
  // stale stream, a viewer's request or a new keyframe request id make the
  // next unit an IDR and wake the capture loop.
  [[nodiscard]] Result<StreamProfile, FrameError> refresh_stream_profile();
  StreamProfile current_profile() const;
  std::uint32_t capture_max_fps() const;
  std::chrono::nanoseconds next_frame_delay() const;
  void set_cadence_anchor(std::chrono::steady_clock::time_point at);
  // The anchor of an encode that starts `now`: the moment it became due when
  // that was less than one interval ago, else `now`. The capture worker
  // paces its frames at the same rate, so anchoring at `now` would put the
  // relay's due moments a little later than the worker's frames at every
  // frame, until each waited most of an interval and one in a while was
  // overtaken; on the grid of due moments the relay never slips behind the
  // worker and never goes faster than the rate on average.
  std::chrono::steady_clock::time_point encode_anchor(std::chrono::steady_clock::time_point now) const;
  bool wants_gpu_frames() const;
  void set_media_wakeup(const WakeSender& wakeup);
  bool can_accept_frame() const;
  bool invalidate_cached_frame();
  [[nodiscard]] Status<FrameError> invalidate_remote_frame_cache();
  void quarantine_h264_hardware();
  // The next unit sent (a publish or a replay) is a keyframe.
  void request_keyframe() { keyframe_wanted_.store(true); }
  // "gpu" or "cpu" for the encoder of the last unit sent.
  std::optional<std::string> encoder_acceleration() const;

  // --- Publishing (the capture loop). ---

  [[nodiscard]] Status<FrameError> publish_shared(const SharedFrame& frame);
  [[nodiscard]] Status<FrameError> publish_gpu(std::shared_ptr<const ImportedGpuSurface> surface,
                                               std::uint64_t sequence, std::uint64_t capture_timestamp_us);
  // Re-sends the cached frame as an IDR.
  [[nodiscard]] Status<FrameError> replay_cached();
  // Replays the cached frame when a keyframe is wanted, and sends a cached
  // CPU frame again as it comes (no IDR forced) when the CPU encoder sent
  // nothing for kUnchangedRepeatAfter.
  [[nodiscard]] Status<FrameError> service_media_feedback();
  [[nodiscard]] Result<H264Encoder, std::string> new_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t fps, std::uint32_t bitrate_bps);

  // --- Rate control. ---

  std::uint32_t effective_h264_bitrate_with_feedback(const StreamProfile& profile,
                                                     const std::optional<NetworkFeedback>& feedback);
  H264EncoderBudget h264_encoder_budget(const StreamProfile& profile, std::uint32_t ceiling_bps);
  std::uint32_t h264_spatial_scale_permille(const StreamProfile& profile) const;
  // Applies the setter bitrate to the encoder and checks the readback.
  [[nodiscard]] Status<FrameError> service_network_control();

  // --- Inspection (tests and status). ---

  const std::string& stream_profile_url() const { return stream_profile_url_; }
  const std::string& h264_url() const { return h264_url_; }
  const std::string& invalidate_url() const { return invalidate_url_; }
  std::optional<std::uint64_t> preferred_adapter_luid() const { return preferred_adapter_luid_; }
  bool keyframe_wanted() const { return keyframe_wanted_.load(); }
  bool hardware_quarantined() const { return hardware_quarantined_.load(); }
  bool gpu_transfer_disabled() const { return gpu_transfer_disabled_.load(); }
  std::uint64_t h264_output_bytes() const { return h264_output_bytes_.load(); }
  std::optional<std::uint64_t> input_sequence() const;
  std::optional<std::uint64_t> output_sequence() const;
  std::optional<H264AdaptiveState> adaptive_state() const;
  bool has_encoder() const;
  bool has_cached_frame() const;
  bool has_cached_gpu_frame() const;
  const FrameTransport& transport() const { return *transport_; }

 private:
  struct EncoderSlot {
    H264Encoder encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate_bps = 0;
    std::uint32_t fps = 0;
  };
  struct GpuCacheEntry {
    std::shared_ptr<const ImportedGpuSurface> surface;
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_us = 0;
  };
  struct H264Diagnostics {
    std::uint64_t encoded_aus = 0;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t idrs = 0;
    struct Evidence {
      std::string backend;
      std::string input;
      std::optional<std::uint64_t> adapter_luid;
      std::chrono::steady_clock::time_point at;
    };
    std::optional<Evidence> last_evidence;
  };

  FrameRelay(std::string stream_profile_url, std::string h264_url, std::string invalidate_url,
             std::unique_ptr<FrameTransport> transport, std::optional<std::uint64_t> luid, FrameRelayOptions options);

  std::chrono::steady_clock::time_point now() const;
  Status<FrameError> publish_frame(const Frame& frame, bool replay, const std::string& hash);
  Status<FrameError> publish_gpu_frame(const GpuCacheEntry& entry, bool replay);
  // The cached frame sent again: GPU or CPU as an IDR when `keyframe`,
  // else only a CPU one.
  Status<FrameError> send_cached(bool keyframe);
  // The CPU encoder sent a unit, and none for kUnchangedRepeatAfter since.
  bool unchanged_repeat_due() const;
  // The CPU encode step; its failure text becomes the fallback reason.
  H264Attempt encode_h264_with_timing(const PreparedBgraFrame& prepared, const StreamProfile& profile,
                                      const H264EncoderBudget& budget, std::uint64_t output_sequence,
                                      std::pair<std::uint32_t, std::uint32_t> output_size,
                                      std::optional<CaptureTimingMark> timing);
  // Steps shared by both paths under the slot lock: an encoder for this
  // size, frame rate and setter, then the bitrate update and its readback.
  Status<std::string> ensure_encoder(std::optional<EncoderSlot>& slot, std::uint32_t width, std::uint32_t height,
                                     const StreamProfile& profile, std::uint32_t setter_bps);
  // The records of a unit handed to the transport; the caller holds the
  // output-sequence lock.
  void note_unit_sent(std::uint64_t sequence, std::pair<std::uint32_t, std::uint32_t> output_size);
  void record_h264_output(const H264Encoder& encoder, std::string_view input_label, std::size_t bytes, bool idr);
  void log_abr_line(const StreamProfile& profile, const std::optional<NetworkFeedback>& feedback,
                    const H264EncoderBudget& budget);
  void wake_media();

  const std::string stream_profile_url_;
  const std::string h264_url_;
  const std::string invalidate_url_;
  const std::unique_ptr<FrameTransport> transport_;
  const std::optional<std::uint64_t> preferred_adapter_luid_;
  const FrameRelayOptions options_;

  mutable std::shared_mutex profile_mu_;
  StreamProfile stream_profile_ = kInitialStreamProfile;
  mutable std::mutex adaptive_mu_;
  std::optional<H264AdaptiveState> adaptive_h264_;
  mutable std::mutex slot_mu_;
  std::optional<EncoderSlot> h264_encoder_slot_;
  mutable std::mutex frame_cache_mu_;
  std::optional<SharedFrame> frame_cache_;
  mutable std::mutex gpu_cache_mu_;
  std::optional<GpuCacheEntry> gpu_cache_;
  mutable std::mutex input_mu_;
  std::optional<std::uint64_t> input_sequence_;
  mutable std::mutex output_mu_;
  std::optional<std::uint64_t> output_sequence_;
  mutable std::mutex hash_mu_;
  std::optional<std::string> frame_hash_;
  mutable std::mutex size_mu_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> profile_size_;
  mutable std::mutex codec_mu_;
  std::optional<StreamCodec> uploaded_codec_;
  mutable std::mutex cadence_mu_;
  std::optional<std::chrono::steady_clock::time_point> cadence_anchor_;
  mutable std::mutex last_publish_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_publish_;
  mutable std::mutex wake_mu_;
  std::optional<WakeSender> media_wake_;
  mutable std::mutex diagnostics_mu_;
  H264Diagnostics h264_diagnostics_;
  std::atomic<bool> keyframe_wanted_{true};
  std::atomic<bool> hardware_quarantined_{false};
  std::atomic<bool> gpu_transfer_disabled_{false};
  std::atomic<std::uint64_t> h264_output_bytes_{0};
  std::atomic<std::uint64_t> last_keyframe_request_id_{0};
  mutable std::mutex publish_mu_;
};

}  // namespace ostrel::service
