// Provisioning an installed but unprovisioned agent: the administrator picks
// the signed provisioning file, the provisioning tool beside this program
// installs, enrolls and starts the service, and the wizard shows the
// outcome, offering another file after a failure. The wizard never reads
// the file itself. Runs before any main window, on the main thread; its
// dialogs have no owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kNoFileSelected =
    "No provisioning file was selected. Ostrel Agent remains installed but unprovisioned, and its service stays "
    "disabled. Run Ostrel Admin later to retry.";
inline constexpr std::string_view kProvisioned =
    "Ostrel Agent is provisioned and its service started. The selected JSON contains a one-time enrollment token; "
    "delete that source file after enrollment.";
inline constexpr std::string_view kNotCompleted =
    "Provisioning was not completed. Ostrel Agent remains installed but unprovisioned, and its service stays "
    "disabled. Run Ostrel Admin later to retry.";
inline constexpr std::string_view kToolNotLocated = "Could not locate the installed Ostrel provisioning tool.";
inline constexpr std::string_view kDirectoryUnavailable = "The installed Ostrel directory is unavailable.";
inline constexpr std::string_view kToolNotStarted = "Could not start the Ostrel provisioning tool.";

// The tool's run is bounded far beyond any installation (it bounds its own
// outside programs at 10 minutes each).
inline constexpr std::chrono::minutes kToolTimeLimit{60};

// The reason shown for a tool that did not exit with 0: its standard error,
// trimmed, or "The provisioning tool exited with code {n}." (signed).
std::string tool_failure_reason(std::uint32_t exit_code, std::string_view standard_error);

// "ostrel-agent-provision.exe" beside the running program: nothing on
// success, else the failure reason.
[[nodiscard]] Status<std::string> run_provisioning_tool(const std::filesystem::path& config);

void run_provisioning_wizard();

}  // namespace ostrel::admin_ui
