// The two installer launches of self-update, each behind the launch gate
// and handed to an installer child monitor:
// - a Windows Installer package through a private copy of the provisioning
//   tool staged in "updates" ("ostrel-agent-provision-update.exe update ...");
// - a ZIP package through Windows PowerShell (by its absolute path below the
//   system directory) with the fixed ZIP update script, every value passed
//   in the environment.
// Both return once the child runs and the monitor owns it; they never wait
// for the child, read its output or end it. The child gets no job, no
// creation flags and the default standard handles, and outlives the service.
//
// Called on the update worker thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"
#include "update/agent_update/manifest.hpp"
#include "update/installer_monitor.hpp"

namespace ostrel::service {

inline constexpr std::string_view kInstalledProvisioningTool = "ostrel-agent-provision.exe";
inline constexpr std::string_view kStagedProvisioningTool = "ostrel-agent-provision-update.exe";

// The seams of a launch. Defaults: the process's own environment variables,
// its executable, the secure random source, the detached start and monitors
// that report through the update client.
struct InstallerLaunchHooks {
  // 16 random bytes, or nothing when the source fails.
  std::function<std::optional<std::vector<std::uint8_t>>()> nonce_bytes;
  // Starts the child (tests count or fail starts here).
  std::function<Result<std::unique_ptr<platform::DetachedProcess>, platform::IoError>(
      const platform::DetachedProcessOptions&)>
      start;
  // Starts the monitor for the launch; by default InstallerChildMonitor::start.
  std::function<Result<InstallerChildMonitor, std::string>(InstallerWatch)> start_monitor;
  // The failure reporter the monitor gets.
  InstallerFailureReporter report_failure;
  // The installation folder; by default the running executable's folder.
  std::optional<std::filesystem::path> installation_directory;
};

// The folder of the running service executable, or the failed lookup's
// text ("service executable has no parent directory" for a bare name).
[[nodiscard]] Result<std::filesystem::path, std::string> service_installation_directory();

// The environment of the MSI update child: the service's own, then the four
// update variables set and the diagnostic nonce removed and set again only
// when one was made.
std::vector<std::string> msi_update_environment(std::vector<std::string> service_environment,
                                                const core::agent_update::UpdateManifest& manifest,
                                                const std::optional<std::string>& nonce);
// "update --msi ... --force-downgrade 1|0", the package named by its drive
// path. Fails for a package no drive holds.
Result<std::vector<std::string>, std::string> msi_update_arguments(
    const std::filesystem::path& msi_path, const core::agent_update::UpdateManifest& manifest);

[[nodiscard]] Status<std::string> launch_msi_update(const std::filesystem::path& msi_path,
                                                    const core::agent_update::UpdateManifest& manifest,
                                                    const core::agent_update::AgentUpdater& updater,
                                                    const InstallerActiveGuard& guard);
[[nodiscard]] Status<std::string> launch_msi_update(const std::filesystem::path& msi_path,
                                                    const core::agent_update::UpdateManifest& manifest,
                                                    const InstallerActiveGuard& guard,
                                                    const InstallerLaunchHooks& hooks);

// The staging folder of a package: its extension replaced by "extract".
std::filesystem::path zip_staging_directory(const std::filesystem::path& package_path);

struct ZipLaunchPaths {
  std::filesystem::path package;
  std::filesystem::path install_directory;
  std::filesystem::path data_directory;
};
// The service's environment with the seventeen ZIP update variables set;
// the paths in them are drive paths. Fails for a path no drive holds.
Result<std::vector<std::string>, std::string> zip_update_environment(
    std::vector<std::string> service_environment, const ZipLaunchPaths& paths,
    const core::agent_update::UpdateManifest& manifest, std::string_view current_sha256);
// "-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>".
std::vector<std::string> zip_update_arguments();

[[nodiscard]] Status<std::string> launch_package_installer(const std::filesystem::path& package_path,
                                                           const core::agent_update::UpdateManifest& manifest,
                                                           std::string_view current_sha256,
                                                           const core::agent_update::AgentUpdater& updater,
                                                           const InstallerActiveGuard& guard);
[[nodiscard]] Status<std::string> launch_package_installer(const std::filesystem::path& package_path,
                                                           const core::agent_update::UpdateManifest& manifest,
                                                           std::string_view current_sha256,
                                                           const InstallerActiveGuard& guard,
                                                           const InstallerLaunchHooks& hooks);

}  // namespace ostrel::service
