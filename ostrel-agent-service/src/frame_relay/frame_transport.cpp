#include "frame_relay/frame_transport.hpp"

#include <utility>

namespace ostrel::service {

Result<std::string, std::string> stream_profile_device_id(std::string_view url) {
  const std::size_t last = url.rfind('/');
  if (last == std::string_view::npos) return fail(std::string("stream profile endpoint has no device id"));
  const std::string_view before = url.substr(0, last);
  const std::size_t previous = before.rfind('/');
  const std::string_view id = previous == std::string_view::npos ? before : before.substr(previous + 1);
  if (id.empty()) return fail(std::string("stream profile endpoint has no device id"));
  return std::string(id);
}

core::HeartbeatHttpOptions HttpFrameTransport::http_options() {
  core::HeartbeatHttpOptions options;
  options.connect_timeout = kFrameTransportTimeout;
  options.read_timeout = kFrameTransportTimeout;
  options.write_timeout = kFrameTransportTimeout;
  options.request_timeout = kFrameTransportTimeout;
  options.max_reply_bytes = kMaxStreamProfileBodyBytes;
  options.reply_too_large_text = "encrypted stream profile response exceeded limit";
  options.invalid_reply_text = "stream profile response body is not readable UTF-8 text";
  return options;
}

HttpFrameTransport::HttpFrameTransport(core::AgentCredentials credentials,
                                       std::shared_ptr<core::HeartbeatHttpAgent> agent)
    : credentials_(std::move(credentials)),
      agent_(agent ? std::move(agent) : std::make_shared<core::HeartbeatHttpAgent>(http_options())) {}

std::unique_ptr<HttpFrameTransport> HttpFrameTransport::with_webrtc(std::unique_ptr<HttpFrameTransport> transport,
                                                                    std::shared_ptr<WebRtcSender> sender) {
  transport->sender_ = std::move(sender);
  return transport;
}

Status<std::string> HttpFrameTransport::post_frame(std::string_view, const EncodedFrame&,
                                                   std::span<const std::uint8_t>) const {
  return fail(std::string(kVerifiedPeerRequiredText));
}

Status<std::string> HttpFrameTransport::post_vp9_frame(std::string_view, std::span<const std::uint8_t>) const {
  return fail(std::string(kVerifiedPeerRequiredText));
}

bool HttpFrameTransport::can_accept_frame() const { return sender_ && sender_->can_accept_frame(); }

bool HttpFrameTransport::h264_uses_webrtc() const { return sender_ && sender_->is_active(); }

bool HttpFrameTransport::screen_media_ready() const { return h264_uses_webrtc(); }

std::optional<NetworkFeedback> HttpFrameTransport::network_feedback() const {
  if (!sender_) return std::nullopt;
  return sender_->network_feedback();
}

std::optional<TransportFeedbackContext> HttpFrameTransport::transport_feedback_context() const {
  if (!sender_) return std::nullopt;
  return sender_->transport_feedback_context();
}

void HttpFrameTransport::set_media_wakeup(const WakeSender& wakeup) const {
  if (sender_) sender_->set_media_wakeup(wakeup);
}

NetworkKeyframePacerCounts HttpFrameTransport::network_pli_counts() const {
  if (!sender_) return {};
  return sender_->network_keyframe_pacer_counts();
}

bool HttpFrameTransport::take_keyframe_request() const { return sender_ && sender_->take_keyframe_request(); }

Status<std::string> HttpFrameTransport::post_h264_frame_owned(std::string_view, EncodedH264Frame frame) const {
  if (!sender_ || !sender_->publish_owned(std::move(frame))) return fail(std::string(kVerifiedPeerRequiredText));
  return {};
}

Status<std::string> HttpFrameTransport::invalidate_frame_cache(std::string_view) const { return {}; }

Result<AgentStreamProfile, std::string> HttpFrameTransport::fetch_stream_profile(std::string_view url) const {
  auto device_id = stream_profile_device_id(url);
  if (!device_id) return fail(std::move(device_id).error());
  auto sealed = credentials_.seal_http_request("POST", url, *device_id, core::json::Value(nullptr));
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = agent_->post_json(url, *sealed);
  if (!reply) return fail(std::move(reply).error());
  // A 204 carries no body to open; any other status without one has none
  // to check either.
  if (reply->status != 200 && reply->body.empty()) return fail("HTTP status " + std::to_string(reply->status));
  auto opened = credentials_.open_http_response("POST", url, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status != reply->status) return fail(std::string("stream profile response status mismatch"));
  if (opened->status != 200) return fail("HTTP status " + std::to_string(opened->status));
  const std::string_view payload(reinterpret_cast<const char*>(opened->body.data()), opened->body.size());
  auto profile = read_agent_stream_profile(payload);
  if (!profile) return fail("invalid signed stream profile JSON: " + profile.error().message());
  if (!profile->profile.valid()) {
    return fail(std::string("stream profile dimensions or FPS are outside supported limits"));
  }
  return std::move(profile).value();
}

}  // namespace ostrel::service
