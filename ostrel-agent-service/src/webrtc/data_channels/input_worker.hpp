// The data-channel input worker of one media session, thread
// "ostrel-webrtc-datachannel": it takes the browser's data-channel messages
// from the session's two queues (reliable first) and hands them to the
// dispatcher, answers input-fence requests from its mailbox, keeps the
// desktop and display reports flowing, reports remote-control activity to
// the tray, and ends the session when the offer expires, when its support
// room stops allowing viewing or when the peer drops the session. Whatever
// ends it, it releases the input it holds before it goes.
//
// The worker is the only consumer of its queues and of its mailbox. It reads
// the peer's atomics and clears the session-alive flag to ask for teardown;
// it never sets it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/room_queries.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/input_fence.hpp"
#include "webrtc/data_channels/input_queues.hpp"
#include "webrtc/data_channels/session_services.hpp"
#include "webrtc/media_peer_state.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kInputWorkerThreadName = "ostrel-webrtc-datachannel";
inline constexpr std::chrono::milliseconds kInputWorkerReceiveWait{100};
inline constexpr std::chrono::milliseconds kInputWorkerInstallNap{10};
inline constexpr std::chrono::seconds kActivityReportInterval{2};

// The support room questions the worker asks on every pass.
struct InputWorkerRoom {
  std::function<bool(std::string_view room_id)> view_allowed;
  std::function<std::optional<support_runtime::LocalStop>(std::string_view room_id)> local_stop;
};
InputWorkerRoom system_input_worker_room();

struct InputWorkerStart {
  std::shared_ptr<PeerState> peer;
  CommandSender commands;
  std::string session_id;
  std::optional<std::string> support_room_id;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t operator_connection_id = 0;
  std::uint64_t generation = 0;
  bool display_view = false;
  InboundEventReceiver reliable;
  InboundEventReceiver pointer;
  std::shared_ptr<const ChannelBell> bell;  // rung by both queues
  std::shared_ptr<std::atomic<bool>> session_alive;
  std::shared_ptr<std::atomic<bool>> control_open;
  std::shared_ptr<const core::input_broker::SharedCaptureBounds> capture_bounds;
  std::shared_ptr<const desktop_dispatch::DesktopStreamSnapshotLock> snapshot;
  DataChannelServices* services = &system_data_channel_services();
  InputWorkerRoom room = system_input_worker_room();
  std::shared_ptr<FenceRegistry> registry;  // null: the process's
};

// The thread body.
void run_input_worker(InputWorkerStart start);

// What a session whose input worker cannot start fails with, before the
// system's text; the session runs the body on a "ostrel-webrtc-datachannel"
// thread it joins.
inline constexpr std::string_view kInputWorkerStartFailed = "could not start WebRTC input worker: ";

}  // namespace ostrel::service::webrtc
