#include "update/installer_monitor.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/named_thread.hpp"
#include "update/agent_update/journal.hpp"
#include "update/agent_update/outbox.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_identity.hpp"
#include "base/json_reader.hpp"
#include "ostrel/platform/file_system.hpp"
#include "tray_runtime/update_flag.hpp"
#include "update/update_state_files.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace pf = platform;
namespace au = core::agent_update;
using core::log_agent_event;


constexpr std::string_view kKnownPhases[] = {
    "helper_started",        "inspect_target",  "validate_target", "validate_pair",    "verify_target_hash",
    "verify_target_signature", "inspect_installed", "preserve_recovery", "invoke_msi",   "msiexec_spawn_pending",
    "msiexec_spawned",       "msiexec_completed", "verify_service",  "persist_result",   "restore_service",
};

// The monitor threads of this process and their stop. Never destroyed: the
// service stops and joins them before it exits (stop_installer_monitors).
struct Monitors {
  std::atomic<bool> stop{false};
  core::ThreadGroup threads;
};
Monitors& monitors() {
  static Monitors* all = new Monitors;
  return *all;
}

std::string phase_file_name(std::string_view job_id, std::string_view nonce) {
  return "update-" + std::string(job_id) + "-" + std::string(nonce) + ".phase.jsonl";
}

bool phase_names_valid(std::string_view job_id, std::string_view nonce) {
  return installer_identifier(job_id, 128) && core::encoding::is_hex_text(nonce, 32);
}

// The parsed installer result, when there is a readable one.
std::optional<json::Value> read_result(const fs::path& data_directory) {
  auto bytes = read_installer_state_file(installer_result_path(data_directory));
  if (!bytes) return std::nullopt;
  auto value = parse_installer_state(*bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// Whether the exited child left a receipt for its own job that its gate
// (or the absence of any gate) accepts.
bool receipt_handled(const InstallerWatch& watch) {
  auto result = read_result(watch.data_directory);
  if (!result || !installer_result_names_job(*result, watch.job_id)) return false;
  auto gate_bytes = read_installer_state_file(installer_gate_path(watch.data_directory));
  if (!gate_bytes) return gate_bytes.error().kind == StateFileError::Kind::kNotFound;
  auto gate = parse_installer_state(*gate_bytes);
  return gate && installer_launch_gate_matches_result(*gate, *result);
}

bool journal_handled(const InstallerWatch& watch) {
  auto journal = au::load_journal(watch.data_directory);
  return journal && *journal && (*journal)->job_id == watch.job_id && (*journal)->terminal();
}

// The phase the provisioning tool last reached, and the journal to delete
// once the exit is settled (only one in "updates" that yielded the phase).
struct PhaseFound {
  std::optional<std::string> phase;
  std::optional<fs::path> removable;
};

PhaseFound find_phase(const InstallerWatch& watch) {
  PhaseFound found;
  if (!watch.nonce) return found;
  if (auto path = installer_phase_path(watch.data_directory, watch.job_id, *watch.nonce)) {
    if (auto bytes = read_installer_phase_journal(*path)) {
      found.phase = parse_installer_phase(*bytes, watch.job_id, watch.version, *watch.nonce);
      if (found.phase) found.removable = *path;
    }
  }
  if (found.phase) return found;
  if (auto legacy = legacy_installer_phase_path(watch.data_directory, watch.job_id, *watch.nonce)) {
    if (auto bytes = read_installer_phase_journal(*legacy)) {
      found.phase = parse_installer_phase(*bytes, watch.job_id, watch.version, *watch.nonce);
    }
  }
  return found;
}

void remove_phase_journal(const PhaseFound& found) {
  if (found.removable) (void)pf::remove_file(*found.removable);
}

}  // namespace

void stop_installer_monitors() {
  core::request_stop(monitors().stop);
  monitors().threads.close();
}

InstallerFailureReporter failure_reporter(const au::AgentUpdater& updater) {
  return [updater = updater.clone()](std::string_view job_id, std::string_view version, std::string_view error) {
    return updater.record_phase(job_id, version, "failed", "failed", error);
  };
}

// ---------------------------------------------------------------------------
// The hand-off of one child

struct InstallerChildMonitor::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<pf::DetachedProcess> child;
  bool sender_closed = false;
  bool receiver_closed = false;
};

Result<InstallerChildMonitor, std::string> InstallerChildMonitor::start(InstallerWatch watch) {
  auto channel = std::make_shared<Channel>();
  std::string job_id = watch.job_id;
  const bool started = monitors().threads.start("ostrel-update-child-watchdog", [channel, watch = std::move(watch)] {
    std::unique_ptr<pf::DetachedProcess> child;
    {
      std::unique_lock lock(channel->mu);
      const std::atomic<bool>& stop = monitors().stop;
      while (!channel->cv.wait_for(lock, kInstallerStatusPoll,
                                   [&] { return channel->child != nullptr || channel->sender_closed; })) {
        if (stop.load()) break;
      }
      child = std::move(channel->child);
      channel->receiver_closed = true;
    }
    if (!child) return;
    try {
      monitor_installer_child_until_exit(*child, watch);
    } catch (...) {
      log_agent_event("Ostrel installer monitor worker exited unexpectedly for job " + watch.job_id +
                      "; active guard and durable result gate are retained");
    }
  });
  if (!started) return fail(std::string("could not start installer child monitor before launch"));
  return InstallerChildMonitor(std::move(channel), std::move(job_id));
}

Result<InstallerChildMonitor, std::string> InstallerChildMonitor::start(const au::AgentUpdater& updater,
                                                                        fs::path data_directory, std::string job_id,
                                                                        std::string version,
                                                                        std::optional<std::string> nonce,
                                                                        InstallerActiveGuard guard) {
  InstallerWatch watch;
  watch.report_failure = failure_reporter(updater);
  watch.data_directory = std::move(data_directory);
  watch.job_id = std::move(job_id);
  watch.version = std::move(version);
  watch.nonce = std::move(nonce);
  watch.guard = std::move(guard);
  return start(std::move(watch));
}

InstallerChildMonitor::~InstallerChildMonitor() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mu);
    channel_->sender_closed = true;
  }
  channel_->cv.notify_all();
}

void InstallerChildMonitor::submit(std::unique_ptr<pf::DetachedProcess> child, const InstallerActiveGuard& guard) {
  guard->store(true);
  std::shared_ptr<Channel> channel = std::move(channel_);
  if (!channel) {
    log_agent_event("Ostrel installer monitor handoff was unavailable for job " + job_id_ +
                    "; preserving the active guard");
    return;  // the child's handle closes; the child runs on
  }
  {
    std::lock_guard lock(channel->mu);
    if (!channel->receiver_closed) {
      channel->child = std::move(child);
    }
    channel->sender_closed = true;
  }
  channel->cv.notify_all();
  if (child) {
    log_agent_event("Ostrel installer monitor exited before accepting job " + job_id_ +
                    "; preserving the active guard: receiver_closed=true");
  }
}

// ---------------------------------------------------------------------------
// Watching one child

void monitor_installer_child_until_exit(pf::DetachedProcess& child, const InstallerWatch& watch) {
  const core::Clocks system = core::system_clocks();
  const core::MonotonicClock& clock = watch.clock != nullptr ? *watch.clock : *system.monotonic;
  core::Sleeper& sleeper = watch.sleeper != nullptr ? *watch.sleeper : *system.sleeper;
  const auto started = clock.now();
  bool window_logged = false;
  bool status_logged = false;
  std::uint32_t exit_code = 0;
  for (;;) {
    auto status = child.try_exit_code();
    if (!status) {
      if (!status_logged) {
        status_logged = true;
        log_agent_event("Ostrel installer child status is temporarily unavailable for job " + watch.job_id +
                        "; retaining the active guard: " + std::string(status.error().message()));
      }
    } else if (*status) {
      exit_code = **status;
      break;
    } else if (!window_logged && clock.now() - started >= kInstallerWatchdogWindow) {
      window_logged = true;
      log_agent_event("Ostrel installer child exceeded the watchdog window for job " + watch.job_id +
                      "; it remains active and monitored");
    }
    if (sleeper.sleep_watching(monitors().stop, kInstallerStatusPoll, kInstallerStatusPoll)) {
      log_agent_event("Ostrel installer monitor stopped with the service for job " + watch.job_id +
                      "; the next start re-attaches to the child through its launch gate");
      return;
    }
  }
  watch.guard->store(false);
  tray_runtime::set_updating(false);

  const PhaseFound phase = find_phase(watch);
  const bool handled = receipt_handled(watch) || journal_handled(watch);
  if (handled) {
    auto marked = mark_installer_launch_gate_child_exited(watch.data_directory, watch.job_id, watch.version,
                                                          child.id(), child);
    if (!marked) {
      log_agent_event("Ostrel child exited with a handled receipt but its exact durable launch gate could not be "
                      "cleared for job " + watch.job_id + ": " + marked.error());
    }
    remove_phase_journal(phase);
    return;
  }

  const std::string code = installer_exit_code_text(exit_code);
  const std::string message =
      phase.phase ? "installer process exited before reporting completion during phase " + *phase.phase +
                        " (exit code " + code + ")"
                  : "installer process exited before reporting completion (exit code " + code + ")";
  auto persisted =
      persist_child_exit_failure_from_launch_gate(watch.data_directory, watch.job_id, watch.version, message);
  if (persisted && *persisted) {
    auto marked = mark_installer_launch_gate_child_exited(watch.data_directory, watch.job_id, watch.version,
                                                          child.id(), child);
    if (!marked) {
      log_agent_event("Ostrel installer failure receipt is durable but its launch gate remains for job " +
                      watch.job_id + ": " + marked.error());
    }
    remove_phase_journal(phase);
    return;
  }
  if (!persisted) {
    log_agent_event("Ostrel child failure could not finalize its durable launch gate for job " + watch.job_id +
                    ": " + persisted.error());
  }
  auto reported = watch.report_failure ? watch.report_failure(watch.job_id, watch.version, message)
                                       : Status<std::string>(fail(std::string("no update client")));
  if (!reported) {
    log_agent_event("Ostrel installer child failure remains reportable from durable outbox: " + reported.error());
  } else {
    remove_phase_journal(phase);
  }
  log_agent_event("Ostrel installer failed: " + message);
}

bool known_installer_phase(std::string_view phase) {
  for (const std::string_view known : kKnownPhases) {
    if (phase == known) return true;
  }
  return false;
}

std::optional<fs::path> installer_phase_path(const fs::path& data_directory, std::string_view job_id,
                                             std::string_view nonce) {
  if (!phase_names_valid(job_id, nonce)) return std::nullopt;
  return installer_updates_directory(data_directory) / phase_file_name(job_id, nonce);
}

std::optional<fs::path> legacy_installer_phase_path(const fs::path& data_directory, std::string_view job_id,
                                                    std::string_view nonce) {
  if (!phase_names_valid(job_id, nonce)) return std::nullopt;
  return data_directory / phase_file_name(job_id, nonce);
}

std::optional<std::string> parse_installer_phase(std::string_view bytes, std::string_view job_id,
                                                 std::string_view version, std::string_view nonce) {
  if (bytes.empty() || bytes.size() > kPhaseJournalMaxBytes) return std::nullopt;
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view rest = bytes.substr(0, last + 1);
  std::optional<std::string> phase;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    if (!string_is(*value, "job_id", job_id) || !string_is(*value, "version", version) ||
        !string_is(*value, "nonce", nonce)) {
      continue;
    }
    const std::string* name = string_member(*value, "phase");
    if (name != nullptr && known_installer_phase(*name)) phase = *name;
  }
  return phase;
}

std::optional<std::string> read_installer_phase_journal(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    auto info = pf::query_entry(prefix);
    if (!info || !info->exists() || info->has_reparse_attribute()) return std::nullopt;
  }
  auto file = pf::open_for_read(path);
  if (!file) return std::nullopt;
  auto info = file->info();
  if (!info || info->kind != pf::EntryKind::kRegularFile || info->has_reparse_attribute() || info->link_count != 1) {
    return std::nullopt;
  }
  auto bytes = file->read_to_end(kPhaseJournalMaxBytes + 1);
  if (bytes) return std::move(bytes).value();
  // Longer than the bound: what parse_installer_phase refuses anyway.
  if (bytes.error().kind == pf::IoErrorKind::kTooLarge) return std::string(kPhaseJournalMaxBytes + 1, ' ');
  return std::nullopt;
}

std::string installer_exit_code_text(std::uint32_t code) {
  if (static_cast<std::int32_t>(code) >= 0) return std::to_string(code);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

Result<bool, std::string> persist_child_exit_failure_from_launch_gate(const fs::path& data_directory,
                                                                      std::string_view job_id, std::string_view version,
                                                                      std::string_view message) {
  auto bytes = read_installer_state_file(installer_gate_path(data_directory));
  if (!bytes) {
    const StateFileError& e = bytes.error();
    if (e.kind == StateFileError::Kind::kNotFound) return false;
    if (e.kind == StateFileError::Kind::kNotBounded) return fail(std::string(kGateNotBounded));
    return fail(e.io_text);
  }
  auto gate = parse_installer_state(*bytes);
  if (!gate) return fail(gate.error());
  if (!string_is(*gate, "job_id", job_id) || !string_is(*gate, "version", version) ||
      !string_is(*gate, "status", kLaunching) || unsigned_member(*gate, "launch_gate_version") != 1u ||
      string_member(*gate, "artifact_sha256") == nullptr) {
    return false;
  }
  auto result = pf::query_entry(installer_result_path(data_directory));
  if (!result) return fail(result.error().text());
  if (result->exists()) return false;
  auto stored = [&](std::string_view key) {
    const json::Value* value = gate->find(key);
    return value != nullptr ? *value : json::Value(nullptr);
  };
  const std::string* signer = string_member(*gate, "signer_thumbprint");
  json::Object receipt;
  receipt.push_back({"artifact_binding_sha256", *string_member(*gate, "artifact_sha256")});
  receipt.push_back({"artifact_binding_signer_thumbprint", signer != nullptr ? json::Value(*signer) : json::Value(nullptr)});
  receipt.push_back({"channel", stored("channel")});
  receipt.push_back({"error", message});
  receipt.push_back({"force_downgrade", stored("force_downgrade")});
  receipt.push_back({"job_id", job_id});
  receipt.push_back({"launch_gate_version", 1});
  receipt.push_back({"platform", stored("platform")});
  receipt.push_back({"release_id", stored("release_id")});
  receipt.push_back({"status", "failed"});
  receipt.push_back({"version", version});
  if (auto published = write_atomic_json_no_replace(installer_result_path(data_directory), json::Value(std::move(receipt)));
      !published) {
    return fail(published.error());
  }
  return true;
}

// ---------------------------------------------------------------------------
// Re-attachment after a service restart

Status<std::string> recover_installer_child_watch(const fs::path& data_directory, const InstallerActiveGuard& guard,
                                                  RecoveryOptions options) {
  guard->store(true);
  auto bytes = read_installer_state_file(installer_gate_path(data_directory));
  if (!bytes) {
    const StateFileError& e = bytes.error();
    if (e.kind == StateFileError::Kind::kNotBounded) return fail(std::string(kGateNotBounded));
    return fail(e.io_text);
  }
  auto parsed = parse_installer_state(*bytes);
  if (!parsed) return fail(std::string(kGateInvalid));
  const json::Value& gate = *parsed;
  const std::string* status = string_member(gate, "status");
  if (status != nullptr && (*status == "child_exited" || *status == "acknowledged")) {
    guard->store(false);
    return {};
  }
  if (status == nullptr || *status != kLaunching) {
    return fail(std::string("installer launch gate status is unsupported; operator recovery is required"));
  }
  const auto pid = unsigned_member(gate, "child_pid");
  if (!pid || *pid < 1 || *pid > 4'294'967'295ULL) {
    return fail(std::string("installer launch gate has no durable child PID; operator recovery is required"));
  }
  const auto created = unsigned_member(gate, "child_creation_filetime");
  if (!created) {
    return fail(std::string("installer launch gate has no child creation FILETIME; operator recovery is required"));
  }
  const std::string* image = string_member(gate, "child_image_path");
  if (image == nullptr) {
    return fail(std::string("installer launch gate has no child image path; operator recovery is required"));
  }
  pf::ProcessTable& table = options.processes != nullptr ? *options.processes : pf::system_process_table();
  auto opened = table.open_synchronize(static_cast<std::uint32_t>(*pid));
  if (!opened) {
    if (opened.error().code == pf::kProcessErrorInvalidParameter) {
      return finalize_recovered_installer_child_exit(data_directory, *bytes, gate, guard);
    }
    return fail("could not reattach to installer child PID " + std::to_string(*pid) + ": Win32 " +
                std::to_string(opened.error().code));
  }
  std::shared_ptr<pf::SynchronizedProcessHandle> process = std::move(opened).value();
  auto times = process->times();
  if (!times) return fail("could not verify installer child creation time: Win32 " + std::to_string(times.error().code));
  if (times->creation_100ns != *created) {
    process.reset();
    return finalize_recovered_installer_child_exit(data_directory, *bytes, gate, guard);
  }
  auto actual = process_image_path(*process);
  if (!actual) return fail(actual.error());
  if (actual->size() != image->size() || !core::encoding::equals_ignoring_ascii_case(*actual, *image)) {
    return fail(std::string("recovered PID and creation time resolve to an unexpected executable image"));
  }
  const std::chrono::milliseconds slice = options.wait_slice;
  const bool started = monitors().threads.start(
      "ostrel-update-recovered-child-watchdog",
      [process, data_directory, gate_bytes = *bytes, gate, guard, slice] {
        for (;;) {
          // The gate stays: the next start re-attaches again.
          if (monitors().stop.load()) return;
          auto waited = process->wait(slice);
          if (!waited) {
            log_agent_event("Ostrel recovered installer child wait failed; retaining gate: Win32 " +
                            std::to_string(waited.error().code));
            return;
          }
          if (*waited) break;
        }
        if (auto settled = finalize_recovered_installer_child_exit(data_directory, gate_bytes, gate, guard); !settled) {
          log_agent_event("Ostrel recovered installer child gate remains fail-closed: " + settled.error());
        }
      });
  if (!started) return fail(std::string("could not create recovered child watcher"));
  return {};
}

void reattach_installer_at_worker_start(const fs::path& data_directory, const InstallerActiveGuard& guard,
                                        const core::WallClock& clock, RecoveryOptions options) {
  if (!installer_launch_gate_is_present(data_directory)) return;
  auto recovered = recover_installer_child_watch(data_directory, guard, options);
  if (recovered) return;
  guard->store(true);  // every manifest of this run is refused
  auto recorded = persist_installer_recovery_block_reason(data_directory, recovered.error(), clock);
  log_agent_event(
      "Ostrel installer recovery is blocked; no new update can launch. Inspect the protected "
      "updates/installer-launch-gate.json receipt and follow the Agent installer recovery runbook. Cause: " +
      recovered.error() + (recorded ? std::string() : "; durable diagnostic update failed: " + recorded.error()));
}

Status<std::string> finalize_recovered_installer_child_exit(const fs::path& data_directory,
                                                            std::string_view gate_bytes, const json::Value& gate,
                                                            const InstallerActiveGuard& guard) {
  const std::string* job = string_member(gate, "job_id");
  if (job == nullptr) return fail(std::string("recovered launch gate omitted job id"));
  const std::string* version = string_member(gate, "version");
  if (version == nullptr) return fail(std::string("recovered launch gate omitted version"));
  bool handled = false;
  auto result_bytes = read_installer_state_file(installer_result_path(data_directory));
  if (result_bytes) {
    auto result = parse_installer_state(*result_bytes);
    if (!result) return fail(std::string("installer result is invalid; recovered gate remains"));
    if (!installer_launch_gate_matches_result(gate, *result)) {
      return fail(std::string("installer result does not match recovered child gate"));
    }
    handled = true;
  } else if (result_bytes.error().kind == StateFileError::Kind::kNotBounded) {
    return fail(std::string("installer result is not a bounded regular file"));
  } else if (result_bytes.error().kind != StateFileError::Kind::kNotFound) {
    return fail(result_bytes.error().io_text);
  }
  auto journal = au::load_journal(data_directory);
  if (!journal) return fail(journal.error());
  if (*journal) {
    const au::UpdateJournal& j = **journal;
    if (!au::installer_journal_matches_launch_gate(j, gate)) {
      return fail("update journal does not match recovered child gate (journal job=" + j.job_id +
                  ", version=" + j.new_version + ", release=" + j.release_id + "); preserving both for operator recovery");
    }
    if (j.terminal()) handled = true;
  }
  if (!handled) {
    auto persisted = persist_child_exit_failure_from_launch_gate(
        data_directory, *job, *version, "installer child exited after service restart without a durable terminal result");
    if (!persisted) return fail(persisted.error());
    if (!*persisted) return fail(std::string("could not persist recovered child-exit failure; launch gate remains"));
  }
  const fs::path path = installer_gate_path(data_directory);
  if (auto same = installer_gate_unchanged(path, gate_bytes, "recovered launch gate changed; refusing removal"); !same) {
    return same;
  }
  json::Value updated = gate;
  if (json::Value* status = updated.find("status")) *status = json::Value("child_exited");
  if (auto written = write_atomic_json(path, updated); !written) return written;
  guard->store(false);
  return {};
}

}  // namespace ostrel::service
