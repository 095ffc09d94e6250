// Changing the agent safely: committing a new Environment list with a
// rollback of a failed write, replacing a file atomically, restarting the
// OstrelAgent service with bounded waits, waiting for a new connected
// heartbeat, and the media diagnostics switch of the Diagnostics page.
//
// Everything here blocks (a restart up to three 60 s periods, a connection
// wait up to 315 s) and runs on worker threads; the clocks are injectable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin_ui/service_environment.hpp"
#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kRollbackUnverified =
    "Service configuration write failed and rollback could not be verified.";
inline constexpr std::string_view kTemporaryNotCreated = "Could not create temporary configuration file.";
inline constexpr std::string_view kNotPersisted = "Could not persist configuration.";
inline constexpr std::string_view kNotActivated = "Could not atomically activate configuration.";
inline constexpr std::string_view kDiagnosticsName = "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS";
inline constexpr std::string_view kRestartedText = "Agent service restarted.";
inline constexpr std::string_view kRestartFailedText =
    "Could not restart the Agent service. Check that this window is elevated.";

inline constexpr std::chrono::milliseconds kServicePoll{500};
inline constexpr std::chrono::seconds kServiceWaitLimit{60};
inline constexpr std::chrono::seconds kConnectionPoll{2};

// Writes `next`; when that fails, writes `previous` back and returns the
// first error (or kRollbackUnverified when the rollback failed too).
[[nodiscard]] Status<std::string> commit_with_rollback(const EnvironmentList& next, const EnvironmentList& previous);

// "<target>.<pid>.tmp" created new, written, flushed, moved over the target
// in one step; on failure the temporary is removed and the target untouched.
[[nodiscard]] Status<std::string> atomic_replace(const std::filesystem::path& target, std::string_view bytes);

// Stops a running service (waiting for Stopped), starts it, and waits for
// Running; true when it runs at the end. `stopped`, when given, runs once no
// instance runs, before the start.
bool restart_service(const core::Clocks& clocks = core::system_clocks(),
                     const std::function<void()>& stopped = {});
// Restarts the service and waits for a heartbeat of the restarted instance.
// The baseline is the readiness marker read once the old instance has
// stopped: one it wrote while stopping, after a changed configuration, must
// not count as the new one's.
bool restart_and_wait_for_heartbeat(const EnvironmentList& list, const std::filesystem::path& data_directory,
                                    const core::Clocks& clocks = core::system_clocks());

// min(max(interval, 5), 300) + 15 s, the interval from the list's
// OSTREL_HEARTBEAT_INTERVAL_SECONDS (30 when missing or unreadable).
std::chrono::seconds connection_wait_limit(const EnvironmentList& list);
// Until the control connection reads "connected," with the readiness
// marker's heartbeat later than `baseline` (any heartbeat without one), or
// the limit passes.
bool wait_for_heartbeat_after(std::optional<std::uint64_t> baseline, const EnvironmentList& list,
                              const core::Clocks& clocks = core::system_clocks());

// On only when the first entry of the name is exactly "1".
bool verbose_diagnostics_enabled(const EnvironmentList& list);
// Switches the entry in `current`, commits and restarts: a success or an
// error text.
[[nodiscard]] Result<std::string, std::string> update_verbose_diagnostics(
    const EnvironmentList& current, bool on, const core::Clocks& clocks = core::system_clocks());
[[nodiscard]] Result<std::string, std::string> set_verbose_diagnostics(
    bool on, const core::Clocks& clocks = core::system_clocks());
[[nodiscard]] Result<std::string, std::string> toggle_verbose_diagnostics(
    const core::Clocks& clocks = core::system_clocks());

}  // namespace ostrel::admin_ui
