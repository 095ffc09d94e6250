#include "outside_program.hpp"

#include <utility>

#include "base/program_runner.hpp"

namespace ostrel::provision {

Result<ProgramRun, platform::IoError> run_system_program(platform::SystemProgram program,
                                                         const std::vector<std::string>& arguments,
                                                         std::optional<std::vector<std::string>> environment,
                                                         std::chrono::nanoseconds time_limit) {
  const auto executable = platform::system_program_path(program);
  if (executable.empty()) {
    return fail(platform::IoError::make(platform::IoErrorKind::kNotFound, "the system directory is unknown"));
  }
  core::program_runner::Program run;
  run.executable = executable;
  run.arguments = arguments;
  run.environment = std::move(environment);
  run.output_limit = kOutsideProgramOutputLimit;
  run.error_limit = kOutsideProgramOutputLimit;
  // A service that sc.exe starts must outlive it.
  run.containment = core::program_runner::Containment::kPlainChild;
  core::program_runner::Watch watch;
  watch.time_limit = time_limit;
  auto ran = core::program_runner::run(run, watch);
  if (!ran) return fail(std::move(ran).error().error);
  ProgramRun result;
  result.exit_code = ran->exit_code.value_or(core::program_runner::kKilledExitCode);
  result.standard_output = std::move(ran->output.bytes);
  result.standard_error = std::move(ran->error.bytes);
  if (ran->ending == core::program_runner::Ending::kTimedOut) {
    if (!result.standard_error.empty() && !result.standard_error.ends_with('\n')) result.standard_error += '\n';
    result.standard_error += "ended: still running at its time limit\n";
  }
  return result;
}

}  // namespace ostrel::provision
