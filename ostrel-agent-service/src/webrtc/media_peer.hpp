// The WebRTC sender of the capture helper: WebRtcAgent holds the primary
// media peer (the operator's browser; it owns the one signaling connection)
// and the observer peer (a second browser watching the same desktop, whose
// signaling travels over the primary's connection). Each peer runs its own
// GStreamer worker and shares nothing with the other but the frames: every
// access unit is offered to the primary first, then to the observer, and
// every feedback question asks the primary first.
//
// The frame relay's threads call the agent concurrently; nothing here waits
// (the drop of a peer only offers its worker Shutdown).
// The threads a peer starts are detached and leave on their own once the
// peer has gone (the stop flag, Shutdown, or closed channels).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/named_thread.hpp"
#include "capture/display_view_state.hpp"
#include "frame_relay/frame_transport.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/gst_worker.hpp"
#include "webrtc/media_peer_state.hpp"
#include "webrtc/signaling_worker.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kRequiresHttpsEndpoint = "WebRTC signalling requires an https Control endpoint";
inline constexpr std::string_view kInvalidDeviceId = "invalid device id for WebRTC signalling";
inline constexpr std::string_view kObserverAlreadyOwned = "observer signaling already owned";

// What the sender starts with (the capture helper's shared values).
struct WebRtcStart {
  std::string control_endpoint;
  std::string device_id;
  std::shared_ptr<const core::input_broker::SharedCaptureBounds> capture_bounds;
  std::shared_ptr<const desktop_dispatch::DesktopStreamSnapshotLock> snapshot;
  core::AgentCredentials credentials;
  std::shared_ptr<const core::AdminMessageVerifier> verifier;
  // Tests replace parts of the world of the workers; empty members are real.
  GstWorkerWorld world;
  std::function<Result<std::unique_ptr<SignalingSocket>, std::string>(const SignalingUrl&)> connect;
};

// The observer's ends, moved into the primary's signaling worker.
struct ObserverRoute {
  std::shared_ptr<PeerState> peer;
  CommandSender commands;
  SignalReceiver outbound;
};

// "wss://{endpoint after https://}/agents/{device}/webrtc/ws" and
// "{endpoint without trailing /}/agents/{device}/webrtc/config".
[[nodiscard]] Result<SignalingUrl, std::string> media_signaling_url(std::string_view endpoint,
                                                                    std::string_view device_id);
std::string media_ice_config_url(std::string_view endpoint, std::string_view device_id);

class MediaPeer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<MediaPeer>, std::string> start(const WebRtcStart& start,
                                                                             DisplayViewState view,
                                                                             std::optional<ObserverRoute> observer,
                                                                             bool owns_signaling);
  // Clears session-live, sets stop and offers Shutdown without waiting.
  ~MediaPeer();
  MediaPeer(const MediaPeer&) = delete;
  MediaPeer& operator=(const MediaPeer&) = delete;

  // Offers one unit to this peer; whether the peer took it. Called from the
  // frame relay's publishing thread only. A peer that still holds a unit was
  // not the one that asked for this unit (the other peer was): it skips it,
  // and every later unit up to the next keyframe, which it asks for through
  // its keyframe pacer, rather than having its session ended for falling
  // behind.
  bool offer(EncodedH264Frame frame);
  bool can_accept_frame() const;
  std::optional<NetworkFeedback> network_feedback() const;
  std::optional<TransportFeedbackContext> transport_feedback_context() const;
  bool take_keyframe_request();
  void set_media_wakeup(WakeSender wakeup);
  NetworkKeyframePacerCounts pacer_counts() const;

  // The observer route of this peer (its receiver taken out of the slot).
  [[nodiscard]] Result<ObserverRoute, std::string> take_observer_route();

  const std::shared_ptr<PeerState>& state() const { return state_; }

 private:
  MediaPeer() = default;
  void end_session_from_publish();

  std::shared_ptr<PeerState> state_;
  // The peer generation whose stream has a gap; 0: none.
  std::uint64_t gap_generation_ = 0;
  SignalSender outbound_;
  FrameSender frames_;
  CommandSender commands_;
  std::mutex receiver_mu_;
  std::optional<SignalReceiver> receiver_slot_;
  // Both watch the peer's stop flag; the peer joins them when it goes.
  core::NamedThread signaling_;
  core::NamedThread gst_worker_;
};

class WebRtcAgent final : public WebRtcSender {
 public:
  // Observer first, its route moved into the primary. The error text is the
  // peers' own.
  [[nodiscard]] static Result<std::shared_ptr<WebRtcAgent>, std::string> start(const WebRtcStart& start,
                                                                               DisplayViewState primary_view);

  bool publish_owned(EncodedH264Frame frame) override;
  bool publish(const EncodedH264Frame& frame) { return publish_owned(frame); }
  bool can_accept_frame() const override;
  bool is_active() const override;
  std::optional<NetworkFeedback> network_feedback() const override;
  std::optional<TransportFeedbackContext> transport_feedback_context() const override;
  NetworkKeyframePacerCounts network_keyframe_pacer_counts() const override;
  void set_media_wakeup(const WakeSender& wakeup) override;
  bool take_keyframe_request() override;

  MediaPeer& primary() { return *primary_; }
  MediaPeer& observer() { return *observer_; }

 private:
  WebRtcAgent(std::unique_ptr<MediaPeer> primary, std::unique_ptr<MediaPeer> observer)
      : primary_(std::move(primary)), observer_(std::move(observer)) {}
  std::unique_ptr<MediaPeer> primary_;
  std::unique_ptr<MediaPeer> observer_;
};

}  // namespace ostrel::service::webrtc
