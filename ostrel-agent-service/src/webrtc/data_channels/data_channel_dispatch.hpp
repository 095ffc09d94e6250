// The data-channel dispatcher: one text message a browser sent on one of
// the media session's data channels is decoded, admitted or refused in a
// fixed order (size, JSON, the optional numbers, the decode, the session,
// the identifier, control ownership, the display-view generation, the
// held-input gate, the channel), and then answered: `hello` and
// `display_frame_presented` here, input, pointer and clipboard messages by
// webrtc/remote_input.hpp.
//
// Runs only on the session's input worker thread, which passes the worker
// state in on every call, so calls for one session never overlap and that
// state needs no lock. Input and clipboard actions run on an active-desktop
// operation thread and are waited for before the reply. Refusals before
// control ownership are only logged ("Rejected ..."); from there on they are
// answered, except that a pointer message is only logged or dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/display_view_state.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "webrtc/data_channels/data_channel.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/held_inputs.hpp"
#include "webrtc/data_channels/session_services.hpp"
#include "webrtc/data_channels/state_reports.hpp"

namespace ostrel::service::webrtc {

// What one session's dispatcher works with besides the message. The
// pointers are not owned and outlive the input worker.
struct DataChannelContext {
  // From the browser's signed offer.
  std::string session_id;
  std::uint64_t expires_at_ms = 0;  // Unix ms; a message at or after it is stale
  std::uint64_t operator_connection_id = 0;

  // Shared with the capture helper loop and the media peer.
  const core::input_broker::SharedCaptureBounds* capture_bounds = nullptr;
  const desktop_dispatch::DesktopStreamSnapshotLock* snapshot = nullptr;
  const std::atomic<bool>* session_active = nullptr;
  std::atomic<bool>* keyframe_request = nullptr;
  std::function<void()> notify_media_wakeup;  // signals the frame producer

  // The offer asked for a display view: the peer's view state and its id there.
  bool display_view = false;
  std::optional<DisplayViewState> view_state;
  std::uint64_t peer_id = 0;

  // The session belongs to a support room: control is granted per epoch.
  bool grant_governed = false;

  DataChannelServices* services = &system_data_channel_services();
};

// The input worker's state, updated in place by the dispatcher.
struct DataChannelWorkerState {
  bool input_active = false;  // set by hello
  std::optional<std::uint64_t> last_pointer_seq;
  HeldInputs held;
  std::optional<std::uint64_t> held_input_generation;  // stream generation of the held input
  DataChannelRef control_channel;                      // where the last hello arrived
  std::optional<LastDesktopReport> last_desktop_state;
};

inline constexpr std::string_view kRejectedOversized = "Rejected oversized WebRTC DataChannel message";
inline constexpr std::string_view kRejectedInvalidJson = "Rejected invalid WebRTC DataChannel JSON (";
inline constexpr std::string_view kRejectedSession = "Rejected stale or mismatched WebRTC DataChannel session";
inline constexpr std::string_view kRejectedInvalidId = "Rejected WebRTC DataChannel message with invalid id";
inline constexpr std::string_view kRejectedWrongChannel = "Rejected WebRTC DataChannel message on the wrong channel";
inline constexpr std::string_view kPointerReleaseUnproven =
    "Dropped WebRTC pointer input while prior held input release is unproven";
inline constexpr std::string_view kPointerContextUnproven =
    "Dropped WebRTC pointer input while held-input context is unproven";

// Handles one message; every outcome is a reply, a log line or silence.
void dispatch_data_channel_message(InboundDataChannelMessage message, const DataChannelContext& context,
                                   DataChannelWorkerState& worker);

}  // namespace ostrel::service::webrtc
