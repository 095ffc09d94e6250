// The reports a connected viewer gets on the control channel of its last
// hello: "desktop_state" (what the console shows and whether remote input
// can work there), and with display views "display_topology" and
// "display_state". Each input worker owns one report state of each kind and
// calls these on its own thread on every pass; the dispatcher also calls the
// desktop report after a pointer message. The snapshot and capture-bounds
// locks are held only to copy, one at a time, never across the probe or a
// send. Nothing here writes a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "capture/display_view_state.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "policy/console_policy.hpp"
#include "webrtc/data_channels/data_channel.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/session_services.hpp"

namespace ostrel::service::webrtc {

// An unchanged desktop state is sent again after this long.
inline constexpr std::chrono::milliseconds kDesktopReportRepeat{500};

// What the last desktop report was made of. Absent at worker start and
// whenever the control channel closed, so the next report goes out at once.
struct LastDesktopReport {
  std::optional<std::string> desktop_name;
  std::optional<std::string> capture_backend;
  std::optional<std::string> encoder_acceleration;
  std::uint64_t generation = 0;
  bool live_media = false;
  bool bounds_known = false;
  std::chrono::steady_clock::time_point sent_at;
};

// The last pair of display messages sent.
struct LastDisplayReport {
  core::json::Value topology;
  core::json::Value state;
};

// What the console shows, as the browser is told: the state text ("desktop",
// "locked", "sign_in", "secure_desktop", "switching" or "unavailable") and
// whether remote input is allowed there.
struct DesktopReportState {
  std::string state;
  bool input_available = false;
};

// The state of a streamed desktop: without a name "unavailable", without
// live media "switching", without bounds "unavailable", otherwise the phase
// probed on an active-desktop operation thread on that desktop (any failure
// "unavailable"); input available by the probed state and the console policy.
DesktopReportState desktop_report_state(const desktop_dispatch::DesktopStreamSnapshot& snapshot, bool bounds_known,
                                        DataChannelServices& services);

// Sends "desktop_state" on the control channel when the state changed or
// 500 ms passed since the last send; with no control channel nothing is
// sent and nothing recorded.
void send_desktop_state_if_changed(const DataChannelRef& control_channel, std::optional<LastDesktopReport>& last,
                                   std::string_view session_id, std::uint64_t operator_connection_id,
                                   const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                                   const core::input_broker::SharedCaptureBounds& capture_bounds,
                                   DataChannelServices& services = system_data_channel_services());

// Sends "display_topology" then "display_state" when either differs from
// the last pair sent, for a view of peer `peer_id` whose topology belongs to
// `session_id`.
void send_display_state_if_changed(const DataChannelRef& control_channel, std::optional<LastDisplayReport>& last,
                                   std::string_view session_id, const DisplayViewState& view, std::uint64_t peer_id);

}  // namespace ostrel::service::webrtc
