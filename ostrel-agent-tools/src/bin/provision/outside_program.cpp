#include "outside_program.hpp"

#include <optional>
#include <utility>

#include "ostrel/platform/process.hpp"

namespace ostrel::provision {

Result<ProgramRun, platform::IoError> run_system_program(platform::SystemProgram program,
                                                         const std::vector<std::string>& arguments,
                                                         std::optional<std::vector<std::string>> environment) {
  const auto executable = platform::system_program_path(program);
  if (executable.empty()) {
    return fail(platform::IoError::make(platform::IoErrorKind::kNotFound, "the system directory is unknown"));
  }
  platform::ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  options.environment = std::move(environment);
  options.standard_input = platform::StdioSpec::null();
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::pipe();
  auto started = platform::start_process(options);
  if (!started) return fail(std::move(started).error());

  // Both streams drain at once; when a reader cannot start, the pipe closes
  // and the child sees a broken pipe instead of blocking.
  auto out_reader = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), kOutsideProgramOutputLimit);
  auto err_reader = platform::BoundedPipeReader::start(std::move(started->stderr_pipe), kOutsideProgramOutputLimit);
  const platform::ExitStatus status = started->process.wait();
  ProgramRun run;
  run.exit_code = status.code;
  if (out_reader) run.standard_output = out_reader->join().bytes;
  if (err_reader) run.standard_error = err_reader->join().bytes;
  return run;
}

}  // namespace ostrel::provision
