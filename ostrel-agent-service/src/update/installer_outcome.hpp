// What the update worker does with an installer's outcome once the child
// has exited: the ZIP transaction journal and a failed installer result are
// settled (reported, acknowledged in the launch gate, their files removed in
// a fixed order), and a finished or reboot-pending Windows Installer result
// is committed, after asking the installed provisioning tool's
// "confirm-reboot" whether the reboot happened.
//
// Each outcome's reports are queued once, however many passes its
// settlement takes: a queued report of the same identity is reused, and the
// marker "updates/installer-outcome-queued.json" records that the outcome's
// reports were queued, so a refused delivery on one pass never queues them
// again on the next. Every failure leaves what was done in place and ends
// the step; the next pass takes the outcome up again from the files.
//
// Update worker thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "update/agent_update/outbox.hpp"
#include "update/agent_update/updater.hpp"

namespace ostrel::service {

inline constexpr std::string_view kOutcomeMarkerFileName = "installer-outcome-queued.json";
inline constexpr std::chrono::milliseconds kRebootConfirmationPoll{250};
inline constexpr std::chrono::seconds kRebootConfirmationDeadline{120};
inline constexpr std::size_t kConfirmationStderrCharacters = 240;
inline constexpr std::string_view kRebootConfirmationStopped = "reboot-pending MSI verification stopped with the service";

inline constexpr std::string_view kRebootPendingMessage =
    "Windows Installer requested a reboot; installed identity and service health will be verified after restart.";
inline constexpr std::string_view kSameBootReason =
    "same-boot MSI completion or rollback cannot be proven; keep the update locked until a boot change permits "
    "full identity and health reconciliation";

// Where the settlement queues and delivers reports: the worker's update
// client, or a test's.
class OutcomeReporter {
 public:
  virtual ~OutcomeReporter() = default;
  // Queues the report unless the same report is queued already.
  [[nodiscard]] virtual Result<core::agent_update::UpdateReport, std::string> queue_report(
      core::agent_update::UpdateReport report) const = 0;
  [[nodiscard]] virtual Status<std::string> flush_reports() const = 0;
};

class UpdaterOutcomeReporter final : public OutcomeReporter {
 public:
  explicit UpdaterOutcomeReporter(const core::agent_update::AgentUpdater& updater) : updater_(updater) {}
  Result<core::agent_update::UpdateReport, std::string> queue_report(
      core::agent_update::UpdateReport report) const override {
    return updater_.queue_report(std::move(report));
  }
  Status<std::string> flush_reports() const override { return updater_.flush_reports(); }

 private:
  const core::agent_update::AgentUpdater& updater_;
};

struct OutcomeOptions {
  // Null: the system clock (report times).
  const core::WallClock* clock = nullptr;
  // The installed provisioning tool; by default "ostrel-agent-provision.exe"
  // beside the running executable.
  std::optional<std::filesystem::path> provisioning_tool;
  std::chrono::milliseconds confirmation_deadline = kRebootConfirmationDeadline;
  // The update worker's stop flag: it ends a reboot confirmation run at once.
  const std::atomic<bool>* stop = nullptr;
};

enum class SettleOutcome { kGoOn, kEndPass };

// After each update pass's poll: the ZIP journal's terminal outcome. Logs its
// own failures.
SettleOutcome settle_zip_journal_outcome(const OutcomeReporter& reporter, const std::filesystem::path& data_directory,
                                         const OutcomeOptions& options = {});

// Next in the pass: a "failed" installer result whose gate is "child_exited".
// Logs its own failure.
void report_failed_installer_result(const OutcomeReporter& reporter, const std::filesystem::path& data_directory,
                                    const OutcomeOptions& options = {});

// Last in the pass: a "succeeded", "reboot_pending" or "installing" Windows
// Installer result; the worker logs the error.
[[nodiscard]] Status<std::string> report_installer_success(const OutcomeReporter& reporter,
                                                           const std::filesystem::path& data_directory,
                                                           const OutcomeOptions& options = {});

// Reports a reconciliation block once per distinct (sanitised) reason,
// recording it in the result file.
[[nodiscard]] Status<std::string> report_msi_reconciliation_block(
    const OutcomeReporter& reporter, const std::filesystem::path& result_path, const core::json::Value& result,
    std::string_view job_id, std::string_view version, std::string_view result_status, std::string_view reason,
    const OutcomeOptions& options = {});

// The one line "confirm-reboot" prints.
enum class RebootConfirmation { kPending, kVerified, kFailedPrevious };
// Exactly one marker with one LF or CRLF, nothing else.
[[nodiscard]] Result<RebootConfirmation, std::string> parse_reboot_confirmation(std::string_view output);

// What the child said and how it ended.
struct ConfirmationRun {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};
// Runs "<tool> confirm-reboot <job>" as a program_runner run: in a
// kill-on-close job, its output read on two threads, looked at every 250 ms,
// killed at the deadline or when `stop` is set; whatever it leaves running
// ends with it.
[[nodiscard]] Result<ConfirmationRun, std::string> run_reboot_confirmation(const std::filesystem::path& tool,
                                                                           std::string_view job_id,
                                                                           std::chrono::milliseconds deadline,
                                                                           const std::atomic<bool>* stop = nullptr);

// The outcome marker: whether the reports of (job, version, outcome) were
// queued already.
bool outcome_reports_queued(const std::filesystem::path& data_directory, std::string_view job_id,
                            std::string_view version, std::string_view outcome);

}  // namespace ostrel::service
