// Grant acceptance: an Admin-signed support grant, received by the WebRTC
// session in the capture helper, is decoded, ordered against the stored
// room, put in force (taking the computer-use barrier where the authority
// over an existing room changes) and, where the grant asks for it,
// confirmed by the console user. It never holds LOCAL_STATE_LOCK while it
// waits (for the barrier, the user or a repeated grant's decision): it runs
// in up to three short locked phases and reads the room again after each
// wait, giving way ("support_grant_superseded") when someone else changed it.
//
// The ordering of the first phase and the records of the later phases are
// pure functions below; accept_grant drives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/support_services.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kRoomActive = "support_room_active";
inline constexpr std::string_view kEpochStale = "support_epoch_stale";
inline constexpr std::string_view kRoomClosedLocally = "support_room_closed_locally";
inline constexpr std::string_view kGrantRevisionStale = "support_grant_revision_stale";
inline constexpr std::string_view kEpochConflict = "support_epoch_conflict";
inline constexpr std::string_view kGrantExpired = "support_grant_expired";
inline constexpr std::string_view kGrantSuperseded = "support_grant_superseded";
inline constexpr std::string_view kConfirmationPending = "local_confirmation_pending";

inline constexpr std::chrono::milliseconds kDuplicateWaitLimit{300'000};
inline constexpr std::chrono::milliseconds kDuplicatePoll{100};

// Two optional bindings match when both are absent or both equal.
bool bindings_match(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Room, epoch, controller kind and ids, policy revision and both flags equal.
bool same_controller_and_policy(const SupportGrant& a, const SupportGrant& b);
// The participant count changes and one list contains the other.
bool participant_scope_update(const std::vector<SupportParticipant>& old_list,
                              const std::vector<SupportParticipant>& new_list);

// What the first phase does with a grant G against the stored room S.
struct OrderingDecision {
  enum class Action : std::uint8_t {
    kRefuse,            // `code`; nothing is written
    kReturnGrant,       // a repeat of the grant in force; nothing is written
    kWaitForDuplicate,  // a repeat of the grant awaiting its answer
    kWritePending,      // write `record` ("pending"); the later phases follow
    kUpdateInPlace,     // write `record`; done
  };
  Action action = Action::kRefuse;
  std::string code;
  bool barrier_needed = false;
  PersistedControl record;
};

// The ordering rules, first match wins. A same-epoch widening of the
// participants always goes through a pending record and the barrier, also
// without confirmation, so authority never widens while a computer-use
// worker runs; the record it ends with is that of an in-place widening.
OrderingDecision order_grant(const std::optional<PersistedControl>& stored, const SupportGrant& grant,
                             const core::SignedEnvelope& envelope, const std::optional<std::string>& binding,
                             std::uint64_t now_ms);

// The pending record of G for the stored room (keeping the room's view grant
// when the room is the same and G's kind is not "none").
PersistedControl pending_record(const std::optional<PersistedControl>& stored, const SupportGrant& grant,
                                const core::SignedEnvelope& envelope, const std::optional<std::string>& binding,
                                std::uint64_t now_ms);

// The second phase's final state of the room C that must still be the
// pending record `written`; kGrantSuperseded when it is not, or was stopped.
[[nodiscard]] Result<PersistedControl, std::string> settled_record(const PersistedControl& current,
                                                                   const PersistedControl& written,
                                                                   const SupportGrant& grant,
                                                                   const core::SignedEnvelope& envelope,
                                                                   const std::optional<std::string>& binding);

// The third phase's record after the console user answered.
[[nodiscard]] Result<PersistedControl, std::string> answered_record(const PersistedControl& current,
                                                                    const SupportGrant& grant,
                                                                    const std::optional<std::string>& binding,
                                                                    bool approved);

// Accepts the envelope; returns its grant, or an error code (this module's,
// and those of decode_grant, read_state, write_state, the barrier and the
// window). Blocks the calling thread for the whole acceptance.
[[nodiscard]] Result<SupportGrant, std::string> accept_grant(const core::SignedEnvelope& envelope);
[[nodiscard]] Result<SupportGrant, std::string> accept_grant(const core::SignedEnvelope& envelope,
                                                             SupportServices& services);

// The question for G: the support scope, the envelope's digest, the binding.
[[nodiscard]] Result<bool, std::string> request_local_confirmation(const SupportGrant& grant,
                                                                   const core::SignedEnvelope& envelope,
                                                                   std::string_view binding,
                                                                   SupportServices& services);

// Polls the room (no lock) every 100 ms until G's answer is known, at most
// 300 s and G's remaining life.
[[nodiscard]] Result<SupportGrant, std::string> wait_for_pending_duplicate(const std::filesystem::path& state_directory,
                                                                           const SupportGrant& grant,
                                                                           SupportServices& services);

}  // namespace ostrel::service::support_runtime
