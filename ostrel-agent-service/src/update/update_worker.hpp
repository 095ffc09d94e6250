// The update worker: the loop on "ostrel-update-poll" that drives
// self-update. Every 15 s a pass reconciles the installer launch gate,
// delivers queued reports, checks for an Admin-signed manifest on its own
// cadence (60 s, 900 s after a launch, a back-off after failures), decides
// about a manifest (launch, reject with a report, or drop), and settles what
// earlier installers left behind. At its start it re-attaches to an
// installer child that a previous run launched.
//
// The worker's thread alone uses its client; the installer active guard is
// shared with the installer child monitors. The stop flag is read at the top
// of every pass and after every 250 ms slice of the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "update/agent_update/manifest.hpp"
#include "update/agent_update/updater.hpp"
#include "update/installer_monitor.hpp"
#include "update/installer_outcome.hpp"

namespace ostrel::service {

inline constexpr std::chrono::milliseconds kUpdatePassSlice{250};
inline constexpr int kUpdatePassSlices = 60;
inline constexpr std::chrono::seconds kIdleCheckInterval{60};
inline constexpr std::chrono::seconds kPostLaunchCheckInterval{900};
inline constexpr std::chrono::seconds kMaxCheckDelay{1800};

inline constexpr std::string_view kDowngradeRejected = "server offered a downgrade; update rejected";
inline constexpr std::string_view kForceDowngradeUnavailable =
    "force downgrade temporarily unavailable pending Windows validation";

// What the worker needs of the update client and the launchers.
class UpdateWorkerClient : public OutcomeReporter {
 public:
  [[nodiscard]] virtual Result<core::agent_update::UpdateCheck, std::string> poll(
      std::string_view current_version, std::string_view current_sha256) const = 0;
  [[nodiscard]] virtual Result<std::filesystem::path, std::string> download_artifact(
      const core::agent_update::UpdateManifest& manifest) const = 0;
  [[nodiscard]] virtual Status<std::string> record_phase(std::string_view job_id, std::string_view version,
                                                         std::string_view phase, std::string_view status,
                                                         std::optional<std::string_view> error) const = 0;
  [[nodiscard]] virtual Status<std::string> launch_msi(const std::filesystem::path& package,
                                                       const core::agent_update::UpdateManifest& manifest,
                                                       const InstallerActiveGuard& guard) const = 0;
  [[nodiscard]] virtual Status<std::string> launch_package(const std::filesystem::path& package,
                                                           const core::agent_update::UpdateManifest& manifest,
                                                           std::string_view current_sha256,
                                                           const InstallerActiveGuard& guard) const = 0;
};

// The client over the worker's AgentUpdater and the real launchers.
class UpdaterWorkerClient final : public UpdateWorkerClient {
 public:
  explicit UpdaterWorkerClient(core::agent_update::AgentUpdater updater) : updater_(std::move(updater)) {}
  Result<core::agent_update::UpdateReport, std::string> queue_report(core::agent_update::UpdateReport r) const override;
  Status<std::string> flush_reports() const override;
  Result<core::agent_update::UpdateCheck, std::string> poll(std::string_view v, std::string_view sha) const override;
  Result<std::filesystem::path, std::string> download_artifact(
      const core::agent_update::UpdateManifest& manifest) const override;
  Status<std::string> record_phase(std::string_view job_id, std::string_view version, std::string_view phase,
                                   std::string_view status, std::optional<std::string_view> error) const override;
  Status<std::string> launch_msi(const std::filesystem::path& package, const core::agent_update::UpdateManifest& m,
                                 const InstallerActiveGuard& guard) const override;
  Status<std::string> launch_package(const std::filesystem::path& package, const core::agent_update::UpdateManifest& m,
                                     std::string_view current_sha256, const InstallerActiveGuard& guard) const override;

 private:
  core::agent_update::AgentUpdater updater_;
};

// Newer than the running version; with a forced downgrade, an MSI on
// "windows-x86_64" strictly below it in the Windows Installer order.
bool update_manifest_authorizes_install(const core::agent_update::UpdateManifest& manifest);
// Job, release, version, platform, channel, force_downgrade and artifact equal.
bool same_update_manifest_install_identity(const core::agent_update::UpdateManifest& a,
                                           const core::agent_update::UpdateManifest& b);
// Reports the phases, downloads and launches one authorised manifest.
[[nodiscard]] Status<std::string> process_update_manifest(const UpdateWorkerClient& client,
                                                          const core::agent_update::UpdateManifest& manifest,
                                                          std::string_view current_sha256,
                                                          const InstallerActiveGuard& guard);

// The sub-second nanoseconds of the wall clock modulo `modulo`, as seconds;
// 0 before 1970.
std::chrono::seconds wall_clock_jitter(std::chrono::system_clock::time_point now, std::uint32_t modulo);
// After the n-th failed check in a row (n >= 1).
std::chrono::seconds check_failure_delay(std::uint32_t failures, std::chrono::system_clock::time_point now);
// After a successful check.
std::chrono::seconds check_success_delay(bool launched, std::chrono::system_clock::time_point now);

struct UpdateWorkerOptions {
  // Null members: the system clocks.
  core::Clocks clocks{nullptr, nullptr, nullptr};
  OutcomeOptions outcome;
  RecoveryOptions recovery;
};

class UpdateWorker {
 public:
  UpdateWorker(const UpdateWorkerClient& client, std::filesystem::path data_directory, std::string current_sha256,
               const std::atomic<bool>& stop, UpdateWorkerOptions options = {});

  // The start-up re-attach to a gate left on disk.
  void recover();
  // One pass without its wait; false when the stop flag was set.
  bool pass();
  // The 15 s wait in 250 ms slices; false when the stop flag was seen.
  bool wait();
  // recover(), then passes and waits until stopped.
  void run();

  const InstallerActiveGuard& guard() const { return guard_; }
  std::chrono::steady_clock::time_point next_poll() const { return next_poll_; }
  std::uint32_t failures() const { return failures_; }

 private:
  enum class Block { kClear, kBlocked, kError };
  Block block_check() const;
  // The manifest decision; true when an installer was launched.
  bool decide(const core::agent_update::UpdateManifest& manifest, bool blocked);

  const UpdateWorkerClient& client_;
  std::filesystem::path data_directory_;
  std::string current_sha256_;
  const std::atomic<bool>& stop_;
  UpdateWorkerOptions options_;
  core::Clocks clocks_;
  InstallerActiveGuard guard_;
  std::chrono::steady_clock::time_point next_poll_;
  std::uint32_t failures_ = 0;
};

// The worker on the agent loop's "ostrel-update-poll" thread: builds the
// update client and hashes the running executable, then runs until stopped.
void run_update_worker(std::string control_endpoint, std::string device_id, std::filesystem::path data_directory,
                       core::AgentCredentials credentials, std::shared_ptr<const core::AdminMessageVerifier> verifier,
                       const std::atomic<bool>& stop);

}  // namespace ostrel::service
