// The installer launch gate: "updates/installer-launch-gate.json", the
// receipt the service writes before it starts an installer child and keeps
// until the installer's outcome has been reported and acknowledged. No
// installer starts while a gate or an installer result exists; the gate
// pins the update's identity and, once spawned, the child process instance,
// so a restarted service can re-attach to exactly that process.
//
// Free functions without state: each reads the file again (a bounded regular
// file, never through a link), computes its change and, just before
// writing, reads it once more and refuses to write when the bytes changed
// (the change guard). Writes go through the atomic state-file writers.
// Errors are English sentences or the system's I/O text; nothing here logs
// or retries. Any thread; the worker and the monitor threads may call them
// at nearby times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"
#include "update/agent_update/manifest.hpp"
#include "update/installer_identity.hpp"

namespace ostrel::service {

inline constexpr std::string_view kInstallerGateFileName = "installer-launch-gate.json";
inline constexpr std::string_view kInstallerResultFileName = "installer-result.json";
// The largest gate or result read (itself allowed).
inline constexpr std::uint64_t kInstallerStateFileMaxBytes = 32768;
inline constexpr std::size_t kRecoveryReasonMaxCharacters = 480;

inline constexpr std::string_view kGateIdentityMalformed = "installer launch gate identity is malformed";
inline constexpr std::string_view kResultBlocksLaunch = "an installer result already blocks a new launch";
inline constexpr std::string_view kGateNotBounded = "installer launch gate is not a bounded regular file";
inline constexpr std::string_view kGateInvalid = "installer launch gate is invalid";

// Drops U+0000..U+001F and U+007F..U+009F and keeps the first `limit`
// characters (not bytes) of what remains.
std::string sanitize_installer_text(std::string_view text, std::size_t limit);

std::filesystem::path installer_updates_directory(const std::filesystem::path& data_directory);
std::filesystem::path installer_gate_path(const std::filesystem::path& data_directory);
std::filesystem::path installer_result_path(const std::filesystem::path& data_directory);

// A state file read as the gate rules read it: metadata without following
// links, then the whole file only when it is a regular file of at most
// 32,768 bytes.
struct StateFileError {
  enum class Kind {
    kNotFound,    // nothing at the path
    kLookup,      // the metadata could not be taken: `io_text`
    kNotBounded,  // a link or junction, a directory, another kind of entry, or too large
    kRead,        // the read failed: `io_text`
  };
  Kind kind = Kind::kLookup;
  std::string io_text;
};
[[nodiscard]] Result<std::string, StateFileError> read_installer_state_file(const std::filesystem::path& path);
// Parsed as one JSON value; a repeated key is refused.
[[nodiscard]] Result<core::json::Value, std::string> parse_installer_state(std::string_view bytes);

// Publishes a new "launching" gate without replacing anything; the gate path.
[[nodiscard]] Result<std::filesystem::path, std::string> create_installer_launch_gate(
    const std::filesystem::path& data_directory, const InstallerIdentity& identity);

// GetProcessTimes' creation time; QueryFullProcessImageNameW's path as UTF-8.
[[nodiscard]] Result<std::uint64_t, std::string> process_creation_filetime(platform::ProcessHandle& process);
[[nodiscard]] Result<std::string, std::string> process_image_path(platform::ProcessHandle& process);

// Binds the spawned child (its id, creation time and image path) to the
// gate of this manifest.
[[nodiscard]] Status<std::string> record_installer_child_identity(const std::filesystem::path& data_directory,
                                                                  const core::agent_update::UpdateManifest& manifest,
                                                                  std::uint32_t child_pid,
                                                                  platform::ProcessHandle& child);

// After a failed spawn: removes the gate when it is still this launch's.
[[nodiscard]] Status<std::string> remove_owned_installer_launch_gate(const std::filesystem::path& gate_path,
                                                                     const InstallerIdentity& identity);

// Present unless the lookup says not-found; an unreadable gate counts as present.
bool installer_launch_gate_is_present(const std::filesystem::path& data_directory);

// True when the result's gate is "child_exited", false while "launching".
[[nodiscard]] Result<bool, std::string> installer_result_gate_is_child_exited(
    const std::filesystem::path& data_directory, const core::json::Value& result);
bool installer_gate_allows_result_reporting(const core::json::Value& gate);

// The pinned child has exited: "launching" becomes "child_exited". False
// when there is no gate.
[[nodiscard]] Result<bool, std::string> mark_installer_launch_gate_child_exited(
    const std::filesystem::path& data_directory, std::string_view job_id, std::string_view version,
    std::uint32_t child_pid, platform::ProcessHandle& child);

[[nodiscard]] Status<std::string> mark_installer_launch_gate_acknowledged(const std::filesystem::path& data_directory,
                                                                          const core::json::Value& result);
[[nodiscard]] Status<std::string> remove_acknowledged_installer_launch_gate(
    const std::filesystem::path& data_directory, const core::json::Value& result);

// Records why recovery is blocked (control characters dropped, at most 480
// characters); the same reason again writes nothing.
[[nodiscard]] Status<std::string> persist_installer_recovery_block_reason(const std::filesystem::path& data_directory,
                                                                          std::string_view reason);
[[nodiscard]] Status<std::string> persist_installer_recovery_block_reason(const std::filesystem::path& data_directory,
                                                                          std::string_view reason,
                                                                          const core::WallClock& clock);

// "recovery-" + 64 hex + "-" + 32 hex + ".msi", exactly 110 bytes.
bool safe_recovery_msi_name(std::string_view name);
[[nodiscard]] Result<std::filesystem::path, std::string> verified_recovery_msi_path(
    const std::filesystem::path& data_directory, std::string_view name, std::string_view expected_sha256);

// The worker's check at the top of every pass: cleans up after an
// acknowledged gate, and tells whether a "launching" gate's installer has
// durably accepted it (a matching result exists). True: accepted.
[[nodiscard]] Result<bool, std::string> reconcile_installer_launch_gate(const std::filesystem::path& data_directory);

// The change guard on its own: the file must still hold `expected` bytes.
[[nodiscard]] Status<std::string> installer_gate_unchanged(const std::filesystem::path& gate_path,
                                                           std::string_view expected, std::string_view changed_message);

}  // namespace ostrel::service
