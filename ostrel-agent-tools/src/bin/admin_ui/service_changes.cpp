#include "admin_ui/service_changes.hpp"

#include <algorithm>

#include "admin_ui/agent_status.hpp"
#include "base/encoding.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::admin_ui {

namespace scm = platform::service_control;

namespace {

// Polls the service every 500 ms, the first poll at once, for at most 60 s.
bool reaches_state(std::uint32_t wanted, const core::Clocks& clocks) {
  const auto deadline = clocks.monotonic->now() + kServiceWaitLimit;
  for (;;) {
    if (service_state() == wanted) return true;
    if (clocks.monotonic->now() >= deadline) return false;
    clocks.sleeper->sleep_for(kServicePoll);
  }
}

// Loops until `connected` holds or the list's connection limit passes.
template <typename Check>
bool connected_within(const EnvironmentList& list, const core::Clocks& clocks, Check connected) {
  const auto deadline = clocks.monotonic->now() + connection_wait_limit(list);
  for (;;) {
    if (clocks.monotonic->now() >= deadline) return false;
    if (connected()) return true;
    clocks.sleeper->sleep_for(kConnectionPoll);
  }
}

}  // namespace

Status<std::string> commit_with_rollback(const EnvironmentList& next, const EnvironmentList& previous) {
  auto written = write_environment(next);
  if (written) return {};
  if (!write_environment(previous)) return fail(std::string(kRollbackUnverified));
  return fail(std::move(written).error());
}

Status<std::string> atomic_replace(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temporary = target;
  temporary += "." + std::to_string(platform::current_process_id()) + ".tmp";
  core::TemporaryStage stage = core::TemporaryStage::kCreate;
  if (!core::write_temporary_file(temporary, bytes, core::TemporaryCreation::kCreateNew, &stage)) {
    if (stage == core::TemporaryStage::kCreate) return fail(std::string(kTemporaryNotCreated));
    (void)platform::remove_file(temporary);
    return fail(std::string(kNotPersisted));
  }
  if (!platform::replace_file(temporary, target)) {
    (void)platform::remove_file(temporary);
    return fail(std::string(kNotActivated));
  }
  return {};
}

bool restart_service(const core::Clocks& clocks, const std::function<void()>& stopped) {
  const auto state = service_state();
  if (!state) return false;
  if (*state == scm::kServiceRunning) {
    if (!scm::control_service(kServiceName, scm::kServiceControlStop)) return false;
    if (!reaches_state(scm::kServiceStopped, clocks)) return false;
  }
  if (stopped) stopped();
  if (!scm::start_service(kServiceName) && !reaches_state(scm::kServiceRunning, clocks)) return false;
  return reaches_state(scm::kServiceRunning, clocks);
}

std::chrono::seconds connection_wait_limit(const EnvironmentList& list) {
  std::uint64_t interval = 30;
  if (const auto text = env_value(list, "OSTREL_HEARTBEAT_INTERVAL_SECONDS")) {
    if (auto parsed = core::encoding::parse_unsigned(*text)) interval = *parsed;
  }
  interval = std::min<std::uint64_t>(std::max<std::uint64_t>(interval, 5), 300);
  return std::chrono::seconds(interval + 15);
}

bool wait_for_heartbeat_after(std::optional<std::uint64_t> baseline, const EnvironmentList& list,
                              const core::Clocks& clocks) {
  const auto directory = data_directory(list);
  return connected_within(list, clocks, [&] {
    const auto marker = directory ? heartbeat_marker_ms(*directory) : std::nullopt;
    if (!marker || (baseline && *marker <= *baseline)) return false;
    return heartbeat_status_is_connected(control_connection_status());
  });
}

bool restart_and_wait_for_heartbeat(const EnvironmentList& list, const std::filesystem::path& data_directory,
                                    const core::Clocks& clocks) {
  std::optional<std::uint64_t> baseline;
  if (!restart_service(clocks, [&] { baseline = heartbeat_marker_ms(data_directory); })) return false;
  return wait_for_heartbeat_after(baseline, list, clocks);
}

bool verbose_diagnostics_enabled(const EnvironmentList& list) { return env_value(list, kDiagnosticsName) == "1"; }

Result<std::string, std::string> update_verbose_diagnostics(const EnvironmentList& current, bool on,
                                                            const core::Clocks& clocks) {
  if (verbose_diagnostics_enabled(current) == on) {
    return std::string(on ? "Detailed media diagnostics are already enabled."
                          : "Detailed media diagnostics are already disabled.");
  }
  EnvironmentList next = current;
  if (on) {
    set_env(next, kDiagnosticsName, "1");
  } else {
    remove_env(next, kDiagnosticsName);
  }
  if (auto committed = commit_with_rollback(next, current); !committed) return fail(std::move(committed).error());
  if (!restart_service(clocks)) {
    return fail(std::string("The setting was saved, but the Agent service did not restart. Retry Restart Agent service."));
  }
  return std::string(on ? "Detailed media diagnostics enabled. Agent service restarted."
                        : "Detailed media diagnostics disabled. Agent service restarted.");
}

Result<std::string, std::string> set_verbose_diagnostics(bool on, const core::Clocks& clocks) {
  auto list = read_environment();
  if (!list) return fail(std::move(list).error());
  return update_verbose_diagnostics(*list, on, clocks);
}

Result<std::string, std::string> toggle_verbose_diagnostics(const core::Clocks& clocks) {
  auto list = read_environment();
  if (!list) return fail(std::move(list).error());
  return update_verbose_diagnostics(*list, !verbose_diagnostics_enabled(*list), clocks);
}

}  // namespace ostrel::admin_ui
