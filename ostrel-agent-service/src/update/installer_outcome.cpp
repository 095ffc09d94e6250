#include "update/installer_outcome.hpp"

#include <cstdint>
#include <vector>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/program_runner.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "tray_runtime/update_flag.hpp"
#include "update/agent_update/download.hpp"
#include "update/agent_update/journal.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_identity.hpp"
#include "update/installer_launch.hpp"
#include "update/update_readiness.hpp"
#include "update/update_state_files.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace pf = platform;
namespace au = core::agent_update;
using core::log_agent_event;
using Kind = StateFileError::Kind;

constexpr std::string_view kOutcomeCommitted = "committed";
constexpr std::string_view kOutcomeRollback = "rollback";
constexpr std::string_view kOutcomeFailed = "failed";
constexpr std::size_t kConfirmationOutputLimit = 4096;
constexpr std::size_t kConfirmationErrorLimit = 65536;

std::uint64_t now_ms(const OutcomeOptions& options) {
  return options.clock != nullptr ? unix_time_ms_portable(*options.clock) : unix_time_ms_portable();
}

bool true_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

fs::path marker_path(const fs::path& data_directory) {
  return installer_updates_directory(data_directory) / std::string(kOutcomeMarkerFileName);
}

void clear_outcome_marker(const fs::path& data_directory) {
  (void)pf::remove_file(marker_path(data_directory));  // a stale marker names a finished job only
}

// Queues the outcome's reports unless the marker says they were queued, then
// records that they were.
Status<std::string> queue_outcome_once(const OutcomeReporter& reporter, const fs::path& data_directory,
                                       std::string_view job_id, std::string_view version, std::string_view outcome,
                                       const std::vector<au::UpdateReport>& reports) {
  if (outcome_reports_queued(data_directory, job_id, version, outcome)) return {};
  for (const au::UpdateReport& report : reports) {
    if (auto queued = reporter.queue_report(report); !queued) return fail(std::move(queued).error());
  }
  json::Object marker;
  marker.push_back(json::Member{"job_id", json::Value(job_id)});
  marker.push_back(json::Member{"outcome", json::Value(outcome)});
  marker.push_back(json::Member{"version", json::Value(version)});
  return write_atomic_json(marker_path(data_directory), json::Value(std::move(marker)));
}

// The result file, when a lookup that follows links finds one: read as a
// bounded regular file without following links, and parsed.
Result<std::optional<json::Value>, std::string> read_result_if_present(const fs::path& path,
                                                                       std::string_view not_bounded) {
  auto found = pf::query_entry_following_links(path);
  if (!found || !found->exists()) return std::optional<json::Value>();
  auto bytes = read_installer_state_file(path);
  if (!bytes) {
    if (bytes.error().kind == Kind::kNotBounded) return fail(std::string(not_bounded));
    return fail(bytes.error().io_text);
  }
  auto parsed = parse_installer_state(*bytes);
  if (!parsed) return fail(std::move(parsed).error());
  return std::optional<json::Value>(std::move(parsed).value());
}

// ---- ZIP journal ----

InstallerResultFile look_at_result(const fs::path& data_directory) {
  auto bytes = read_installer_state_file(installer_result_path(data_directory));
  if (!bytes) {
    return InstallerResultFile{bytes.error().kind == Kind::kNotFound ? InstallerResultFile::State::kAbsent
                                                                     : InstallerResultFile::State::kUnusable,
                               {}};
  }
  auto parsed = parse_installer_state(*bytes);
  if (!parsed) return InstallerResultFile{InstallerResultFile::State::kUnusable, {}};
  return InstallerResultFile{InstallerResultFile::State::kParsed, std::move(parsed).value()};
}

struct GateRead {
  std::string bytes;
  json::Value value;
};

Result<GateRead, std::string> read_gate_for_journal(const fs::path& data_directory, const au::UpdateJournal& journal,
                                                    std::string_view status) {
  auto bytes = read_installer_state_file(installer_gate_path(data_directory));
  if (!bytes) {
    if (bytes.error().kind == Kind::kNotBounded) return fail(std::string(kGateNotBounded));
    return fail(bytes.error().io_text);
  }
  auto gate = parse_installer_state(*bytes);
  if (!gate) return fail(std::string(kGateInvalid));
  if (!string_is(*gate, "job_id", journal.job_id) || !string_is(*gate, "version", journal.new_version) ||
      !string_is(*gate, "status", status)) {
    return fail(std::string("ZIP journal does not match its child-exited launch gate"));
  }
  return GateRead{std::move(bytes).value(), std::move(gate).value()};
}

Status<std::string> acknowledge_zip_gate(const fs::path& data_directory, const au::UpdateJournal& journal) {
  auto gate = read_gate_for_journal(data_directory, journal, "child_exited");
  if (!gate) return fail(std::move(gate).error());
  auto result = read_installer_state_file(installer_result_path(data_directory));
  if (result) {
    auto parsed = parse_installer_state(*result);
    if (!parsed) return fail(std::string("ZIP installer result is invalid"));
    if (!installer_launch_gate_matches_result(gate->value, *parsed)) {
      return fail(std::string("ZIP installer result does not match its child-exited gate"));
    }
  } else if (result.error().kind == Kind::kNotBounded) {
    return fail(std::string("ZIP installer result is not a bounded regular file"));
  } else if (result.error().kind != Kind::kNotFound) {
    return fail(result.error().io_text);
  }
  const fs::path path = installer_gate_path(data_directory);
  if (auto same = installer_gate_unchanged(path, gate->bytes, "ZIP launch gate changed during acknowledgement persistence");
      !same) {
    return same;
  }
  json::Value updated = std::move(gate->value);
  json::set_member(updated.as_object(), "status", json::Value("acknowledged"));
  return write_atomic_json(path, updated);
}

Status<std::string> remove_acknowledged_zip_gate(const fs::path& data_directory, const au::UpdateJournal& journal) {
  auto gate = read_gate_for_journal(data_directory, journal, "acknowledged");
  if (!gate) return fail(std::move(gate).error());
  const fs::path path = installer_gate_path(data_directory);
  if (auto same = installer_gate_unchanged(path, gate->bytes, "ZIP launch gate changed during acknowledged cleanup");
      !same) {
    return same;
  }
  return remove_path(path);
}

// Removes the result file when it names the journal's job. Only not-found
// counts as absent.
Status<std::string> remove_result_of_job(const fs::path& data_directory, std::string_view job_id) {
  const fs::path path = installer_result_path(data_directory);
  auto found = pf::query_entry_following_links(path);
  if (!found) return fail(found.error().text());
  if (!found->exists()) return {};
  auto bytes = pf::read_file_bounded(path, kInstallerStateFileMaxBytes);
  if (!bytes) return fail(bytes.error().text());
  auto parsed = parse_installer_state(*bytes);
  if (!parsed) return fail(std::move(parsed).error());
  if (!string_is(*parsed, "job_id", job_id)) return {};
  return remove_path(path);
}

// ---- Windows Installer result ----

std::string exit_code_text(std::uint32_t code) {
  return "Some(" + std::to_string(static_cast<std::int32_t>(code)) + ")";
}

au::UpdateReport result_report(std::string_view job_id, std::string_view version, std::string_view phase,
                               std::string_view status, const OutcomeOptions& options) {
  au::UpdateReport report;
  report.job_id = std::string(job_id);
  report.version = std::string(version);
  report.phase = std::string(phase);
  report.status = std::string(status);
  report.occurred_at_ms = now_ms(options);
  return report;
}

au::UpdateReport commit_report(std::string_view job_id, std::string_view version, std::string_view sha256,
                               std::optional<std::uint8_t> percent, const OutcomeOptions& options) {
  au::UpdateReport report = result_report(job_id, version, "committed", "succeeded", options);
  report.percent = percent;
  report.installed_version = std::string(version);
  report.installed_sha256 = std::string(sha256);
  return report;
}

struct MsiResult {
  fs::path path;
  json::Value value;
  std::string job_id;
  std::string version;
  std::string sha256;
  std::string status;
};

// The commit's tail, after its report: files, delivery, the gate's
// acknowledgement, then the copy, the result and the gate, in this order.
Status<std::string> finish_commit(const OutcomeReporter& reporter, const fs::path& data_directory,
                                  const MsiResult& result, const std::optional<fs::path>& recovery_copy) {
  if (auto cleaned = au::cleanup_update_artifacts(data_directory, result.job_id); !cleaned) return cleaned;
  if (auto flushed = reporter.flush_reports(); !flushed) return flushed;
  if (auto acked = mark_installer_launch_gate_acknowledged(data_directory, result.value); !acked) return acked;
  if (recovery_copy) {
    if (auto removed = remove_path(*recovery_copy); !removed) return removed;
  }
  if (auto removed = remove_path(result.path); !removed) return removed;
  auto gate_removed = remove_acknowledged_installer_launch_gate(data_directory, result.value);
  if (gate_removed) clear_outcome_marker(data_directory);
  return gate_removed;
}

struct RecoveryCopy {
  const std::string* name = nullptr;
  const std::string* sha256 = nullptr;
};

Result<RecoveryCopy, std::string> recovery_copy_keys(const json::Value& result) {
  RecoveryCopy copy{string_member(result, "recovery_msi_name"), string_member(result, "recovery_msi_sha256")};
  if (copy.name == nullptr) return fail(std::string("verified reboot result omitted recovery MSI name"));
  if (copy.sha256 == nullptr || !core::encoding::is_hex_text(*copy.sha256, 64)) {
    return fail(std::string("verified reboot result omitted recovery MSI digest"));
  }
  return copy;
}

Status<std::string> commit_succeeded(const OutcomeReporter& reporter, const fs::path& data_directory,
                                     const MsiResult& result, const OutcomeOptions& options) {
  tray_runtime::set_updating(false);
  std::optional<fs::path> marked;
  if (true_member(result.value, "post_reboot_verified")) {
    auto copy = recovery_copy_keys(result.value);
    if (!copy) return fail(std::move(copy).error());
    if (!safe_recovery_msi_name(*copy->name)) {
      return fail(std::string("verified reboot result has an unsafe recovery MSI name"));
    }
    auto info = pf::query_entry(installer_updates_directory(data_directory) / *copy->name);
    if (!info) return fail(info.error().text());
    if (info->exists()) {
      auto verified = verified_recovery_msi_path(data_directory, *copy->name, *copy->sha256);
      if (!verified) return fail(std::move(verified).error());
      marked = std::move(verified).value();
    }
  }
  // A commit after a confirmed reboot was queued with its percent already:
  // the marker keeps this second path from queueing another.
  if (auto queued = queue_outcome_once(reporter, data_directory, result.job_id, result.version, kOutcomeCommitted,
                                       {commit_report(result.job_id, result.version, result.sha256, std::nullopt,
                                                      options)});
      !queued) {
    return queued;
  }
  return finish_commit(reporter, data_directory, result, marked);
}

Result<fs::path, std::string> installed_provisioning_tool(const OutcomeOptions& options) {
  if (options.provisioning_tool) return *options.provisioning_tool;
  auto folder = service_installation_directory();
  if (!folder) return fail(std::move(folder).error());
  return *folder / std::string(kInstalledProvisioningTool);
}

Status<std::string> confirm_reboot(const OutcomeReporter& reporter, const fs::path& data_directory, MsiResult& result,
                                   const OutcomeOptions& options) {
  auto tool = installed_provisioning_tool(options);
  if (!tool) return fail(std::move(tool).error());
  auto run = run_reboot_confirmation(*tool, result.job_id, options.confirmation_deadline, options.stop);
  if (!run) return fail(std::move(run).error());

  if (run->exit_code != 0 || !run->standard_error.empty()) {
    const std::string reason =
        sanitize_installer_text(pf::decode_utf8_lossy(run->standard_error), kConfirmationStderrCharacters);
    const std::string message =
        reason.empty() ? "reboot-pending MSI verification did not complete cleanly (exit=" +
                             exit_code_text(run->exit_code) + ")"
                       : "reboot-pending MSI verification remains blocked: " + reason;
    return report_msi_reconciliation_block(reporter, result.path, result.value, result.job_id, result.version,
                                           result.status, message, options);
  }
  auto answer = parse_reboot_confirmation(run->standard_output);
  if (!answer) return fail(std::move(answer).error());

  switch (*answer) {
    case RebootConfirmation::kFailedPrevious:
      tray_runtime::set_updating(false);
      return {};

    case RebootConfirmation::kVerified: {
      if (!true_member(result.value, "post_reboot_verified")) {
        json::set_member(result.value.as_object(), "post_reboot_verified", json::Value(true));
        if (auto written = write_atomic_json(result.path, result.value); !written) return written;
      }
      auto copy = recovery_copy_keys(result.value);
      if (!copy) return fail(std::move(copy).error());
      auto verified = verified_recovery_msi_path(data_directory, *copy->name, *copy->sha256);
      if (!verified) return fail(std::move(verified).error());
      if (auto queued = queue_outcome_once(reporter, data_directory, result.job_id, result.version,
                                           kOutcomeCommitted,
                                           {commit_report(result.job_id, result.version, result.sha256,
                                                          std::uint8_t{100}, options)});
          !queued) {
        return queued;
      }
      // post_reboot_verified stays: a later pass then still removes the copy.
      json::set_member(result.value.as_object(), "status", json::Value("succeeded"));
      json::set_member(result.value.as_object(), "reboot_required", json::Value(false));
      if (auto written = write_atomic_json(result.path, result.value); !written) return written;
      tray_runtime::set_updating(false);
      return finish_commit(reporter, data_directory, result, std::move(verified).value());
    }

    case RebootConfirmation::kPending:
      if (result.status == "reboot_pending") {
        if (!true_member(result.value, "pending_report_queued")) {
          au::UpdateReport report = result_report(result.job_id, result.version, "reboot_pending", "in_progress", options);
          report.percent = 100;
          report.error_code = "reboot-required";
          report.error_message = std::string(kRebootPendingMessage);
          if (auto queued = reporter.queue_report(std::move(report)); !queued) return fail(std::move(queued).error());
          json::set_member(result.value.as_object(), "pending_report_queued", json::Value(true));
          if (auto written = write_atomic_json(result.path, result.value); !written) return written;
        }
        tray_runtime::set_updating(true);
        return reporter.flush_reports();
      }
      if (auto persisted = persist_installer_recovery_block_reason(data_directory, kSameBootReason); !persisted) {
        log_agent_event("Ostrel MSI recovery block reason could not be persisted: " + persisted.error());
      }
      if (auto reported = report_msi_reconciliation_block(reporter, result.path, result.value, result.job_id,
                                                          result.version, result.status, kSameBootReason, options);
          !reported) {
        log_agent_event("Ostrel MSI same-boot recovery remains pending: " + reported.error());
      }
      tray_runtime::set_updating(true);
      return {};
  }
  return {};
}

}  // namespace

bool outcome_reports_queued(const fs::path& data_directory, std::string_view job_id, std::string_view version,
                            std::string_view outcome) {
  auto bytes = read_installer_state_file(marker_path(data_directory));
  if (!bytes) return false;
  auto marker = parse_installer_state(*bytes);
  return marker && string_is(*marker, "job_id", job_id) && string_is(*marker, "version", version) &&
         string_is(*marker, "outcome", outcome);
}

Result<RebootConfirmation, std::string> parse_reboot_confirmation(std::string_view output) {
  if (!pf::is_valid_utf8(output)) return fail(std::string("reboot confirmation output was not UTF-8"));
  std::string_view line = output;
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  } else {
    line = {};
  }
  if (line == "OSTREL_REBOOT_CONFIRM|PENDING") return RebootConfirmation::kPending;
  if (line == "OSTREL_REBOOT_CONFIRM|VERIFIED") return RebootConfirmation::kVerified;
  if (line == "OSTREL_REBOOT_CONFIRM|FAILED_PREVIOUS") return RebootConfirmation::kFailedPrevious;
  return fail(std::string("reboot confirmation output did not match an exact marker"));
}

Result<ConfirmationRun, std::string> run_reboot_confirmation(const fs::path& tool, std::string_view job_id,
                                                             std::chrono::milliseconds deadline,
                                                             const std::atomic<bool>* stop) {
  core::program_runner::Program program;
  program.executable = tool;
  program.arguments = {"confirm-reboot", std::string(job_id)};
  program.output_limit = kConfirmationOutputLimit;
  program.error_limit = kConfirmationErrorLimit;
  core::program_runner::Watch watch;
  watch.time_limit = deadline;
  watch.interval = kRebootConfirmationPoll;
  watch.stop = stop;
  auto ran = core::program_runner::run(program, watch);
  if (!ran) {
    if (ran.error().stage == core::program_runner::RunError::Stage::kStart) {
      return fail("could not verify reboot-pending MSI: " + ran.error().error.text());
    }
    return fail(ran.error().error.text());
  }
  switch (ran->ending) {
    case core::program_runner::Ending::kExited: break;
    case core::program_runner::Ending::kStopped:
    case core::program_runner::Ending::kRefused: return fail(std::string(kRebootConfirmationStopped));
    case core::program_runner::Ending::kTimedOut: return fail(std::string("reboot-pending MSI verification timed out"));
  }
  if (ran->output.error) return fail(ran->output.error->text());
  if (ran->error.error) return fail(ran->error.error->text());
  return ConfirmationRun{*ran->exit_code, std::move(ran->output.bytes), std::move(ran->error.bytes)};
}

Status<std::string> report_msi_reconciliation_block(const OutcomeReporter& reporter, const fs::path& result_path,
                                                    const json::Value& result, std::string_view job_id,
                                                    std::string_view version, std::string_view result_status,
                                                    std::string_view reason, const OutcomeOptions& options) {
  const std::string sanitized = sanitize_installer_text(reason, kRecoveryReasonMaxCharacters);
  if (string_is(result, "recovery_blocked_reason", sanitized)) return reporter.flush_reports();
  au::UpdateReport report = result_report(job_id, version,
                                          result_status == "reboot_pending" ? "reboot_pending" : "activating",
                                          "in_progress", options);
  report.percent = 100;
  report.error_code = "installer-reconciliation-blocked";
  report.error_message = sanitized;
  if (auto queued = reporter.queue_report(std::move(report)); !queued) return fail(std::move(queued).error());
  json::Value updated = result;
  json::set_member(updated.as_object(), "recovery_blocked_reason", json::Value(sanitized));
  if (auto written = write_atomic_json(result_path, updated); !written) return written;
  return reporter.flush_reports();
}

Status<std::string> report_installer_success(const OutcomeReporter& reporter, const fs::path& data_directory,
                                             const OutcomeOptions& options) {
  const fs::path path = installer_result_path(data_directory);
  auto read = read_result_if_present(path, "MSI lifecycle result is not a bounded regular file");
  if (!read) return fail(std::move(read).error());
  if (!*read) return {};
  json::Value& value = **read;
  if (string_member(value, "artifact_sha256") == nullptr) return {};
  auto exited = installer_result_gate_is_child_exited(data_directory, value);
  if (!exited) return fail(std::move(exited).error());
  if (!*exited) return {};

  const std::string* job_id = string_member(value, "job_id");
  if (job_id == nullptr) return fail(std::string("MSI result omitted job id"));
  const std::string* version = string_member(value, "version");
  if (version == nullptr) return fail(std::string("MSI result omitted version"));
  const std::string* sha256 = string_member(value, "artifact_sha256");
  if (!core::encoding::is_hex_text(*sha256, 64)) return fail(std::string("MSI result omitted artifact SHA-256"));
  const std::string* status = string_member(value, "status");
  if (status == nullptr) return fail(std::string("MSI result omitted status"));

  MsiResult result{path, {}, *job_id, *version, *sha256, *status};
  result.value = std::move(value);
  if (result.status == "succeeded") return commit_succeeded(reporter, data_directory, result, options);
  if (result.status == "reboot_pending" || result.status == "installing") {
    return confirm_reboot(reporter, data_directory, result, options);
  }
  return {};  // failures are settled by report_failed_installer_result
}

SettleOutcome settle_zip_journal_outcome(const OutcomeReporter& reporter, const fs::path& data_directory,
                                         const OutcomeOptions& options) {
  auto loaded = au::load_journal(data_directory);
  if (!loaded || !*loaded) return SettleOutcome::kGoOn;
  const au::UpdateJournal& journal = **loaded;

  const bool gate_present = installer_launch_gate_is_present(data_directory);
  if (gate_present) {
    auto bytes = read_installer_state_file(installer_gate_path(data_directory));
    if (!bytes) return SettleOutcome::kGoOn;
    auto gate = parse_installer_state(*bytes);
    if (!gate) return SettleOutcome::kGoOn;
    if (!installer_zip_journal_matches_child_exited_gate(journal, *gate, look_at_result(data_directory))) {
      return SettleOutcome::kGoOn;
    }
  }
  if (!journal.terminal()) return SettleOutcome::kGoOn;
  tray_runtime::set_updating(false);

  // A rolled-back update's package and extraction tree go with its part.
  auto cleaned = journal.phase == kOutcomeCommitted ? au::cleanup_update_artifacts(data_directory, journal.job_id)
                                                    : au::cleanup_failed_update_part(data_directory, journal.job_id);
  if (cleaned && journal.phase == kOutcomeRollback) cleaned = au::cleanup_update_artifacts(data_directory, journal.job_id);
  if (!cleaned) {
    log_agent_event("Ostrel update cleanup deferred: " + cleaned.error());
    return SettleOutcome::kEndPass;
  }

  std::vector<std::string> phases = journal.phase_history;
  if (phases.empty()) phases.push_back(journal.phase);
  std::vector<au::UpdateReport> reports;
  for (const std::string& phase : phases) reports.push_back(au::journal_phase_report(journal, phase, now_ms(options)));
  if (auto queued = queue_outcome_once(reporter, data_directory, journal.job_id, journal.new_version, journal.phase,
                                       reports);
      !queued) {
    log_agent_event("Ostrel update result report remains queued: " + queued.error());
    return SettleOutcome::kEndPass;
  }
  if (auto flushed = reporter.flush_reports(); !flushed) {
    log_agent_event("Ostrel ZIP terminal report acknowledgement remains pending: " + flushed.error());
    return SettleOutcome::kEndPass;
  }
  if (gate_present) {
    if (auto acked = acknowledge_zip_gate(data_directory, journal); !acked) {
      log_agent_event("Ostrel ZIP ACK receipt persistence deferred: " + acked.error());
      return SettleOutcome::kEndPass;
    }
  }
  if (auto removed = remove_result_of_job(data_directory, journal.job_id); !removed) {
    log_agent_event("Ostrel installer result cleanup deferred: " + removed.error());
    return SettleOutcome::kEndPass;
  }
  if (auto cleared = au::clear_journal(data_directory); !cleared) {
    log_agent_event("Ostrel ZIP journal cleanup deferred: " + cleared.error());
    return SettleOutcome::kEndPass;
  }
  clear_outcome_marker(data_directory);
  if (gate_present) {
    if (auto removed = remove_acknowledged_zip_gate(data_directory, journal); !removed) {
      log_agent_event("Ostrel ZIP launch gate cleanup deferred: " + removed.error());
      return SettleOutcome::kEndPass;
    }
  }
  return SettleOutcome::kGoOn;
}

void report_failed_installer_result(const OutcomeReporter& reporter, const fs::path& data_directory,
                                    const OutcomeOptions& options) {
  const fs::path path = installer_result_path(data_directory);
  auto step = [&]() -> Status<std::string> {
    auto read = read_result_if_present(path, "MSI failure result is not a bounded regular file");
    if (!read) return fail(std::move(read).error());
    if (!*read) return {};
    const json::Value& result = **read;
    const std::string* job_id = string_member(result, "job_id");
    if (!string_is(result, "status", kOutcomeFailed) || job_id == nullptr) return {};
    const std::string* version_member = string_member(result, "version");
    const std::string version = version_member != nullptr ? *version_member : "unknown";
    const std::string* error_member = string_member(result, "error");
    const std::string error = error_member != nullptr ? *error_member : "installer exited unsuccessfully";
    auto exited = installer_result_gate_is_child_exited(data_directory, result);
    if (!exited) return fail(std::move(exited).error());
    if (!*exited) return {};

    tray_runtime::set_updating(false);
    if (auto cleaned = au::cleanup_failed_update_part(data_directory, *job_id); !cleaned) return cleaned;
    // The failed update's package and extraction tree go too.
    if (auto cleaned = au::cleanup_update_artifacts(data_directory, *job_id); !cleaned) return cleaned;
    if (auto queued = queue_outcome_once(reporter, data_directory, *job_id, version, kOutcomeFailed,
                                         {au::phase_report(*job_id, version, "failed", "failed", error,
                                                           now_ms(options))});
        !queued) {
      return queued;
    }
    if (auto flushed = reporter.flush_reports(); !flushed) return flushed;
    if (auto acked = mark_installer_launch_gate_acknowledged(data_directory, result); !acked) return acked;
    (void)pf::remove_file(installer_updates_directory(data_directory) / std::string(kStagedProvisioningTool));
    if (auto removed = remove_path(path); !removed) return removed;
    if (auto removed = remove_acknowledged_installer_launch_gate(data_directory, result); !removed) return removed;
    clear_outcome_marker(data_directory);
    return {};
  };
  if (auto done = step(); !done) log_agent_event("Ostrel installer failure report deferred: " + done.error());
}

}  // namespace ostrel::service
