// A FrameTransport for frame relay tests: a media peer that is ready and
// takes every unit unless the test says otherwise, scripted stream-profile
// answers, and a record of what the relay sent and asked. The relay owns the
// transport; the test keeps the shared state.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_relay/frame_transport.hpp"

namespace ostrel::service::testing {

struct FakeTransportState {
  std::mutex mu;
  bool ready = true;
  bool accept = true;
  std::optional<NetworkFeedback> feedback;
  std::optional<TransportFeedbackContext> context;
  NetworkKeyframePacerCounts pli;
  int keyframe_requests = 0;  // each take answers true once per request
  int keyframe_takes = 0;
  std::deque<Result<AgentStreamProfile, std::string>> profiles;
  std::optional<std::string> send_error;
  std::vector<EncodedH264Frame> sent;
  std::vector<std::string> fetched;
  std::vector<std::string> invalidated;
  std::optional<WakeSender> wakeup;
};

class FakeFrameTransport final : public FrameTransport {
 public:
  explicit FakeFrameTransport(std::shared_ptr<FakeTransportState> state) : state_(std::move(state)) {}

  Status<std::string> post_frame(std::string_view, const EncodedFrame&, std::span<const std::uint8_t>) const override;
  Status<std::string> post_vp9_frame(std::string_view, std::span<const std::uint8_t>) const override;
  bool can_accept_frame() const override;
  bool h264_uses_webrtc() const override;
  std::optional<NetworkFeedback> network_feedback() const override;
  void set_media_wakeup(const WakeSender& wakeup) const override;
  NetworkKeyframePacerCounts network_pli_counts() const override;
  bool screen_media_ready() const override;
  Result<AgentStreamProfile, std::string> fetch_stream_profile(std::string_view url) const override;
  Status<std::string> post_h264_frame_owned(std::string_view url, EncodedH264Frame frame) const override;
  bool take_keyframe_request() const override;
  Status<std::string> invalidate_frame_cache(std::string_view url) const override;
  std::optional<TransportFeedbackContext> transport_feedback_context() const override;

 private:
  std::shared_ptr<FakeTransportState> state_;
};

}  // namespace ostrel::service::testing
