#include "frame_relay/stream_profile.hpp"

#include "base/json_reader.hpp"

namespace ostrel::service {
namespace {

namespace json = core::json;

constexpr std::uint32_t kDefaultTargetBitrate = 512'000;

Result<StreamCodec, json::Error> read_codec(const json::Value& v) {
  if (!v.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  const std::string& text = v.as_string();
  for (StreamCodec codec : {StreamCodec::kJpeg, StreamCodec::kH264, StreamCodec::kVp9}) {
    if (text == json_spelling(codec)) return codec;
  }
  return fail(json::Error{json::ErrorKind::kInvalidValue});
}

}  // namespace

std::string_view json_spelling(StreamCodec codec) {
  switch (codec) {
    case StreamCodec::kJpeg:
      return "jpeg";
    case StreamCodec::kH264:
      return "h264";
    case StreamCodec::kVp9:
      return "vp9";
  }
  return "jpeg";
}

std::string_view log_form(StreamCodec codec) {
  switch (codec) {
    case StreamCodec::kJpeg:
      return "Jpeg";
    case StreamCodec::kH264:
      return "H264";
    case StreamCodec::kVp9:
      return "Vp9";
  }
  return "Jpeg";
}

bool StreamProfile::valid() const {
  return max_width >= 1 && max_width <= kMaxProfileWidth && max_height >= 1 && max_height <= kMaxProfileHeight &&
         max_fps >= 1 && max_fps <= kMaxProfileFps && target_bitrate_bps >= kMinTargetBitrate &&
         target_bitrate_bps <= kMaxTargetBitrate;
}

Result<StreamProfile, FrameError> StreamProfile::validate() const {
  if (!valid()) return fail(FrameError{FrameErrorKind::kInvalidStreamProfile});
  return *this;
}

Result<AgentStreamProfile, json::Error> agent_stream_profile_from_json(const json::Value& value) {
  AgentStreamProfile out;
  out.profile.target_bitrate_bps = kDefaultTargetBitrate;
  json::RecordReader r(value, json::Unknown::kSkip);
  r.required("max_width", out.profile.max_width)
      .required("max_height", out.profile.max_height)
      .required("max_fps", out.profile.max_fps)
      .defaulted("codec", out.profile.codec, read_codec)
      .defaulted("target_bitrate_bps", out.profile.target_bitrate_bps)
      .defaulted("adaptive_bitrate", out.profile.adaptive_bitrate)
      .defaulted("keyframe_request_id", out.keyframe_request_id);
  if (auto s = r.finish(); !s) return fail(s.error());
  return out;
}

Result<AgentStreamProfile, json::Error> read_agent_stream_profile(std::string_view text) {
  return json::read_text(text, [](const json::Value& v) { return agent_stream_profile_from_json(v); });
}

}  // namespace ostrel::service
