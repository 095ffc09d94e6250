#include "support_runtime/acceptance.hpp"

#include <algorithm>

#include "support_runtime/runtime_config.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::service::support_runtime {
namespace {

using Action = OrderingDecision::Action;

OrderingDecision refuse(std::string_view code) {
  OrderingDecision d;
  d.action = Action::kRefuse;
  d.code = std::string(code);
  return d;
}

OrderingDecision simple(Action action) {
  OrderingDecision d;
  d.action = action;
  return d;
}

OrderingDecision write_pending(const std::optional<PersistedControl>& stored, const SupportGrant& grant,
                               const core::SignedEnvelope& envelope, const std::optional<std::string>& binding,
                               std::uint64_t now, bool barrier_needed) {
  OrderingDecision d;
  d.action = Action::kWritePending;
  d.barrier_needed = barrier_needed;
  d.record = pending_record(stored, grant, envelope, binding, now);
  return d;
}

bool stopped(const PersistedControl& room) {
  return room.decision == LocalDecision::kStopped || room.locally_stopped;
}

bool confirmation_required(const SupportGrant& grant) {
  return grant.controller_kind != ControllerKind::kNone && grant.require_local_confirmation;
}

// The checks after every wait: still in force, the same policy, the same
// console user where a user is concerned.
Status<std::string> recheck(const SupportGrant& grant, const std::optional<std::string>& binding,
                            SupportServices& services) {
  if (services.now_ms() >= grant.expires_at_ms) return fail(std::string(kGrantExpired));
  auto policy = policy_flags();
  if (!policy || policy->revision != grant.policy_revision ||
      policy->require_local_confirmation != grant.require_local_confirmation ||
      policy->show_session_window_when_tray_active != grant.show_session_window_when_tray_active) {
    return fail(std::string(kPolicyMismatch));
  }
  if (grant.controller_kind != ControllerKind::kNone && !bindings_match(services.active_user_binding(), binding)) {
    return fail(std::string(windows_ui::kConfirmationUnavailable));
  }
  return {};
}

// The room as it is now, under the lock the caller holds.
Result<PersistedControl, std::string> reread(const std::filesystem::path& path) {
  auto current = read_state(path);
  if (!current) return fail(std::move(current).error());
  if (!current->has_value()) return fail(std::string(kStateUnavailable));
  return std::move(**current);
}

}  // namespace

bool bindings_match(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

bool same_controller_and_policy(const SupportGrant& a, const SupportGrant& b) {
  return a.room_id == b.room_id && a.epoch == b.epoch && a.controller_kind == b.controller_kind &&
         a.controller_session_id == b.controller_session_id &&
         a.controller_connection_id == b.controller_connection_id && a.ai_bridge_id == b.ai_bridge_id &&
         a.policy_revision == b.policy_revision && a.require_local_confirmation == b.require_local_confirmation &&
         a.show_session_window_when_tray_active == b.show_session_window_when_tray_active;
}

bool participant_scope_update(const std::vector<SupportParticipant>& old_list,
                              const std::vector<SupportParticipant>& new_list) {
  if (old_list.size() == new_list.size()) return false;
  return participant_subset(new_list, old_list) || participant_subset(old_list, new_list);
}

PersistedControl pending_record(const std::optional<PersistedControl>& stored, const SupportGrant& grant,
                                const core::SignedEnvelope& envelope, const std::optional<std::string>& binding,
                                std::uint64_t now) {
  const bool same_room = stored && stored->room_id == grant.room_id;
  PersistedControl record;
  record.highest_epoch = grant.epoch;
  record.room_id = grant.room_id;
  record.grant = grant;
  record.envelope = envelope;
  record.accepted_at_ms = now;
  record.decision = LocalDecision::kPending;
  record.locally_stopped = same_room && stopped(*stored);
  record.user_binding = binding;
  if (grant.controller_kind != ControllerKind::kNone && same_room && stored->view_grant) {
    record.view_grant = stored->view_grant;
    record.view_user_binding = stored->view_user_binding;
  }
  return record;
}

OrderingDecision order_grant(const std::optional<PersistedControl>& stored, const SupportGrant& g,
                             const core::SignedEnvelope& e, const std::optional<std::string>& b0, std::uint64_t now) {
  const bool kind_none = g.controller_kind == ControllerKind::kNone;
  // No room yet.
  if (!stored) return write_pending(stored, g, e, b0, now, kind_none);
  const PersistedControl& s = *stored;
  // Another room: it gives way only once it ended or expired.
  if (s.room_id != g.room_id) {
    const bool active = (s.decision == LocalDecision::kPending || s.decision == LocalDecision::kApproved ||
                         s.decision == LocalDecision::kDenied) &&
                        now < s.grant.expires_at_ms;
    if (active) return refuse(kRoomActive);
    return write_pending(stored, g, e, b0, now, kind_none);
  }
  // An older epoch.
  if (g.epoch < s.highest_epoch) return refuse(kEpochStale);
  // A new epoch.
  if (g.epoch > s.highest_epoch) {
    if (kind_none) return write_pending(stored, g, e, b0, now, true);
    if (stopped(s)) return refuse(kRoomClosedLocally);
    if (s.decision == LocalDecision::kDenied) return refuse(kConfirmationDenied);
    return write_pending(stored, g, e, b0, now, true);
  }
  // The same grant again.
  if (g == s.grant) {
    switch (s.decision) {
      case LocalDecision::kPending:
        return simple(Action::kWaitForDuplicate);
      case LocalDecision::kApproved:
      case LocalDecision::kRevoked:
        return simple(Action::kReturnGrant);
      case LocalDecision::kDenied:
        return refuse(kConfirmationDenied);
      case LocalDecision::kStopped:
        if (kind_none) return write_pending(stored, g, e, b0, now, true);
        return refuse(kRoomClosedLocally);
    }
  }
  // Ending the room within the epoch.
  if (kind_none) {
    if (g.grant_revision <= s.grant.grant_revision) return refuse(kGrantRevisionStale);
    return write_pending(stored, g, e, b0, now, true);
  }
  // A change of the participants within the epoch.
  if (stopped(s)) return refuse(kRoomClosedLocally);
  if (s.decision == LocalDecision::kDenied) return refuse(kConfirmationDenied);
  if (g.grant_revision <= s.grant.grant_revision) return refuse(kGrantRevisionStale);
  if (!same_controller_and_policy(s.grant, g) || g.expires_at_ms > s.grant.expires_at_ms ||
      !participant_scope_update(s.grant.participants, g.participants)) {
    return refuse(kEpochConflict);
  }
  const bool narrowing = participant_subset(g.participants, s.grant.participants);
  const bool widening = participant_subset(s.grant.participants, g.participants);
  if (!narrowing && !widening) return refuse(kEpochConflict);
  const bool user_changed = g.require_local_confirmation && !bindings_match(s.user_binding, b0);
  if (s.decision == LocalDecision::kApproved && narrowing && !user_changed) {
    OrderingDecision d;
    d.action = Action::kUpdateInPlace;
    d.record = s;
    d.record.grant = g;
    d.record.envelope = e;
    d.record.accepted_at_ms = now;
    d.record.view_grant = g;
    if (g.require_local_confirmation) {
      d.record.view_user_binding = s.user_binding;
    } else {
      d.record.user_binding = b0;
      d.record.view_user_binding = b0;
    }
    return d;
  }
  if (widening) return write_pending(stored, g, e, b0, now, true);
  return write_pending(stored, g, e, b0, now, s.decision == LocalDecision::kApproved && user_changed);
}

Result<PersistedControl, std::string> settled_record(const PersistedControl& current, const PersistedControl& written,
                                                     const SupportGrant& grant, const core::SignedEnvelope& envelope,
                                                     const std::optional<std::string>& binding) {
  if (current.highest_epoch != written.highest_epoch || current.room_id != written.room_id ||
      current.envelope.payload_b64 != envelope.payload_b64) {
    return fail(std::string(kGrantSuperseded));
  }
  PersistedControl next = current;
  if (grant.controller_kind == ControllerKind::kNone) {
    next.decision = LocalDecision::kRevoked;
    next.view_grant.reset();
    next.view_user_binding.reset();
    return next;
  }
  if (stopped(current)) return fail(std::string(kGrantSuperseded));
  if (confirmation_required(grant)) {
    next.decision = LocalDecision::kPending;
  } else {
    next.decision = LocalDecision::kApproved;
    next.view_grant = grant;
    next.view_user_binding = binding;
  }
  return next;
}

Result<PersistedControl, std::string> answered_record(const PersistedControl& current, const SupportGrant& grant,
                                                      const std::optional<std::string>& binding, bool approved) {
  const bool answerable = current.decision == LocalDecision::kPending ||
                          current.decision == LocalDecision::kApproved || current.decision == LocalDecision::kDenied;
  if (current.highest_epoch != grant.epoch || current.room_id != grant.room_id || !(current.grant == grant) ||
      !answerable) {
    return fail(std::string(kGrantSuperseded));
  }
  PersistedControl next = current;
  if (approved) {
    next.decision = LocalDecision::kApproved;
    next.view_grant = grant;
    next.view_user_binding = binding;
  } else {
    next.decision = LocalDecision::kDenied;
  }
  return next;
}

Result<bool, std::string> request_local_confirmation(const SupportGrant& grant, const core::SignedEnvelope& envelope,
                                                     std::string_view binding, SupportServices& services) {
  const UiScope scope = SupportScope{grant};
  return services.ask(scope, digest_envelope(envelope), binding);
}

Result<SupportGrant, std::string> wait_for_pending_duplicate(const std::filesystem::path& state_directory,
                                                             const SupportGrant& grant, SupportServices& services) {
  const std::uint64_t now = services.now_ms();
  const std::uint64_t remaining =
      now == 0 ? grant.expires_at_ms : (grant.expires_at_ms > now ? grant.expires_at_ms - now : 0);
  const auto limit = std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(kDuplicateWaitLimit.count()));
  const auto deadline = services.monotonic_now() + std::chrono::milliseconds(limit);
  const std::filesystem::path path = state_directory / std::string(kStateFileName);
  for (;;) {
    auto room = read_state(path);
    if (!room) return fail(std::move(room).error());
    if (!room->has_value()) return fail(std::string(kStateUnavailable));
    const PersistedControl& current = **room;
    if (!(current.grant == grant)) return fail(std::string(kGrantSuperseded));
    switch (current.decision) {
      case LocalDecision::kPending:
        if (services.monotonic_now() >= deadline) return fail(std::string(kConfirmationPending));
        services.sleep_for(kDuplicatePoll);
        continue;
      case LocalDecision::kDenied:
        return fail(std::string(kConfirmationDenied));
      case LocalDecision::kStopped:
        return fail(std::string(kRoomClosedLocally));
      case LocalDecision::kApproved:
      case LocalDecision::kRevoked:
        return grant;
    }
  }
}

Result<SupportGrant, std::string> accept_grant(const core::SignedEnvelope& envelope) {
  return accept_grant(envelope, system_services());
}

Result<SupportGrant, std::string> accept_grant(const core::SignedEnvelope& envelope, SupportServices& services) {
  auto settings = config();
  if (!settings) return fail(std::move(settings).error());
  const RuntimeConfig& c = **settings;
  const std::filesystem::path path = c.state_path();
  const std::uint64_t now = services.now_ms();
  auto decoded = decode_grant(envelope, now);
  if (!decoded) return fail(std::move(decoded).error());
  const SupportGrant& grant = *decoded;
  const std::optional<std::string> binding = services.active_user_binding();

  // First phase: ordering, under the lock.
  services.phase_started(AcceptancePhase::kOrdering);
  OrderingDecision decision;
  {
    auto lock = lock_local_state();
    if (!lock) return fail(std::move(lock).error());
    auto stored = read_state(path);
    if (!stored) return fail(std::move(stored).error());
    decision = order_grant(*stored, grant, envelope, binding, now);
    if (decision.action == Action::kWritePending || decision.action == Action::kUpdateInPlace) {
      if (auto written = write_state(path, decision.record); !written) return fail(written.error());
    }
  }
  switch (decision.action) {
    case Action::kRefuse:
      return fail(std::move(decision.code));
    case Action::kReturnGrant:
    case Action::kUpdateInPlace:
      return grant;
    case Action::kWaitForDuplicate:
      services.phase_started(AcceptancePhase::kWaitingForDuplicate);
      return wait_for_pending_duplicate(c.state_directory, grant, services);
    case Action::kWritePending:
      break;
  }

  // Second phase: the barrier where needed, then the final or pending state.
  // The hold is declared before the lock, so the lock goes first.
  services.phase_started(AcceptancePhase::kSettling);
  {
    BarrierHold barrier;
    if (decision.barrier_needed) {
      auto held = services.acquire_cua_barrier(kMaxBarrierWait);
      if (!held) return fail(std::move(held).error());
      barrier = std::move(held).value();
    }
    auto lock = lock_local_state();
    if (!lock) return fail(std::move(lock).error());
    auto current = reread(path);
    if (!current) return fail(std::move(current).error());
    if (auto fresh = recheck(grant, binding, services); !fresh) return fail(fresh.error());
    auto settled = settled_record(*current, decision.record, grant, envelope, binding);
    if (!settled) return fail(std::move(settled).error());
    if (auto written = write_state(path, *settled); !written) return fail(written.error());
  }
  if (!confirmation_required(grant)) return grant;

  // Third phase: the console user's answer, then its record.
  services.phase_started(AcceptancePhase::kConfirming);
  if (!binding) return fail(std::string(windows_ui::kConfirmationUnavailable));
  auto answer = request_local_confirmation(grant, envelope, *binding, services);
  if (!answer) return fail(std::move(answer).error());
  services.phase_started(AcceptancePhase::kRecording);
  {
    auto lock = lock_local_state();
    if (!lock) return fail(std::move(lock).error());
    auto current = reread(path);
    if (!current) return fail(std::move(current).error());
    if (auto fresh = recheck(grant, binding, services); !fresh) return fail(fresh.error());
    auto answered = answered_record(*current, grant, binding, *answer);
    if (!answered) return fail(std::move(answered).error());
    if (auto written = write_state(path, *answered); !written) return fail(written.error());
  }
  if (!*answer) return fail(std::string(kConfirmationDenied));
  return grant;
}

}  // namespace ostrel::service::support_runtime
