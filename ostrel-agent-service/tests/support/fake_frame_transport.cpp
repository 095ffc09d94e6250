#include "fake_frame_transport.hpp"

namespace ostrel::service::testing {

Status<std::string> FakeFrameTransport::post_frame(std::string_view, const EncodedFrame&,
                                                   std::span<const std::uint8_t>) const {
  return fail(std::string(kVerifiedPeerRequiredText));
}

Status<std::string> FakeFrameTransport::post_vp9_frame(std::string_view, std::span<const std::uint8_t>) const {
  return fail(std::string(kVerifiedPeerRequiredText));
}

bool FakeFrameTransport::can_accept_frame() const {
  std::lock_guard lock(state_->mu);
  return state_->accept;
}

bool FakeFrameTransport::h264_uses_webrtc() const { return screen_media_ready(); }

bool FakeFrameTransport::screen_media_ready() const {
  std::lock_guard lock(state_->mu);
  return state_->ready;
}

std::optional<NetworkFeedback> FakeFrameTransport::network_feedback() const {
  std::lock_guard lock(state_->mu);
  return state_->feedback;
}

std::optional<TransportFeedbackContext> FakeFrameTransport::transport_feedback_context() const {
  std::lock_guard lock(state_->mu);
  return state_->context;
}

void FakeFrameTransport::set_media_wakeup(const WakeSender& wakeup) const {
  std::lock_guard lock(state_->mu);
  state_->wakeup.emplace(wakeup);
}

NetworkKeyframePacerCounts FakeFrameTransport::network_pli_counts() const {
  std::lock_guard lock(state_->mu);
  return state_->pli;
}

Result<AgentStreamProfile, std::string> FakeFrameTransport::fetch_stream_profile(std::string_view url) const {
  std::lock_guard lock(state_->mu);
  state_->fetched.emplace_back(url);
  if (state_->profiles.empty()) return fail(std::string("no scripted stream profile"));
  auto answer = std::move(state_->profiles.front());
  state_->profiles.pop_front();
  return answer;
}

Status<std::string> FakeFrameTransport::post_h264_frame_owned(std::string_view, EncodedH264Frame frame) const {
  std::lock_guard lock(state_->mu);
  if (state_->send_error) return fail(*state_->send_error);
  state_->sent.push_back(std::move(frame));
  return {};
}

bool FakeFrameTransport::take_keyframe_request() const {
  std::lock_guard lock(state_->mu);
  ++state_->keyframe_takes;
  if (state_->keyframe_requests == 0) return false;
  --state_->keyframe_requests;
  return true;
}

Status<std::string> FakeFrameTransport::invalidate_frame_cache(std::string_view url) const {
  std::lock_guard lock(state_->mu);
  state_->invalidated.emplace_back(url);
  return {};
}

}  // namespace ostrel::service::testing
