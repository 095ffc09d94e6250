#include "installer_run.hpp"

#include "installed_product.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "reboot_confirmation.hpp"
#include "service_command.hpp"

namespace ostrel::provision {
namespace {

// How often the pipes are emptied while Windows Installer runs.
constexpr std::chrono::milliseconds kDrainPeriod{20};

void record_phase(const PhaseRecorder& record, std::string_view phase) {
  if (record) record(phase);
}

// Reads and drops what the pipe holds now, without waiting.
void drain(platform::PipeHandle& pipe) {
  char buffer[8192];
  while (pipe.valid()) {
    auto available = pipe.bytes_available();
    if (!available || *available == 0) return;
    auto n = pipe.read(buffer, std::min(sizeof buffer, *available));
    if (!n || *n == 0) {
      pipe.close();
      return;
    }
  }
}

}  // namespace

Result<std::uint32_t, std::string> run_msiexec_command(const MsiexecCommand& command, const PhaseRecorder& record) {
  platform::ProcessOptions options;
  options.executable = platform::system_program_path(platform::SystemProgram::kMsiexec);
  options.arguments = command.arguments;
  options.standard_input = platform::StdioSpec::null();
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::pipe();
  record_phase(record, kPhaseSpawnPending);
  if (options.executable.empty()) return fail(std::string("could not run Windows Installer"));
  auto started = platform::start_process(options);
  if (!started) return fail(std::string("could not run Windows Installer"));
  record_phase(record, kPhaseSpawned);
  // The pipes are emptied as the installer writes, never read to their end:
  // a custom action's child may hold them open long after msiexec.exe exits.
  while (started->process.wait_for(kDrainPeriod) == platform::WaitOutcome::kTimedOut) {
    drain(started->stdout_pipe);
    drain(started->stderr_pipe);
  }
  const auto status = started->process.exit_status();
  if (!status) return fail(std::string("could not wait for Windows Installer"));
  drain(started->stdout_pipe);
  drain(started->stderr_pipe);
  started->stdout_pipe.close();
  started->stderr_pipe.close();
  record_phase(record, kPhaseCompleted);
  return status->code;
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
