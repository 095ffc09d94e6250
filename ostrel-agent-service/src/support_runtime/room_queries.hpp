// The questions the streaming, peer-input and computer-use code asks the
// stored room at the moment something is about to happen, and the local stop
// of the session status window. Each question reads the room file afresh,
// takes no lock and never fails: when the runtime is not initialised, the
// room cannot be read, or any check fails, the answer is the refusing one
// (false, or nothing). Callers ask again for every event. Any thread of
// either process, at any rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "support_runtime/support_grant.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::service::support_runtime {

// May the screen of room `room_id` be viewed now? Under the room's view
// grant: pending or approved, not "none", in force, matching the policy, the
// console user the one it was approved for. Asked by the WebRTC session,
// which ends the stream once it turns false.
bool room_view_allowed(std::string_view room_id);

// Is the current grant of `room_id` approved and in force for this console user?
bool room_live(std::string_view room_id);

// Must remote input be fenced before `envelope` goes to accept_grant? False
// only when it continues the approved room of the same epoch by a change
// that takes effect without a new confirmation; true on every failure.
// Asked by the WebRTC session and its media worker.
bool requires_input_fence(const core::SignedEnvelope& envelope);
// The same-epoch part: `stored` the room's grant, `incoming` the new one.
bool same_epoch_requires_input_fence(const SupportGrant& stored, const SupportGrant& incoming);

// May this controlled data-channel message be applied? `controller_session_id`
// and `controller_connection_id` are compared with the grant's ids (the room
// id is not compared): the WebRTC session passes the media session id of the
// signed offer it accepted and the operator connection id in decimal, with
// the message's control epoch. False while a screenshot question is pending.
bool allow_peer_input(std::string_view controller_session_id, std::string_view controller_connection_id,
                      std::uint64_t epoch);

// May the AI bridge `ai_bridge_id` drive the desktop now? Asked by the
// computer-use executor before each step; false while a screenshot question
// is pending and whenever nobody, or another logon, is at the console.
bool can_cua(std::string_view ai_bridge_id);

// The epoch under which `ai_bridge_id` may act now (the checks of can_cua
// without the screenshot question), or nothing. Asked before a run.
std::optional<std::uint64_t> current_epoch_for_bridge(std::string_view ai_bridge_id);

struct LocalStop {
  std::uint64_t epoch = 0;
  std::uint64_t grant_revision = 0;
  friend bool operator==(const LocalStop&, const LocalStop&) = default;
};
// The stopped grant of `room_id` when the console user stopped it (and its
// kind is not "none"); the WebRTC session learns the stop from it.
std::optional<LocalStop> local_stop_notification(std::string_view room_id);

// The console user's Stop (from the status window, in the service): under
// LOCAL_STATE_LOCK, room `room_id` with 1 <= epoch <= highest_epoch becomes
// "stopped" with its view grant cleared, whatever its decision. Codes:
// kNotInitialized, kStateBusy, those of read_state and write_state,
// kStateUnavailable (no room), "support_grant_superseded".
[[nodiscard]] Status<std::string> stop_room(std::string_view room_id, std::uint64_t epoch);

// Whether the tray icon shows: the Agent policy's tray mode, "inherit_local"
// taking the local preference of `state_directory`; false on every failure.
bool tray_icon_enabled(const std::filesystem::path& state_directory);

}  // namespace ostrel::service::support_runtime
