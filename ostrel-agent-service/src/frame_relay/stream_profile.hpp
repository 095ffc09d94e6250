// The stream the server wants (StreamProfile) and its answer on the
// stream-profile endpoint (AgentStreamProfile, the profile plus a keyframe
// request counter), with the strict reader of that answer. Plain values and
// pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "capture/frame.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

enum class StreamCodec : std::uint8_t { kJpeg = 0, kH264 = 1, kVp9 = 2 };

// "jpeg", "h264", "vp9".
std::string_view json_spelling(StreamCodec codec);
// "Jpeg", "H264", "Vp9".
std::string_view log_form(StreamCodec codec);

inline constexpr std::uint32_t kMaxProfileWidth = 1920;
inline constexpr std::uint32_t kMaxProfileHeight = 1080;
inline constexpr std::uint32_t kMaxProfileFps = 60;
inline constexpr std::uint32_t kMinTargetBitrate = 32'000;
inline constexpr std::uint32_t kMaxTargetBitrate = 20'000'000;

struct StreamProfile {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  StreamCodec codec = StreamCodec::kJpeg;
  std::uint32_t target_bitrate_bps = 0;
  bool adaptive_bitrate = false;

  // The same profile when width, height, frame rate and bitrate lie in their
  // ranges (codec and adaptive flag are not checked), else the frame error
  // "stream profile dimensions or FPS are outside supported limits".
  [[nodiscard]] Result<StreamProfile, FrameError> validate() const;
  bool valid() const;

  friend bool operator==(const StreamProfile&, const StreamProfile&) = default;
};

struct AgentStreamProfile {
  StreamProfile profile;
  std::uint64_t keyframe_request_id = 0;
  friend bool operator==(const AgentStreamProfile&, const AgentStreamProfile&) = default;
};

// The JSON form: one object with the required "max_width", "max_height" and
// "max_fps", and "codec" ("jpeg"), "target_bitrate_bps" (512,000),
// "adaptive_bitrate" (false) and "keyframe_request_id" (0) when absent.
// Unknown keys are skipped; a repeated key, null, a fraction, a negative or
// too large number and a number written as a string are errors. Ranges are
// not checked here.
[[nodiscard]] Result<AgentStreamProfile, core::json::Error> read_agent_stream_profile(std::string_view text);
[[nodiscard]] Result<AgentStreamProfile, core::json::Error> agent_stream_profile_from_json(const core::json::Value& value);

}  // namespace ostrel::service
