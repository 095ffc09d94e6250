// Windows Installer on a verified package and the agent service's health
// afterwards: msiexec.exe (by its absolute system path) with its three
// phases recorded, the service started and awaited until its readiness
// marker proves that the expected version runs and has sent a heartbeat
// since the installation, and the service stopped before a failure is
// reported. Everything blocks the calling thread; only the health wait has a
// time limit. Single-threaded tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

// Records one installer phase in the update's phase journal; an empty
// function records nothing. Writing failures are the journal's own concern.
using PhaseRecorder = std::function<void(std::string_view phase)>;

inline constexpr std::string_view kPhaseSpawnPending = "msiexec_spawn_pending";
inline constexpr std::string_view kPhaseSpawned = "msiexec_spawned";
inline constexpr std::string_view kPhaseCompleted = "msiexec_completed";

// A Windows Installer client still running after this is ended and the run
// fails as a wait failure: the installation itself goes on or rolls back
// in the installer service, and the phase journal shows it was started.
inline constexpr std::chrono::minutes kInstallerTimeLimit{60};

// "msiexec.exe" and its arguments after the program name.
struct MsiexecCommand {
  std::vector<std::string> arguments;
  std::chrono::nanoseconds time_limit = kInstallerTimeLimit;
};

// Standard input is the null device, both output streams are pipes that
// are drained (and discarded) while it runs; once it has exited, what is
// left in them is read for a short bound only (program_runner), so a child
// of the installer that keeps them open cannot hold the update. Ended at
// its time limit. Failures:
// "could not run Windows Installer", "could not wait for Windows Installer";
// an exit code is never an error here.
[[nodiscard]] Result<std::uint32_t, std::string> run_msiexec_command(const MsiexecCommand& command,
                                                                     const PhaseRecorder& record);
// "/i" <package> "/qn" "/norestart".
[[nodiscard]] Result<std::uint32_t, std::string> run_msiexec(const std::filesystem::path& package,
                                                             const PhaseRecorder& record);
// "/i" <package> "OSTREL_FORCE_DOWNGRADE=1" "/qn" "/norestart".
[[nodiscard]] Result<std::uint32_t, std::string> run_msiexec_with_authorized_downgrade(
    const std::filesystem::path& package, const PhaseRecorder& record);

// "stop" OstrelAgent, its result ignored; returns `error` unchanged.
std::string stop_service_and_return(std::string error);

inline constexpr std::chrono::seconds kHealthDeadline{480};
inline constexpr std::chrono::seconds kHealthPeriod{2};
// ready.json is read whole, up to this many bytes; larger is unreadable.
inline constexpr std::uint64_t kReadyMarkerMaxBytes = 32768;

// True once ready.json names `expected_version` with a heartbeat after
// `not_before_ms` and no later than now while OstrelAgent runs; false after
// 480 s, at once for a marker that cannot be read (other than a missing one,
// which is "not yet"), one larger than kReadyMarkerMaxBytes, or a wall
// clock before the epoch. First look at once, then every 2 s.
bool wait_for_health(const std::filesystem::path& ready_json, std::string_view expected_version,
                     std::uint64_t not_before_ms, const core::Clocks& clocks = core::system_clocks());
// For tests: what counts as the service running.
bool wait_for_health(const std::filesystem::path& ready_json, std::string_view expected_version,
                     std::uint64_t not_before_ms, const core::Clocks& clocks,
                     const std::function<bool()>& service_running);

// "start" OstrelAgent, its result ignored, then wait_for_health.
bool start_service_and_wait_for_health(const std::filesystem::path& ready_json, std::string_view expected_version,
                                       std::uint64_t not_before_ms, const core::Clocks& clocks = core::system_clocks());

}  // namespace ostrel::provision
