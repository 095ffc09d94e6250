// The GStreamer worker of one media peer, thread "ostrel-gstreamer-webrtc":
// it turns the browser's signed offers into sessions (admission, display
// view, fresh ICE servers, GstSession::create), forwards ICE candidates and
// support grants, hands the frame relay's access units to the session's
// appsrc through a pending queue of two, completes need-data requests, and
// once a second checks the support room and asks for statistics.
//
// It is the only thread that touches the peer's session, the only one that
// sets the session-live flag and the only one that raises the peer
// generation. It waits on its command channel; the publisher rings that
// channel after queueing a frame, so one wait covers commands, frames and
// the tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/gst_session.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/media_peer_state.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kGstWorkerThreadName = "ostrel-gstreamer-webrtc";
inline constexpr std::chrono::seconds kGstWorkerTick{1};
inline constexpr std::size_t kPendingUnitCapacity = 2;

// What the worker asks outside the peer; each member left empty is the
// real one of the process.
struct GstWorkerWorld {
  // Fresh ICE servers for an accepted offer.
  std::function<Result<std::vector<IceServer>, std::string>(const OfferSignal& offer)> fetch_ice;
  // Whether an offer without a support grant may go on.
  std::function<bool()> admit_without_grant;
  // Installs an offer's grant; the room id or the error.
  std::function<Result<std::string, std::string>(const core::SignedEnvelope& grant, ControlAckHistory& history)>
      install_grant;
  // Queues a control message's grant for the transition thread.
  std::function<void(core::SignedEnvelope grant, std::shared_ptr<ControlAckHistory> history)> queue_transition;
  std::function<bool(std::string_view room_id)> room_view_allowed;
  // Passed to each session.
  std::function<Status<std::string>(InputWorkerStart)> start_input_worker;
  std::function<bool(std::string_view promise)> hold_promise;
};

struct GstWorkerStart {
  std::shared_ptr<PeerState> peer;
  CommandReceiver commands;
  CommandSender self_commands;  // for the sessions' handlers
  FrameReceiver frames;
  SignalSender outbound;
  IceSource ice;
  std::shared_ptr<const core::input_broker::SharedCaptureBounds> capture_bounds;
  std::shared_ptr<const desktop_dispatch::DesktopStreamSnapshotLock> snapshot;
  GstWorkerWorld world;
};

// The Agent policy admits an offer without a grant: it is read, its
// remote-support component is in force and needs no local confirmation.
bool policy_admits_offer_without_grant();

// The thread body; returns at Shutdown, a closed command channel or stop.
void run_gst_worker(GstWorkerStart start);

}  // namespace ostrel::service::webrtc
