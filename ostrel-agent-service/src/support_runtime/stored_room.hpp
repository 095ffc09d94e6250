// The stored support room "support-control.json": the newest accepted grant
// with the envelope that carried it, the console user's decision, the user
// binding it was accepted under and the grant the screen may be viewed
// under. Two processes write it (the capture helper accepts grants, the
// service stops rooms); each serialises its read-modify-write with its own
// LOCAL_STATE_LOCK, and every replacement is one atomic move, so readers
// (which take no lock) see the old or the new document whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/support_grant.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kStateUnavailable = "support_state_unavailable";
inline constexpr std::string_view kStateReparseRefused = "support_state_reparse_refused";
inline constexpr std::string_view kStateOversized = "support_state_oversized";
inline constexpr std::string_view kStateInvalid = "support_state_invalid";
inline constexpr std::string_view kStateWriteFailed = "support_state_write_failed";
inline constexpr std::string_view kStateBusy = "support_state_busy";

inline constexpr std::uint32_t kRoomSchemaVersion = 2;
inline constexpr std::uint64_t kMaxRoomBytes = 262'144;

enum class LocalDecision : std::uint8_t { kPending, kApproved, kDenied, kStopped, kRevoked };
std::string_view to_string(LocalDecision decision);
std::optional<LocalDecision> local_decision_from_string(std::string_view text);

struct PersistedControl {
  std::uint32_t schema_version = kRoomSchemaVersion;
  std::uint64_t highest_epoch = 0;
  std::string room_id;
  SupportGrant grant;
  core::SignedEnvelope envelope;
  std::uint64_t accepted_at_ms = 0;
  LocalDecision decision = LocalDecision::kPending;
  bool locally_stopped = false;
  std::optional<std::string> user_binding;
  std::optional<SupportGrant> view_grant;
  std::optional<std::string> view_user_binding;
  friend bool operator==(const PersistedControl&, const PersistedControl&) = default;
};

// Members in any order; a repeated or unknown member, a decision outside the
// five, a number outside its width, or a grant or envelope its own reader
// refuses makes the document invalid. `locally_stopped` may be absent
// (false); the two bindings and the view grant may be absent or null.
// Nothing of validate_persisted is checked here.
[[nodiscard]] Result<PersistedControl, core::json::Error> parse_persisted_control(std::string_view text);
// The written form: compact, the eleven members in declared order, no value
// as null.
[[nodiscard]] Result<std::string, core::json::Error> persisted_control_text(const PersistedControl& room);

// The eight invariants (schema 2, highest epoch the grant's and not 0, room
// ids agreeing and of the identifier alphabet, accepted_at_ms not 0, both
// bindings 64 hexadecimal digits when present): kStateInvalid.
[[nodiscard]] Status<std::string> validate_persisted(const PersistedControl& room);

// Success when nothing is at `path` or it is no link; a link gives
// kStateReparseRefused, unreadable attributes kStateUnavailable.
[[nodiscard]] Status<std::string> reject_reparse(const std::filesystem::path& path);

// The room at `path` (nothing when there is no file), checked against the
// invariants. Codes: those of reject_reparse, kStateUnavailable,
// kStateOversized (more than 256 KiB on disk), kStateInvalid.
[[nodiscard]] Result<std::optional<PersistedControl>, std::string> read_state(const std::filesystem::path& path);

// Replaces the room at `path`: the written form into a new temporary sibling
// "<path>.<pid>.<TEMP_SEQUENCE>.tmp", flushed, protected, then moved over the
// target. The caller holds LOCAL_STATE_LOCK. A failure leaves the previous
// file untouched and no temporary behind. Codes: those of reject_reparse,
// kStateInvalid, kStateOversized, kStateWriteFailed, "support_state_acl_failed".
[[nodiscard]] Status<std::string> write_state(const std::filesystem::path& path, const PersistedControl& room);

// Moves `temporary` over `target` in one step with write-through.
[[nodiscard]] Status<std::string> atomic_replace(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& target);

// TEMP_SEQUENCE: 1 for the first call of a process, then one more per call.
// Numbers the room's temporary files and the computer-use worker markers.
std::uint64_t next_temp_sequence();

// One hold of LOCAL_STATE_LOCK, the process-wide lock of the room's
// read-modify-write sequences. An exception that leaves the holder's scope
// marks the lock broken for the rest of the process: every later
// acquisition fails with kStateBusy. Release on the acquiring thread.
class LocalStateGuard {
 public:
  LocalStateGuard(LocalStateGuard&&) noexcept = default;
  LocalStateGuard& operator=(LocalStateGuard&&) noexcept = default;
  LocalStateGuard(const LocalStateGuard&) = delete;
  LocalStateGuard& operator=(const LocalStateGuard&) = delete;
  ~LocalStateGuard();

  // Releases early; idempotent.
  void release();

 private:
  friend Result<LocalStateGuard, std::string> lock_local_state();
  explicit LocalStateGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_ = 0;
};

// Waits for the lock; kStateBusy (and the lock released at once) when it
// carries the broken mark.
[[nodiscard]] Result<LocalStateGuard, std::string> lock_local_state();

// Part of reset_runtime_for_testing: clears the broken mark and restarts the
// counter at 1.
void reset_local_state_for_testing();

}  // namespace ostrel::service::support_runtime
