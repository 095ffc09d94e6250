// The "update" command (run_update): the service's update worker starts the
// staged copy "ostrel-agent-provision-update.exe" in the updates folder with
// seven name/value options and the rest of the launch identity in
// OSTREL_UPDATE_* variables. The command checks the two against each other,
// reserves the phase journal when the service asked for one, refuses to run
// over an uncollected lifecycle result, runs the update and stores the final
// record in "installer-result.json". It prints nothing on success.
//
// Single-threaded. Several runs may start at once: their journal
// reservations take turns on the reservation lock (a busy lock means no
// journal), and the install intent is published without replacing, so one
// intent authorises at most one Windows Installer run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msi_update.hpp"
#include "ostrel/platform/result.hpp"
#include "update_phase_log.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kStagedUpdateToolName = "ostrel-agent-provision-update.exe";
inline constexpr std::string_view kPhaseReservationLockName = ".update-phase-reservation.lock";
inline constexpr std::size_t kMaxPhaseJournals = 32;
inline constexpr std::size_t kMaxUpdatesFolderEntries = 4096;
inline constexpr std::string_view kUpdateFailedText =
    "MSI update failed; see the protected update result for the failure code";

// One variable of the process environment, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct UpdateArguments {
  MsiUpdateRequest request;  // without the data directory
  std::optional<std::string> diagnostic_nonce;  // OSTREL_UPDATE_DIAGNOSTIC_NONCE as given
};

// The option pairs, the launch identity, the field forms and the version
// direction, each failure with its own text.
[[nodiscard]] Result<UpdateArguments, std::string> read_update_arguments(std::span<const std::string> words,
                                                                         const EnvironmentLookup& environment);

// Reserves the journal in `updates`; nothing, and nothing reported, when any
// check or write on the way fails.
std::optional<UpdatePhaseLog> reserve_update_phase_log(const std::filesystem::path& updates,
                                                       std::string_view job_id, std::string_view version,
                                                       std::string_view nonce);

struct UpdateContext {
  std::filesystem::path data_directory;
  EnvironmentLookup environment;
  MsiUpdateRunner perform;
};

// The tool's own: the fixed data directory, the process environment and
// perform_msi_update on the host's Windows Installer.
UpdateContext default_update_context();

[[nodiscard]] Status<std::string> run_update(std::span<const std::string> words, const UpdateContext& context);

}  // namespace ostrel::provision
