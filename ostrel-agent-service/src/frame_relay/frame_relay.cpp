#include "frame_relay/frame_relay.hpp"

#include <algorithm>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "capture/frame_diagnostics.hpp"
#include "frame_relay/gpu_video.hpp"
#include "frame_relay/h264/selection.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::service {
namespace {

// Decodes the next scalar value of valid UTF-8 at `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return c;
}

bool valid_api_base(std::string_view base) {
  if (base.size() < 8 || !base.starts_with("https://") || !platform::is_valid_utf8(base)) return false;
  if (base.find_first_of("@\\?#") != std::string_view::npos) return false;
  const std::string_view rest = base.substr(8);
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (rest.empty() || host.empty()) return false;
  for (std::size_t i = 0; i < host.size();) {
    if (platform::is_unicode_white_space(next_scalar(host, i))) return false;
  }
  return true;
}

Status<FrameError> check_device_id(std::string_view device_id) {
  if (platform::trim_unicode_white_space(device_id).empty()) return fail(FrameError{FrameErrorKind::kEmptyDeviceId});
  const bool allowed = std::all_of(device_id.begin(), device_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!allowed) return fail(FrameError{FrameErrorKind::kInvalidDeviceId});
  return {};
}

}  // namespace

Result<std::unique_ptr<FrameRelay>, FrameError> FrameRelay::create(std::string_view api_base,
                                                                   std::string_view device_id,
                                                                   std::unique_ptr<FrameTransport> transport,
                                                                   FrameRelayOptions options) {
  if (!valid_api_base(api_base)) return fail(FrameError{FrameErrorKind::kEndpointNotHttps});
  if (auto s = check_device_id(device_id); !s) return fail(s.error());
  const std::string prefix =
      std::string(core::encoding::without_trailing_slashes(api_base)) + "/agents/" + std::string(device_id);
  if (options.monotonic == nullptr) options.monotonic = core::system_clocks().monotonic;
  if (options.wall == nullptr) options.wall = core::system_clocks().wall;
  if (options.encoder.clock == nullptr) options.encoder.clock = options.monotonic;
  return std::unique_ptr<FrameRelay>(new FrameRelay(prefix + "/stream-profile", prefix + "/frames/h264",
                                                    prefix + "/frames/invalidate", std::move(transport),
                                                    gpu_video::preferred_hardware_adapter_luid(), options));
}

FrameRelay::FrameRelay(std::string stream_profile_url, std::string h264_url, std::string invalidate_url,
                       std::unique_ptr<FrameTransport> transport, std::optional<std::uint64_t> luid,
                       FrameRelayOptions options)
    : stream_profile_url_(std::move(stream_profile_url)),
      h264_url_(std::move(h264_url)),
      invalidate_url_(std::move(invalidate_url)),
      transport_(std::move(transport)),
      preferred_adapter_luid_(luid),
      options_(options) {}

std::chrono::steady_clock::time_point FrameRelay::now() const { return options_.monotonic->now(); }

StreamProfile FrameRelay::current_profile() const {
  std::shared_lock lock(profile_mu_);
  return stream_profile_;
}

void FrameRelay::wake_media() {
  std::lock_guard lock(wake_mu_);
  if (media_wake_) (void)media_wake_->try_send();
}

Result<StreamProfile, FrameError> FrameRelay::refresh_stream_profile() {
  const StreamProfile previous = current_profile();
  auto answer = transport_->fetch_stream_profile(stream_profile_url_);
  if (!answer) return fail(FrameError::http_transport(std::move(answer).error()));
  if (answer->profile.codec == StreamCodec::kH264) {
    std::unique_lock lock(profile_mu_);
    stream_profile_ = answer->profile;
  }
  const StreamProfile current = current_profile();
  if (current != previous) {
    core::log_agent_event("screen stream profile changed: codec=" + std::string(log_form(current.codec)) + " max=" +
                          std::to_string(current.max_width) + "x" + std::to_string(current.max_height) +
                          " fps=" + std::to_string(current.max_fps) +
                          " bitrate=" + std::to_string(current.target_bitrate_bps) +
                          " adaptive=" + (current.adaptive_bitrate ? "true" : "false"));
  }
  bool wanted = false;
  {
    std::lock_guard lock(last_publish_mu_);
    wanted = !last_publish_ || now() - *last_publish_ >= kStaleStreamAfter;
  }
  if (transport_->screen_media_ready()) wanted = transport_->take_keyframe_request() || wanted;
  if (current != previous || wanted || answer->keyframe_request_id != last_keyframe_request_id_.load()) {
    keyframe_wanted_ = true;
    wake_media();
  }
  last_keyframe_request_id_ = answer->keyframe_request_id;
  return current;
}

std::uint32_t FrameRelay::capture_max_fps() const {
  const StreamProfile profile = current_profile();
  if (!profile.adaptive_bitrate) return profile.max_fps;
  std::uint32_t bitrate = profile.target_bitrate_bps;
  {
    std::lock_guard lock(adaptive_mu_);
    if (adaptive_h264_ && adaptive_h264_->target_bps() == profile.target_bitrate_bps) {
      bitrate = adaptive_h264_->current_bps();
    }
  }
  return effective_h264_fps(profile.max_fps, bitrate, profile.target_bitrate_bps);
}

namespace {
std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(fps, 1)));
}
}  // namespace

std::chrono::nanoseconds FrameRelay::next_frame_delay() const {
  const auto interval = frame_interval(capture_max_fps());
  std::lock_guard lock(cadence_mu_);
  if (!cadence_anchor_) return std::chrono::nanoseconds::zero();
  return cadence_remaining(interval, *cadence_anchor_, now());
}

std::chrono::steady_clock::time_point FrameRelay::encode_anchor(std::chrono::steady_clock::time_point now) const {
  const auto interval = frame_interval(capture_max_fps());
  std::lock_guard lock(cadence_mu_);
  if (!cadence_anchor_) return now;
  const auto due = *cadence_anchor_ + interval;
  return due <= now && now - due < interval ? due : now;
}

void FrameRelay::set_cadence_anchor(std::chrono::steady_clock::time_point at) {
  {
    std::lock_guard lock(cadence_mu_);
    cadence_anchor_ = at;
  }
  if (frame_diagnostics::capture_breakdown_enabled()) frame_diagnostics::count(frame_diagnostics::Flow::kHelperPaceStart);
}

bool FrameRelay::wants_gpu_frames() const {
  if (current_profile().codec != StreamCodec::kH264) return false;
  if (!preferred_adapter_luid_) return false;
  if (gpu_transfer_disabled_.load() || hardware_quarantined_.load()) return false;
  auto preference = encoder_preference_from_environment();
  if (!preference || *preference == EncoderPreference::kCpu) return false;
  return !h264_transfer_forced_to_cpu();
}

void FrameRelay::set_media_wakeup(const WakeSender& wakeup) {
  {
    std::lock_guard lock(wake_mu_);
    media_wake_.emplace(wakeup);
  }
  transport_->set_media_wakeup(wakeup);
}

bool FrameRelay::can_accept_frame() const { return transport_->screen_media_ready() && transport_->can_accept_frame(); }

bool FrameRelay::invalidate_cached_frame() {
  std::lock_guard publish(publish_mu_);
  // The frame cache is held throughout, so no frame is cached meanwhile.
  std::unique_lock frame_lock(frame_cache_mu_);
  frame_cache_.reset();
  {
    std::lock_guard lock(gpu_cache_mu_);
    gpu_cache_.reset();
  }
  {
    std::lock_guard lock(slot_mu_);
    h264_encoder_slot_.reset();
  }
  keyframe_wanted_ = true;
  {
    std::lock_guard lock(hash_mu_);
    frame_hash_.reset();
  }
  {
    std::lock_guard lock(size_mu_);
    profile_size_.reset();
  }
  {
    std::lock_guard lock(codec_mu_);
    uploaded_codec_.reset();
  }
  {
    std::lock_guard lock(cadence_mu_);
    cadence_anchor_.reset();
  }
  {
    std::lock_guard lock(last_publish_mu_);
    last_publish_.reset();
  }
  return true;
}

Status<FrameError> FrameRelay::invalidate_remote_frame_cache() {
  std::lock_guard publish(publish_mu_);
  if (auto s = transport_->invalidate_frame_cache(invalidate_url_); !s) return fail(FrameError::http_transport(s.error()));
  return {};
}

void FrameRelay::quarantine_h264_hardware() {
  hardware_quarantined_ = true;
  keyframe_wanted_ = true;
}

std::optional<std::string> FrameRelay::encoder_acceleration() const {
  std::optional<StreamCodec> codec;
  {
    std::lock_guard lock(codec_mu_);
    codec = uploaded_codec_;
  }
  if (codec != StreamCodec::kH264) return std::nullopt;
  std::lock_guard lock(slot_mu_);
  if (!h264_encoder_slot_) return std::nullopt;
  return std::string(h264_encoder_slot_->encoder.cpu_active() ? "cpu" : "gpu");
}

std::optional<std::uint64_t> FrameRelay::input_sequence() const {
  std::lock_guard lock(input_mu_);
  return input_sequence_;
}

std::optional<std::uint64_t> FrameRelay::output_sequence() const {
  std::lock_guard lock(output_mu_);
  return output_sequence_;
}

std::optional<H264AdaptiveState> FrameRelay::adaptive_state() const {
  std::lock_guard lock(adaptive_mu_);
  return adaptive_h264_;
}

bool FrameRelay::has_encoder() const {
  std::lock_guard lock(slot_mu_);
  return h264_encoder_slot_.has_value();
}

bool FrameRelay::has_cached_frame() const {
  std::lock_guard lock(frame_cache_mu_);
  return frame_cache_.has_value();
}

bool FrameRelay::has_cached_gpu_frame() const {
  std::lock_guard lock(gpu_cache_mu_);
  return gpu_cache_.has_value();
}

}  // namespace ostrel::service
