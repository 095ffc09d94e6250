// The rules every H.264 path shares: NAL unit scanning of Annex B bytes, the
// access-unit check (an IDR carries SPS and PPS; the stream is Baseline), the
// dimension check, the cleaning of failure texts before they are logged, and
// the output size, nominal bitrate and presentation time rules. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::uint8_t kNalSlice = 1;
inline constexpr std::uint8_t kNalIdrSlice = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;
inline constexpr std::uint8_t kProfileBaseline = 66;

// One encoder output: Annex B bytes, and whether they hold an IDR slice.
struct H264AccessUnit {
  std::vector<std::uint8_t> annex_b;
  bool keyframe = false;
};

inline constexpr std::uint64_t kMaxH264Pixels = 67'108'864;
inline constexpr std::size_t kSafeReasonLength = 160;

// Whether a NAL unit of `type` (low five bits of its header) follows a
// 3- or 4-byte start code anywhere in `bytes`.
bool has_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type);
bool has_idr_nal(std::span<const std::uint8_t> bytes);
// A slice of any type 1 to 5; false for fewer than 4 bytes.
bool has_vcl_nal(std::span<const std::uint8_t> bytes);

// Success for empty bytes and for units without a VCL or an IDR slice; an
// IDR unit needs SPS and PPS, and the first SPS with a byte after its header
// must name profile_idc 66.
[[nodiscard]] Status<std::string> validate_output(std::span<const std::uint8_t> bytes);

// Even sides of at least 2 and at most 67,108,864 pixels.
[[nodiscard]] Status<std::string> validate_dimensions(std::uint32_t width, std::uint32_t height);

// ASCII letters, digits and " -_:.()" only, at most 160 characters.
std::string safe_reason(std::string_view text);

// The size a source is encoded at within the profile's maximum, shrunk by
// the spatial scale (1000 is full size): even sides, at least 2.
std::pair<std::uint32_t, std::uint32_t> h264_output_dimensions(std::uint32_t source_width,
                                                               std::uint32_t source_height,
                                                               std::uint32_t max_width, std::uint32_t max_height,
                                                               std::uint16_t scale_permille);

// The bitrate given to an encoder configured for the profile frame rate
// while frames arrive at the effective rate: each frame keeps its share.
std::uint32_t h264_nominal_encoder_bitrate(std::uint32_t bitrate, std::uint32_t profile_fps,
                                           std::uint32_t profile_target_bps, std::uint32_t effective_fps,
                                           bool adaptive);

// index x floor(1e9 / max(fps, 1)), saturating.
std::uint64_t stream_pts_ns(std::uint64_t frame_index, std::uint32_t fps);

}  // namespace ostrel::service
