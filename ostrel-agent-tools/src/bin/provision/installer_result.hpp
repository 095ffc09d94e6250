// "installer-result.json" in the updates folder: the durable record that
// carries one Windows Installer update from the provisioning tool to the
// service across a crash or a reboot (intent, launch receipt, final outcome).
// This module holds its writers; the records themselves are built by the
// update run and the reboot confirmation.
//
// The tool writes each record compactly with its keys in ascending byte
// order. Single-threaded tool: only its one update or confirmation thread
// writes the file; the service reads it and sees the old record or the new
// one, whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kUpdatesFolderName = "updates";
inline constexpr std::string_view kInstallerResultFileName = "installer-result.json";
// Files read for update decisions (the result, "ready.json") are regular
// files of at most this many bytes.
inline constexpr std::uint64_t kUpdateDecisionFileMaxBytes = 32768;

inline constexpr std::string_view kPriorResultPresentText =
    "a prior MSI lifecycle result must be reported before another install";

// <data directory>/updates and <data directory>/updates/installer-result.json.
std::filesystem::path updates_directory(const std::filesystem::path& data_directory);
std::filesystem::path installer_result_path(const std::filesystem::path& data_directory);

// Replaces the file at `target` in one step: the reparse-point path check
// (its text unchanged); an existing target must be a regular file of at most
// 32768 bytes ("existing MSI lifecycle result is not a bounded regular
// file"; one whose metadata cannot be read counts as absent); a new
// temporary "installer-result.<pid>.<ns since the epoch>.tmp" beside it
// ("system clock could not name an MSI lifecycle temporary", "could not
// create MSI lifecycle result temporary"), written and flushed ("could not
// persist MSI lifecycle result: " + cause) and moved over the target with
// write-through ("could not atomically replace MSI lifecycle result"). A
// failure leaves the previous file and deletes the temporary.
[[nodiscard]] Status<std::string> atomic_write_lifecycle_result(const std::filesystem::path& target,
                                                                std::string_view bytes);

// The install intent's write (and the final record of a run that published
// no intent): as atomic_write_lifecycle_result, but the temporary gets the
// target's name only when nothing is there, so that of two update runs that
// both found no result only one publishes; the other fails with
// kPriorResultPresentText and nothing of it is left.
[[nodiscard]] Status<std::string> publish_lifecycle_intent(const std::filesystem::path& target,
                                                           std::string_view bytes);

// Turns this job's intent (status "installing", msiexec_spawn_attempted
// false) into its launch receipt (msiexec_spawn_attempted true, nothing else
// changed), right before Windows Installer is started. Texts: "durable MSI
// intent disappeared before process launch", "durable MSI intent is not a
// bounded regular file", "could not read durable MSI intent before launch",
// "durable MSI intent is invalid before launch", "durable MSI intent no
// longer authorizes this one process launch" (also for a second receipt),
// "could not serialize MSI spawn marker", and the replacement's texts. A
// failure means Windows Installer must not be started.
[[nodiscard]] Status<std::string> mark_msi_spawn_attempted(const std::filesystem::path& data_directory,
                                                           std::string_view job_id);

// The compact form with keys in ascending byte order, or nothing when a
// text is not valid UTF-8.
[[nodiscard]] Result<std::string, std::string> lifecycle_record_text(const core::json::Value& record);

}  // namespace ostrel::provision
