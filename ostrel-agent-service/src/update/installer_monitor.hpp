// The installer child monitor: watches one installer child (the staged
// provisioning tool or the ZIP update's PowerShell) until it exits, without a
// time limit and without ever ending it, and turns the exit into a durable
// outcome: the launch gate moved to "child_exited" when the child left a
// receipt for its job, else a failure receipt, else a direct failure report.
// And the restart-time watch: a new worker run re-attaches to the child
// pinned in the gate, or settles its exit at once when it has gone.
//
// Threads: "ostrel-update-child-watchdog" (one per launch) and
// "ostrel-update-recovered-child-watchdog" (one per worker start that finds a
// live pinned child). Both may outlive the worker run, never the service:
// stop_installer_monitors ends and joins them before it exits, leaving the
// launch gate for the next start to re-attach through. They share the
// worker's installer active guard (plain atomic loads and stores) and touch
// files only through the gate operations and the atomic writers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"
#include "update/agent_update/updater.hpp"

namespace ostrel::service {

using InstallerActiveGuard = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kInstallerStatusPoll{250};
inline constexpr std::chrono::seconds kInstallerWatchdogWindow{60};
inline constexpr std::chrono::milliseconds kRecoveredWaitSlice{5000};
inline constexpr std::size_t kPhaseJournalMaxBytes = 4096;

// Stops every monitor thread of the process (a child it watches runs on) and
// joins them; none starts after it. Within one status poll, or one recovered
// wait slice.
void stop_installer_monitors();

// Queues a failure report (the update client's record_phase "failed").
using InstallerFailureReporter =
    std::function<Status<std::string>(std::string_view job_id, std::string_view version, std::string_view error)>;
InstallerFailureReporter failure_reporter(const core::agent_update::AgentUpdater& updater);

// What the monitor works with besides the child.
struct InstallerWatch {
  InstallerFailureReporter report_failure;
  std::filesystem::path data_directory;
  std::string job_id;
  std::string version;
  std::optional<std::string> nonce;  // 32 hex digits; MSI launches only
  InstallerActiveGuard guard;
  // Null: the system clocks. Must outlive the monitor thread.
  const core::MonotonicClock* clock = nullptr;
  core::Sleeper* sleeper = nullptr;
};

// The launcher's handle on one monitor thread. Move-only; the thread is
// joined by stop_installer_monitors, not here. Dropping the monitor without submit closes the hand-off, and the
// thread ends without touching anything.
class InstallerChildMonitor {
 public:
  // Starts the thread, waiting for its one child.
  [[nodiscard]] static Result<InstallerChildMonitor, std::string> start(InstallerWatch watch);
  [[nodiscard]] static Result<InstallerChildMonitor, std::string> start(
      const core::agent_update::AgentUpdater& updater, std::filesystem::path data_directory, std::string job_id,
      std::string version, std::optional<std::string> nonce, InstallerActiveGuard guard);

  InstallerChildMonitor(InstallerChildMonitor&&) noexcept = default;
  InstallerChildMonitor& operator=(InstallerChildMonitor&&) noexcept = default;
  ~InstallerChildMonitor();

  // Raises the guard, then hands the child over; from here the monitor owns
  // it. When the hand-off is gone the child is only closed (it keeps
  // running) and the guard stays raised.
  void submit(std::unique_ptr<platform::DetachedProcess> child, const InstallerActiveGuard& guard);

  struct Channel;

 private:
  InstallerChildMonitor(std::shared_ptr<Channel> channel, std::string job_id)
      : channel_(std::move(channel)), job_id_(std::move(job_id)) {}
  std::shared_ptr<Channel> channel_;
  std::string job_id_;
};

// The monitor thread's work for one child; returns once the exit is settled.
void monitor_installer_child_until_exit(platform::DetachedProcess& child, const InstallerWatch& watch);

// The fifteen phases the provisioning tool writes.
bool known_installer_phase(std::string_view phase);
// "updates/update-<job>-<nonce>.phase.jsonl", when the job id and the nonce
// are well formed.
std::optional<std::filesystem::path> installer_phase_path(const std::filesystem::path& data_directory,
                                                          std::string_view job_id, std::string_view nonce);
// The same name directly in the data directory, where older builds wrote it
// (read only, never removed).
std::optional<std::filesystem::path> legacy_installer_phase_path(const std::filesystem::path& data_directory,
                                                                 std::string_view job_id, std::string_view nonce);
// The last known phase of complete lines for this job, version and nonce.
std::optional<std::string> parse_installer_phase(std::string_view bytes, std::string_view job_id,
                                                 std::string_view version, std::string_view nonce);
// At most 4,097 bytes of the journal, only when no part of its path is a
// link and it is a regular file with one name; nothing otherwise.
std::optional<std::string> read_installer_phase_journal(const std::filesystem::path& path);

// The exit code as the failure message writes it: decimal when it reads as a
// non-negative 32-bit number, else "0x" and 8 upper-case digits.
std::string installer_exit_code_text(std::uint32_t code);

// True: a failure receipt was published; false: nothing written.
[[nodiscard]] Result<bool, std::string> persist_child_exit_failure_from_launch_gate(
    const std::filesystem::path& data_directory, std::string_view job_id, std::string_view version,
    std::string_view message);

struct RecoveryOptions {
  // Null: the machine's process table. Must outlive the watch thread.
  platform::ProcessTable* processes = nullptr;
  std::chrono::milliseconds wait_slice = kRecoveredWaitSlice;
};

// At a worker start with a gate on disk: re-attach to the pinned child, or
// settle its exit. On error the guard stays raised.
[[nodiscard]] Status<std::string> recover_installer_child_watch(const std::filesystem::path& data_directory,
                                                                const InstallerActiveGuard& guard,
                                                                RecoveryOptions options = {});

// A worker run's start with a gate on disk (or an unreadable one): re-attach,
// and when that fails record the cause in the gate and log it; the guard
// then stays raised for the whole run.
void reattach_installer_at_worker_start(const std::filesystem::path& data_directory,
                                        const InstallerActiveGuard& guard, const core::WallClock& clock,
                                        RecoveryOptions options = {});

[[nodiscard]] Status<std::string> finalize_recovered_installer_child_exit(const std::filesystem::path& data_directory,
                                                                          std::string_view gate_bytes,
                                                                          const core::json::Value& gate,
                                                                          const InstallerActiveGuard& guard);

}  // namespace ostrel::service
