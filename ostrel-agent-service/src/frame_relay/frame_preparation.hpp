// What happens to a captured frame between capture and publishing: the size
// it is fitted to, the frame rate a reduced bitrate allows, the time left in
// a frame interval, the scaling for the video encoders, the JPEG encoding
// (quality 78, for the one-shot screenshot and the fallback choice) and the
// choice of what to publish for one frame. No state, no locks, no I/O: any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/frame.hpp"
#include "frame_relay/access_unit.hpp"
#include "frame_relay/stream_profile.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr int kJpegQuality = 78;

// A JPEG-encoded frame.
struct EncodedFrame {
  std::string payload_sha256;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> payload;
};

// The BGRA input of a video encoder: the source frame's own pixels, borrowed
// (the frame must outlive this value), or a buffer of its own.
class PreparedBgraFrame {
 public:
  static PreparedBgraFrame borrow(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
  static PreparedBgraFrame own(PixelBuffer bgra, std::uint32_t width, std::uint32_t height);

  std::span<const std::uint8_t> bgra() const { return view_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool borrowed() const { return owned_.empty() && !view_.empty(); }

 private:
  PixelBuffer owned_;
  std::span<const std::uint8_t> view_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The H.264 encoder's result for one frame: an access unit, nothing (the
// encoder skipped the picture), or a failure text.
using H264Attempt = Result<std::optional<EncodedH264Frame>, std::string>;

struct FrameEncodingChoice {
  std::optional<EncodedH264Frame> h264_frame;
  std::optional<EncodedFrame> jpeg_frame;
  std::optional<std::string> fallback_reason;
  bool nothing_to_send = false;
};

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// interval - (now - anchor), at least zero; a `now` before the anchor counts
// as no time passed.
std::chrono::nanoseconds cadence_remaining(std::chrono::nanoseconds interval,
                                           std::chrono::steady_clock::time_point anchor,
                                           std::chrono::steady_clock::time_point now);

// Fitting without enlarging: scale min(bw/w, bh/h, 1), sides rounded half
// away from zero, 0 becomes 1.
std::pair<std::uint32_t, std::uint32_t> fitted_dimensions(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t bound_width, std::uint32_t bound_height);
// The same for video: even sides of at least 2, never above the source (a
// source side below 3 counting as 2).
std::pair<std::uint32_t, std::uint32_t> fitted_video_dimensions(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t bound_width,
                                                                std::uint32_t bound_height);

// The frame rate a bitrate of `current_bps` out of `target_bps` allows,
// rounded half up, within min(2, fps) .. fps.
std::uint32_t effective_h264_fps(std::uint32_t fps, std::uint32_t current_bps, std::uint32_t target_bps);

// The separable linear (triangle) filter, vertical pass first, in 32-bit
// floats, rounded once at the end: `channels` bytes a pixel, rows packed.
std::vector<std::uint8_t> resize_linear(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t channels, std::uint32_t out_width,
                                        std::uint32_t out_height);

// The JPEG of the frame fitted into the profile's bounds (even sides for an
// H.264 profile), numbered `sequence`.
[[nodiscard]] Result<EncodedFrame, FrameError> transform_frame_with_sequence(const Frame& frame, std::uint64_t sequence,
                                                                             const StreamProfile& profile);

// The frame scaled for an H.264 encoder within the profile's bounds, shrunk
// by `spatial_scale_permille` (1000 is full size) for an H.264 profile. The
// frame's own pixels when no scaling is needed.
[[nodiscard]] Result<PreparedBgraFrame, FrameError> prepare_bgra_frame_with_spatial_scale(
    const Frame& frame, const StreamProfile& profile, std::uint32_t spatial_scale_permille);

// An access unit is published as it is; no output means nothing to send; a
// failure falls back to the frame's JPEG with the failure as the reason (a
// JPEG error is returned instead).
[[nodiscard]] Result<FrameEncodingChoice, FrameError> choose_frame_encoding(const Frame& frame, std::uint64_t sequence,
                                                                            const StreamProfile& profile,
                                                                            H264Attempt attempt);

}  // namespace ostrel::service
