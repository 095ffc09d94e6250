#include "update/update_worker.hpp"

#include <algorithm>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "tray_runtime/update_flag.hpp"
#include "update/agent_update/download.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_launch.hpp"
#include "update/update_readiness.hpp"
#include "update/update_versions.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
namespace au = core::agent_update;
using core::log_agent_event;

constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInProgress = "in_progress";

core::Clocks with_system_defaults(core::Clocks clocks) {
  const core::Clocks system = core::system_clocks();
  if (clocks.wall == nullptr) clocks.wall = system.wall;
  if (clocks.monotonic == nullptr) clocks.monotonic = system.monotonic;
  if (clocks.sleeper == nullptr) clocks.sleeper = system.sleeper;
  return clocks;
}

// Lowers the tray flag when a manifest's processing ends without a launch,
// an exception included.
class UpdatingFlagGuard {
 public:
  UpdatingFlagGuard() { tray_runtime::set_updating(true); }
  ~UpdatingFlagGuard() {
    if (!launched_) tray_runtime::set_updating(false);
  }
  UpdatingFlagGuard(const UpdatingFlagGuard&) = delete;
  UpdatingFlagGuard& operator=(const UpdatingFlagGuard&) = delete;
  void launched() { launched_ = true; }

 private:
  bool launched_ = false;
};

}  // namespace

// ---- The update client and launchers ----

Result<au::UpdateReport, std::string> UpdaterWorkerClient::queue_report(au::UpdateReport r) const {
  return updater_.queue_report(std::move(r));
}
Status<std::string> UpdaterWorkerClient::flush_reports() const { return updater_.flush_reports(); }
Result<au::UpdateCheck, std::string> UpdaterWorkerClient::poll(std::string_view v, std::string_view sha) const {
  return updater_.poll(v, sha);
}
Result<fs::path, std::string> UpdaterWorkerClient::download_artifact(const au::UpdateManifest& manifest) const {
  return updater_.download_artifact(manifest);
}
Status<std::string> UpdaterWorkerClient::record_phase(std::string_view job_id, std::string_view version,
                                                      std::string_view phase, std::string_view status,
                                                      std::optional<std::string_view> error) const {
  return updater_.record_phase(job_id, version, phase, status, error);
}
Status<std::string> UpdaterWorkerClient::launch_msi(const fs::path& package, const au::UpdateManifest& m,
                                                    const InstallerActiveGuard& guard) const {
  return launch_msi_update(package, m, updater_, guard);
}
Status<std::string> UpdaterWorkerClient::launch_package(const fs::path& package, const au::UpdateManifest& m,
                                                        std::string_view current_sha256,
                                                        const InstallerActiveGuard& guard) const {
  return launch_package_installer(package, m, current_sha256, updater_, guard);
}

// ---- The manifest rules ----

bool update_manifest_authorizes_install(const au::UpdateManifest& manifest) {
  if (!manifest.force_downgrade) return version_order(manifest.version, kServiceVersion) == VersionOrder::kNewer;
  if (manifest.platform != au::kUpdatePlatform || !manifest.artifact.url.ends_with(".msi")) return false;
  const auto order = windows_msi_version_order(manifest.version, kServiceVersion);
  return order && *order == std::strong_ordering::less;
}

bool same_update_manifest_install_identity(const au::UpdateManifest& a, const au::UpdateManifest& b) {
  return a.job_id == b.job_id && a.release_id == b.release_id && a.version == b.version && a.platform == b.platform &&
         a.channel == b.channel && a.force_downgrade == b.force_downgrade && a.artifact == b.artifact;
}

Status<std::string> process_update_manifest(const UpdateWorkerClient& client, const au::UpdateManifest& manifest,
                                            std::string_view current_sha256, const InstallerActiveGuard& guard) {
  UpdatingFlagGuard flag;
  const std::string& job = manifest.job_id;
  const std::string& version = manifest.version;
  auto phase = [&](std::string_view name) { return client.record_phase(job, version, name, kInProgress, std::nullopt); };
  if (auto r = phase("available"); !r) return r;
  if (auto r = phase("downloading"); !r) return r;
  auto package = client.download_artifact(manifest);
  if (!package) return fail(std::move(package).error());
  if (auto r = phase("verified"); !r) return r;
  if (auto r = phase("staged"); !r) return r;
  if (package->extension() == ".msi") {
    if (auto r = phase("activating"); !r) return r;
    if (auto r = client.flush_reports(); !r) return r;
    auto again = client.poll(kServiceVersion, current_sha256);
    if (!again) return fail(std::move(again).error());
    if (!again->manifest) return fail(std::string("MSI job was cancelled or revoked before activation"));
    if (!same_update_manifest_install_identity(*again->manifest, manifest)) {
      return fail(std::string("active MSI manifest changed before activation"));
    }
    if (auto r = client.launch_msi(*package, manifest, guard); !r) return r;
  } else {
    if (auto r = client.launch_package(*package, manifest, current_sha256, guard); !r) return r;
  }
  flag.launched();
  log_agent_event("Ostrel update installer launched for version " + version);
  return {};
}

// ---- Cadence ----

std::chrono::seconds wall_clock_jitter(std::chrono::system_clock::time_point now, std::uint32_t modulo) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0 || modulo == 0) return std::chrono::seconds{0};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return std::chrono::seconds{static_cast<std::uint64_t>(nanos) % modulo};
}

std::chrono::seconds check_failure_delay(std::uint32_t failures, std::chrono::system_clock::time_point now) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  const std::chrono::seconds backoff = std::min<std::chrono::seconds>(kIdleCheckInterval * (std::int64_t{1} << exponent), kMaxCheckDelay);
  return std::min<std::chrono::seconds>(backoff + wall_clock_jitter(now, 60), kMaxCheckDelay);
}

std::chrono::seconds check_success_delay(bool launched, std::chrono::system_clock::time_point now) {
  return (launched ? kPostLaunchCheckInterval : kIdleCheckInterval) + wall_clock_jitter(now, 20);
}

// ---- The worker ----

UpdateWorker::UpdateWorker(const UpdateWorkerClient& client, fs::path data_directory, std::string current_sha256,
                           const std::atomic<bool>& stop, UpdateWorkerOptions options)
    : client_(client),
      data_directory_(std::move(data_directory)),
      current_sha256_(std::move(current_sha256)),
      stop_(stop),
      options_(std::move(options)),
      clocks_(with_system_defaults(options_.clocks)),
      guard_(std::make_shared<std::atomic<bool>>(false)),
      next_poll_(clocks_.monotonic->now()) {
  if (options_.outcome.clock == nullptr) options_.outcome.clock = clocks_.wall;
  if (options_.outcome.stop == nullptr) options_.outcome.stop = &stop_;
}

void UpdateWorker::recover() {
  reattach_installer_at_worker_start(data_directory_, guard_, *clocks_.wall, options_.recovery);
}

UpdateWorker::Block UpdateWorker::block_check() const {
  for (const fs::path& path : {installer_result_path(data_directory_), installer_gate_path(data_directory_)}) {
    auto info = pf::query_entry(path);
    if (!info) return Block::kError;
    if (!info->exists()) continue;
    const bool bounded = info->kind == pf::EntryKind::kRegularFile && !info->is_name_surrogate() &&
                         info->size <= kInstallerStateFileMaxBytes;
    return bounded ? Block::kBlocked : Block::kError;
  }
  return Block::kClear;
}

bool UpdateWorker::decide(const au::UpdateManifest& manifest, bool blocked) {
  if (guard_->load() || blocked) {
    log_agent_event("Ostrel update remains blocked by an active installer or unprocessed installer result");
    return false;
  }
  const std::string& job = manifest.job_id;
  const std::string& version = manifest.version;
  auto report_failure = [&](std::string_view error) { (void)client_.record_phase(job, version, kFailed, kFailed, error); };

  if (manifest.force_downgrade) {
    if (!update_manifest_authorizes_install(manifest)) {
      report_failure(kForceDowngradeUnavailable);
      log_agent_event("Ostrel update rejected: " + std::string(kForceDowngradeUnavailable));
      return false;
    }
    auto processed = process_update_manifest(client_, manifest, current_sha256_, guard_);
    if (processed) return true;
    if (stop_.load()) {
      log_agent_event("Ostrel downgrade preparation stopped: " + processed.error());
      return false;
    }
    log_agent_event("Ostrel downgrade preparation failed: " + processed.error());
    report_failure(processed.error());
    return false;
  }

  // The provisioning tool installs only three-part Windows Installer
  // versions: any other would be downloaded and launched in vain.
  if (au::is_msi_artifact(manifest.artifact) && !windows_msi_version_parts(version)) {
    log_agent_event("Ostrel update dropped: MSI manifest version " + version +
                    " is not a Windows Installer product version");
    return false;
  }
  if (update_manifest_authorizes_install(manifest)) {
    auto processed = process_update_manifest(client_, manifest, current_sha256_, guard_);
    if (processed) return true;
    if (stop_.load()) {
      // Not a failed update: the next run resumes the partial download.
      log_agent_event("Ostrel update preparation stopped: " + processed.error());
      return false;
    }
    log_agent_event("Ostrel update preparation failed: " + processed.error());
    if (auto cleaned = au::cleanup_failed_update_part(data_directory_, job); !cleaned) {
      log_agent_event("Ostrel failed-download cleanup deferred: " + cleaned.error());
    }
    report_failure(processed.error());
    return false;
  }
  if (version_order(version, kServiceVersion) == VersionOrder::kOlder) {
    (void)au::cleanup_failed_update_part(data_directory_, job);
    report_failure(kDowngradeRejected);
    log_agent_event("Ostrel update rejected: " + std::string(kDowngradeRejected));
  }
  return false;
}

bool UpdateWorker::pass() {
  if (stop_.load()) return false;

  if (auto reconciled = reconcile_installer_launch_gate(data_directory_); !reconciled) {
    log_agent_event("Ostrel installer launch handoff remains fail-closed: " + reconciled.error());
  } else if (*reconciled) {
    log_agent_event("Ostrel installer helper durably accepted its pinned launch gate");
  }

  const Block block = block_check();
  bool force_check = false;
  if (block == Block::kClear) {
    if (auto flushed = client_.flush_reports(); !flushed) {
      log_agent_event("Ostrel update report delivery deferred: " + flushed.error());
      force_check = flushed.error().find(au::encrypted_api_status_text(409)) != std::string::npos;
    }
  }

  if (force_check || clocks_.monotonic->now() >= next_poll_) {
    auto check = client_.poll(kServiceVersion, current_sha256_);
    if (!check) {
      log_agent_event("Ostrel update poll deferred: " + check.error());
      failures_ = core::saturating_add(failures_, 1);
      next_poll_ = clocks_.monotonic->now() + check_failure_delay(failures_, clocks_.wall->now());
    } else {
      if (check->quarantined != 0) {
        log_agent_event("Ostrel retained " + std::to_string(check->quarantined) +
                        " unresolved update report(s) in protected deferred-reports storage");
      }
      const bool launched = check->manifest && decide(*check->manifest, block != Block::kClear);
      failures_ = 0;
      next_poll_ = clocks_.monotonic->now() + check_success_delay(launched, clocks_.wall->now());
    }
  }

  if (settle_zip_journal_outcome(client_, data_directory_, options_.outcome) == SettleOutcome::kGoOn) {
    report_failed_installer_result(client_, data_directory_, options_.outcome);
    if (auto reported = report_installer_success(client_, data_directory_, options_.outcome); !reported) {
      log_agent_event("Ostrel MSI update completion report deferred: " + reported.error());
    }
  }
  return true;
}

bool UpdateWorker::wait() {
  if (clocks_.sleeper->sleep_watching(stop_, kUpdatePassSlice * kUpdatePassSlices, kUpdatePassSlice)) return false;
  return !stop_.load();
}

void UpdateWorker::run() {
  recover();
  while (pass() && wait()) {
  }
}

void run_update_worker(std::string control_endpoint, std::string device_id, fs::path data_directory,
                       core::AgentCredentials credentials, std::shared_ptr<const core::AdminMessageVerifier> verifier,
                       const std::atomic<bool>& stop) {
  au::AgentUpdater::Options options;
  options.range_requests.stop = &stop;  // a service stop ends a download in flight
  auto updater = au::AgentUpdater::create(control_endpoint, std::move(device_id), data_directory,
                                          std::move(credentials), std::move(verifier), std::move(options));
  if (!updater) {
    log_agent_event("Ostrel updater configuration rejected: " + updater.error());
    return;
  }
  auto executable = pf::current_executable_path();
  if (!executable) {
    log_agent_event("Ostrel updater could not identify its executable: " + executable.error().text());
    return;
  }
  // The readiness marker hashes the same file: one read of it at start.
  auto digest = remembered_file_digest(*executable);
  if (!digest) {
    log_agent_event("Ostrel updater could not identify its executable: " + digest.error());
    return;
  }
  const UpdaterWorkerClient client(std::move(updater).value());
  UpdateWorker worker(client, std::move(data_directory), std::move(digest).value(), stop);
  worker.run();
}

}  // namespace ostrel::service
