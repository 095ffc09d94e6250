// The frame relay's only window onto the network and the WebRTC sender.
//
// FrameTransport is what the relay calls: H.264 access units go to the
// WebRTC sender, the stream profile is polled over HTTPS, and questions
// about the viewer (can a frame be taken now, is a keyframe wanted, network
// and transport feedback, keyframe pacer counts) go to the sender's media
// peers, primary first. HttpFrameTransport is its one implementation. It is
// WebRTC-only: JPEG and VP9 frames are always refused, and without a WebRTC
// sender no frame is accepted at all; nothing is ever uploaded.
//
// WebRtcSender is the part of the WebRTC sender the transport uses; the
// sender's agent implements it and guards its own state, since the relay's
// threads call it concurrently (the stream-profile thread and the capture
// loop). publish_owned takes the unit by value and never blocks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame_relay/access_unit.hpp"
#include "frame_relay/frame_preparation.hpp"
#include "frame_relay/media_feedback.hpp"
#include "frame_relay/stream_profile.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "session_host/wake_channel.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service {

inline constexpr std::string_view kVerifiedPeerRequiredText = "verified WebRTC peer is required for screen media";
inline constexpr std::size_t kMaxStreamProfileBodyBytes = 65'536;
inline constexpr std::chrono::seconds kFrameTransportTimeout{10};

class WebRtcSender {
 public:
  virtual ~WebRtcSender() = default;
  // A verified peer's session can take a unit now (primary, else observer).
  virtual bool can_accept_frame() const = 0;
  // The primary or the observer peer is active.
  virtual bool is_active() const = 0;
  // The primary peer's sample, else the observer's.
  virtual std::optional<NetworkFeedback> network_feedback() const = 0;
  virtual std::optional<TransportFeedbackContext> transport_feedback_context() const = 0;
  virtual NetworkKeyframePacerCounts network_keyframe_pacer_counts() const = 0;
  // Each peer gets a copy.
  virtual void set_media_wakeup(const WakeSender& wakeup) = 0;
  // Asks the primary and then the observer, always both.
  virtual bool take_keyframe_request() = 0;
  // Whether a verified media peer took the unit.
  virtual bool publish_owned(EncodedH264Frame frame) = 0;
};

class FrameTransport {
 public:
  virtual ~FrameTransport() = default;
  [[nodiscard]] virtual Status<std::string> post_frame(std::string_view url, const EncodedFrame& frame,
                                                       std::span<const std::uint8_t> payload) const = 0;
  [[nodiscard]] virtual Status<std::string> post_vp9_frame(std::string_view url,
                                                           std::span<const std::uint8_t> frame) const = 0;
  virtual bool can_accept_frame() const = 0;
  virtual bool h264_uses_webrtc() const = 0;
  virtual std::optional<NetworkFeedback> network_feedback() const = 0;
  virtual void set_media_wakeup(const WakeSender& wakeup) const = 0;
  virtual NetworkKeyframePacerCounts network_pli_counts() const = 0;
  virtual bool screen_media_ready() const = 0;
  [[nodiscard]] virtual Result<AgentStreamProfile, std::string> fetch_stream_profile(std::string_view url) const = 0;
  [[nodiscard]] virtual Status<std::string> post_h264_frame_owned(std::string_view url,
                                                                  EncodedH264Frame frame) const = 0;
  virtual bool take_keyframe_request() const = 0;
  [[nodiscard]] virtual Status<std::string> invalidate_frame_cache(std::string_view url) const = 0;
  virtual std::optional<TransportFeedbackContext> transport_feedback_context() const = 0;
};

// The device id of a stream-profile URL: its second-last "/" segment, which
// must not be empty.
[[nodiscard]] Result<std::string, std::string> stream_profile_device_id(std::string_view url);

class HttpFrameTransport final : public FrameTransport {
 public:
  // No WebRTC sender yet. The HTTP client has 10 s time-outs, follows no
  // redirect and reads at most 65,536 bytes of a reply; `agent` replaces it
  // (tests give one that trusts their CA).
  explicit HttpFrameTransport(core::AgentCredentials credentials,
                              std::shared_ptr<core::HeartbeatHttpAgent> agent = nullptr);
  // With `sender` attached in place of any earlier one.
  static std::unique_ptr<HttpFrameTransport> with_webrtc(std::unique_ptr<HttpFrameTransport> transport,
                                                         std::shared_ptr<WebRtcSender> sender);

  // The client options of the stream-profile poll.
  static core::HeartbeatHttpOptions http_options();

  Status<std::string> post_frame(std::string_view url, const EncodedFrame& frame,
                                 std::span<const std::uint8_t> payload) const override;
  Status<std::string> post_vp9_frame(std::string_view url, std::span<const std::uint8_t> frame) const override;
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
  core::AgentCredentials credentials_;
  std::shared_ptr<core::HeartbeatHttpAgent> agent_;
  std::shared_ptr<WebRtcSender> sender_;
};

}  // namespace ostrel::service
