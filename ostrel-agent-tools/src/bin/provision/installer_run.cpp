#include "installer_run.hpp"

#include "base/program_runner.hpp"
#include "installed_product.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "reboot_confirmation.hpp"
#include "service_command.hpp"

namespace ostrel::provision {
namespace {

void record_phase(const PhaseRecorder& record, std::string_view phase) {
  if (record) record(phase);
}

}  // namespace

Result<std::uint32_t, std::string> run_msiexec_command(const MsiexecCommand& command, const PhaseRecorder& record) {
  core::program_runner::Program program;
  program.executable = platform::system_program_path(platform::SystemProgram::kMsiexec);
  program.arguments = command.arguments;
  // Drained as the installer writes and dropped; a custom action's child
  // that keeps the pipes after msiexec.exe exits holds them only briefly.
  program.output_limit = 0;
  program.error_limit = 0;
  // Windows Installer stops and starts services, which must outlive it.
  program.containment = core::program_runner::Containment::kPlainChild;
  core::program_runner::Watch watch;
  watch.time_limit = command.time_limit;
  watch.may_run = [&] {
    record_phase(record, kPhaseSpawned);
    return true;
  };
  record_phase(record, kPhaseSpawnPending);
  if (program.executable.empty()) return fail(std::string("could not run Windows Installer"));
  auto ran = core::program_runner::run(program, watch);
  if (!ran) return fail(std::string("could not run Windows Installer"));
  if (ran->ending != core::program_runner::Ending::kExited || !ran->exit_code) {
    return fail(std::string("could not wait for Windows Installer"));
  }
  record_phase(record, kPhaseCompleted);
  return *ran->exit_code;
}

Result<std::uint32_t, std::string> run_msiexec(const std::filesystem::path& package, const PhaseRecorder& record) {
  return run_msiexec_command({{"/i", package.string(), "/qn", "/norestart"}}, record);
}

Result<std::uint32_t, std::string> run_msiexec_with_authorized_downgrade(const std::filesystem::path& package,
                                                                         const PhaseRecorder& record) {
  return run_msiexec_command({{"/i", package.string(), "OSTREL_FORCE_DOWNGRADE=1", "/qn", "/norestart"}}, record);
}

std::string stop_service_and_return(std::string error) {
  (void)run_sc({"stop", std::string(kAgentServiceName)});
  return error;
}

bool wait_for_health(const std::filesystem::path& ready_json, std::string_view expected_version,
                     std::uint64_t not_before_ms, const core::Clocks& clocks,
                     const std::function<bool()>& service_running) {
  const auto deadline = clocks.monotonic->now() + kHealthDeadline;
  for (;;) {
    if (clocks.monotonic->now() >= deadline) return false;
    auto text = platform::read_file_bounded(ready_json, kReadyMarkerMaxBytes);
    if (!text && text.error().kind != platform::IoErrorKind::kNotFound) return false;
    const auto now_ms = core::unix_now_ms_since_epoch(*clocks.wall);
    if (!now_ms) return false;
    const bool running = service_running();
    if (text && *now_ms >= not_before_ms && running) {
      const auto marker = parse_readiness_marker(*text);
      if (marker && marker->version == expected_version && marker->heartbeat_at_ms &&
          *marker->heartbeat_at_ms > not_before_ms && *marker->heartbeat_at_ms <= *now_ms) {
        return true;
      }
    }
    clocks.sleeper->sleep_for(kHealthPeriod);
  }
}

bool wait_for_health(const std::filesystem::path& ready_json, std::string_view expected_version,
                     std::uint64_t not_before_ms, const core::Clocks& clocks) {
  return wait_for_health(ready_json, expected_version, not_before_ms, clocks, [] { return agent_service_is_running(); });
}

bool start_service_and_wait_for_health(const std::filesystem::path& ready_json, std::string_view expected_version,
                                       std::uint64_t not_before_ms, const core::Clocks& clocks) {
  (void)run_sc({"start", std::string(kAgentServiceName)});
  return wait_for_health(ready_json, expected_version, not_before_ms, clocks);
}

}  // namespace ostrel::provision
