// The media signaling worker, thread "ostrel-webrtc-signaling": it keeps the
// one signaling WebSocket of the capture helper open for as long as the
// WebRTC sender runs, proves it live with Control readiness, hands verified
// inbound messages to the GStreamer worker of their route (primary or
// observer) and seals and sends what the routes queue for the browser and
// the support runtime's control acknowledgements.
//
// One thread. It shares the routes' channels, their atomics and
// acknowledgement histories, the verifier and the stop flag. It never waits
// for a GStreamer worker: a command that finds the worker's channel full
// ends that route's session (the browser is told, the worker gets its end
// once it has room again) and the connection goes on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/control_readiness.hpp"
#include "webrtc/media_peer_state.hpp"
#include "webrtc/signaling_connection.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kSignalingThreadName = "ostrel-webrtc-signaling";
inline constexpr std::size_t kOutboundPerRoutePerPass = 32;
inline constexpr std::chrono::seconds kSignalingInitialPhaseMax{2};
inline constexpr std::string_view kCommandQueueFull =
    "WebRTC GStreamer worker command queue full; ending its session";

// One route as the signaling worker serves it.
struct SignalingRoute {
  std::shared_ptr<PeerState> peer;
  CommandSender commands;
  SignalReceiver outbound;
};

struct SignalingWorkerStart {
  SignalingUrl url;
  std::string device_id;
  core::AgentCredentials credentials;
  std::shared_ptr<const core::AdminMessageVerifier> verifier;
  SignalingRoute primary;
  std::optional<SignalingRoute> observer;
  // Opens a connection; null: connect_control_signaling.
  std::function<Result<std::unique_ptr<SignalingSocket>, std::string>(const SignalingUrl&)> connect;
  // Clocks; null: the system's.
  const core::WallClock* wall = nullptr;
  const core::MonotonicClock* monotonic = nullptr;
};

// The thread body: runs until the primary peer's stop flag is set, then sends Shutdown to
// the primary route's worker.
void run_signaling_worker(SignalingWorkerStart start);

}  // namespace ostrel::service::webrtc
