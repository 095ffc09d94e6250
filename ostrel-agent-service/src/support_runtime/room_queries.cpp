#include "support_runtime/room_queries.hpp"

#include "policy/remote_agent_policy_runtime.hpp"
#include "policy/tray.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/user_binding.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace rap = core::remote_agent_policy;

// The room of the configured runtime, or nothing on any failure.
std::optional<PersistedControl> read_room(const RuntimeConfig& config) {
  auto room = read_state(config.state_path());
  if (!room || !room->has_value()) return std::nullopt;
  return std::move(**room);
}

const RuntimeConfig* runtime() {
  auto c = config();
  return c ? *c : nullptr;
}

bool policy_matches(const std::optional<PolicyFlags>& policy, const SupportGrant& grant) {
  return policy && policy->revision == grant.policy_revision &&
         policy->require_local_confirmation == grant.require_local_confirmation;
}

std::optional<PolicyFlags> read_policy() {
  auto policy = policy_flags();
  if (!policy) return std::nullopt;
  return *policy;
}

bool in_force(const SupportGrant& grant) { return now_ms() < grant.expires_at_ms; }

// A recorded binding absent matches anybody; a present one only that logon.
bool console_matches(const std::optional<std::string>& recorded) {
  if (!recorded) return true;
  return windows_ui::active_user_binding() == recorded;
}

bool bridge_holds(const PersistedControl& room, std::string_view bridge, const std::string& console) {
  const SupportGrant& g = room.grant;
  return room.decision == LocalDecision::kApproved && g.controller_kind == ControllerKind::kAi && g.ai_bridge_id &&
         *g.ai_bridge_id == bridge && room.user_binding && *room.user_binding == console;
}

}  // namespace

bool room_view_allowed(std::string_view room_id) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr) return false;
  auto room = read_room(*c);
  if (!room || !room->view_grant) return false;
  auto policy = read_policy();
  if (!policy || !console_matches(room->view_user_binding)) return false;
  const SupportGrant& view = *room->view_grant;
  return view.room_id == room_id &&
         (room->decision == LocalDecision::kPending || room->decision == LocalDecision::kApproved) &&
         view.controller_kind != ControllerKind::kNone && in_force(view) && policy_matches(policy, view);
}

bool room_live(std::string_view room_id) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr) return false;
  auto room = read_room(*c);
  if (!room) return false;
  auto policy = read_policy();
  if (!policy || !console_matches(room->user_binding)) return false;
  return room->room_id == room_id && room->decision == LocalDecision::kApproved && in_force(room->grant) &&
         policy_matches(policy, room->grant);
}

bool same_epoch_requires_input_fence(const SupportGrant& stored, const SupportGrant& incoming) {
  if (incoming == stored) return false;
  if (!same_controller_and_policy(stored, incoming)) return true;
  if (incoming.expires_at_ms > stored.expires_at_ms) return true;
  if (incoming.grant_revision <= stored.grant_revision) return true;
  if (incoming.participants.size() == stored.participants.size()) return true;
  if (participant_subset(incoming.participants, stored.participants)) return false;
  if (participant_subset(stored.participants, incoming.participants)) return incoming.require_local_confirmation;
  return true;
}

bool requires_input_fence(const core::SignedEnvelope& envelope) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr) return true;
  auto incoming = decode_grant(envelope, now_ms());
  if (!incoming || incoming->controller_kind == ControllerKind::kNone) return true;
  auto room = read_room(*c);
  if (!room) return true;
  if (room->room_id == incoming->room_id && room->highest_epoch == incoming->epoch &&
      room->decision == LocalDecision::kApproved) {
    return !(room->grant == *incoming) && same_epoch_requires_input_fence(room->grant, *incoming);
  }
  return true;
}

bool allow_peer_input(std::string_view controller_session_id, std::string_view controller_connection_id,
                      std::uint64_t epoch) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr || screenshot_prompt_is_active(c->state_directory)) return false;
  auto room = read_room(*c);
  if (!room || !console_matches(room->user_binding)) return false;
  const SupportGrant& g = room->grant;
  if (g.controller_kind == ControllerKind::kNone || !g.controller_session_id ||
      *g.controller_session_id != controller_session_id || !g.controller_connection_id ||
      *g.controller_connection_id != controller_connection_id || room->decision != LocalDecision::kApproved ||
      g.epoch != epoch || !in_force(g)) {
    return false;
  }
  return policy_matches(read_policy(), g);
}

bool can_cua(std::string_view ai_bridge_id) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr || screenshot_prompt_is_active(c->state_directory)) return false;
  const std::optional<std::string> console = windows_ui::active_user_binding();
  if (!console || !read_policy()) return false;
  auto room = read_room(*c);
  if (!room || !bridge_holds(*room, ai_bridge_id, *console) || !in_force(room->grant)) return false;
  return policy_matches(read_policy(), room->grant);
}

std::optional<std::uint64_t> current_epoch_for_bridge(std::string_view ai_bridge_id) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr) return std::nullopt;
  const std::optional<std::string> console = windows_ui::active_user_binding();
  if (!console) return std::nullopt;
  auto policy = read_policy();
  if (!policy) return std::nullopt;
  auto room = read_room(*c);
  if (!room || !bridge_holds(*room, ai_bridge_id, *console) || !in_force(room->grant) ||
      !policy_matches(policy, room->grant)) {
    return std::nullopt;
  }
  return room->grant.epoch;
}

std::optional<LocalStop> local_stop_notification(std::string_view room_id) {
  const RuntimeConfig* c = runtime();
  if (c == nullptr) return std::nullopt;
  auto room = read_room(*c);
  if (!room || room->room_id != room_id || room->decision != LocalDecision::kStopped ||
      room->grant.controller_kind == ControllerKind::kNone) {
    return std::nullopt;
  }
  return LocalStop{room->grant.epoch, room->grant.grant_revision};
}

Status<std::string> stop_room(std::string_view room_id, std::uint64_t epoch) {
  auto settings = config();
  if (!settings) return fail(std::move(settings).error());
  const std::filesystem::path path = (*settings)->state_path();
  auto lock = lock_local_state();
  if (!lock) return fail(std::move(lock).error());
  auto stored = read_state(path);
  if (!stored) return fail(std::move(stored).error());
  if (!stored->has_value()) return fail(std::string(kStateUnavailable));
  PersistedControl room = std::move(**stored);
  if (room.room_id != room_id || epoch < 1 || epoch > room.highest_epoch) return fail(std::string(kGrantSuperseded));
  room.decision = LocalDecision::kStopped;
  room.locally_stopped = true;
  room.view_grant.reset();
  room.view_user_binding.reset();
  return write_state(path, room);
}

bool tray_icon_enabled(const std::filesystem::path& state_directory) {
  auto configured = rap::configured_policy();
  if (!configured || configured->state != rap::ConfiguredPolicyState::kActive || !configured->policy) return false;
  switch (configured->policy->effective.tray.mode) {
    case rap::TrayMode::kEnabled:
      return true;
    case rap::TrayMode::kDisabled:
      return false;
    case rap::TrayMode::kInheritLocal:
      break;
  }
  auto local = core::tray::local_enabled(state_directory);
  return local.ok() && *local;
}

}  // namespace ostrel::service::support_runtime
