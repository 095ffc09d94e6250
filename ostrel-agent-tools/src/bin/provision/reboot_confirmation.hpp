// The "confirm-reboot" command (confirm_rebooted_msi_update): settles what
// became of an update whose result was left "installing" or
// "reboot_pending". PENDING while the boot is the one pinned before the
// installer ran; VERIFIED when the pinned target is installed and proves
// fresh health while Windows Installer is held quiet; FAILED_PREVIOUS when
// the job provably never launched Windows Installer and the previous version
// is intact and healthy (the one case that writes: the result becomes
// "failed"). Everything else is an error and leaves every file as it was.
//
// Also the small operations the update run uses around its recovery copy and
// readiness marker. Single-threaded tool; one pass, no waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "command_line.hpp"
#include "msi_facilities.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kReadinessMarkerName = "ready.json";
inline constexpr std::string_view kIdentityRecordName = "device-identity.json";
inline constexpr std::uint64_t kIdentityRecordMaxBytes = 16384;
inline constexpr std::uint64_t kHealthFreshnessMs = 480000;

// The pending result's fields this command reads, checked in the order the
// command gives its texts.
struct PendingResult {
  std::string status;
  bool msiexec_spawn_attempted = false;
  std::string version;
  std::uint64_t msi_contract = 1;  // absent or not an unsigned integer: 1
  std::string artifact_sha256;
  std::string signer_thumbprint;
  std::string previous_version;
  std::string pre_install_boot_id;
  std::string recovery_msi_name;
  std::string recovery_msi_sha256;
  std::string recovery_msi_signer;
  std::string identity_record_sha256;
  bool force_downgrade = false;
};

// The bytes of "installer-result.json" read as this job's pending result:
// status, job, versions and pins, each of its form.
[[nodiscard]] Result<PendingResult, std::string> read_pending_result(std::string_view bytes,
                                                                     std::string_view job_id);

// The members of "ready.json" the checks look at; each absent when missing
// or of another type.
struct ReadinessMarker {
  std::optional<std::string> version;
  std::optional<std::string> boot_id;  // null: the writer did not know it
  std::optional<std::uint64_t> heartbeat_at_ms;
};
// Nothing when the text is not a JSON object.
std::optional<ReadinessMarker> parse_readiness_marker(std::string_view bytes);

// The boot GUID as 36 lower-case characters, or "could not obtain a valid
// Windows boot identifier" (a failed query, an all-zero GUID).
[[nodiscard]] Result<std::string, std::string> windows_boot_identifier();

// False when `current` is empty; else true when the two differ in length or
// under ASCII case folding.
bool boot_identifier_changed(std::string_view prior, std::string_view current);

enum class ReconcileAction { kWait = 0, kReconcile = 1, kUnsupported = 2 };
ReconcileAction msi_reconcile_action(std::string_view status, bool boot_changed);

// True only when the marker reads (regular, at most 32768 bytes) and parses,
// its version equals `version` byte for byte, its heartbeat lies between
// 480000 ms before now and now (a clock before 1970 fails), and the service
// runs. Never an error.
bool current_agent_health_matches(const std::filesystem::path& marker, std::string_view version,
                                  const MsiFacilities& msi, const core::WallClock& clock);

// 16 bytes of the secure random source as 32 lower-case hex digits; "could
// not generate recovery MSI attempt identity".
[[nodiscard]] Result<std::string, std::string> random_recovery_attempt_id();

// Deletes the readiness marker; a missing one is success, any other failure
// "could not clear stale update health marker".
[[nodiscard]] Status<std::string> clear_stale_update_health_marker(const std::filesystem::path& marker);

// Deletes the recovery copy only after exit code 0 and when this run made
// it; the outcome is not reported.
void cleanup_recovery_msi_after_success(const std::filesystem::path& copy, std::uint32_t exit_code, bool created);

struct RebootConfirmationContext {
  std::filesystem::path data_directory;
  MsiFacilities msi;
  const core::WallClock* clock = nullptr;
};

// The tool's own: the fixed data directory, the host's facilities, the
// system clock.
RebootConfirmationContext default_reboot_confirmation_context();

[[nodiscard]] Result<RebootConfirmation, std::string> confirm_rebooted_msi_update(
    std::string_view job_id, const RebootConfirmationContext& context);

}  // namespace ostrel::provision
