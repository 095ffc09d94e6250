#include "operations/windows_process.hpp"

#include <utility>

#include "base/program_runner.hpp"
#include "operations/authorization_recheck.hpp"
#include "operations/remote_command/pipe_io.hpp"
#include "operations/windows_process_scripts.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace ostrel::core::windows_process {
namespace {

namespace platform = ostrel::platform;

// One run; `reauthorize` is null for the plain form.
std::optional<CommandResult> run(const CommandGrant& grant, const std::atomic<bool>& stop,
                                 const Reauthorize* reauthorize, const std::optional<std::string>& stdin_script,
                                 const MonotonicClock& clock) {
  const bool stdin_form = stdin_script.has_value();

  // Always the system's own copy, never one found through the search path.
  const auto powershell = platform::system_program_path(platform::SystemProgram::kPowerShell);
  if (powershell.empty()) return std::nullopt;

  program_runner::Program program;
  program.executable = powershell;
  program.arguments = stdin_form ? stdin_command_arguments() : encoded_command_arguments(grant.command);
  if (stdin_form) program.input = stdin_script_payload(*stdin_script) + "\n";
  program.output_limit = remote_command::kKeptBytes;
  program.error_limit = remote_command::kKeptBytes;

  program_runner::Watch watch;
  watch.clocks = system_clocks();
  watch.clocks.monotonic = &clock;
  watch.stop = &stop;
  watch.interval = kWaitSlice;
  constexpr auto kLongestLimit = std::chrono::duration_cast<std::chrono::seconds>(program_runner::kNoTimeLimit);
  if (grant.timeout_seconds < static_cast<std::uint64_t>(kLongestLimit.count())) {
    watch.time_limit = std::chrono::seconds(grant.timeout_seconds);
  }
  auto last_check = clock.now();
  if (reauthorize) {
    watch.may_run = [reauthorize] { return (*reauthorize)(); };
    watch.still_wanted = [&] {
      const auto now = clock.now();
      if (!authorization_recheck_due(last_check, now)) return true;
      last_check = now;
      return (*reauthorize)();
    };
  }

  auto ran = program_runner::run(program, watch);
  if (!ran) return std::nullopt;
  const program_runner::Run& r = *ran;

  CommandResult result;
  switch (r.ending) {
    case program_runner::Ending::kExited:
      if (reauthorize && !(*reauthorize)()) {
        result.status = "cancelled";
      } else {
        result.status = *r.exit_code == 0 ? "completed" : "failed";
        result.exit_code = static_cast<std::int32_t>(*r.exit_code);
      }
      break;
    case program_runner::Ending::kStopped:
    case program_runner::Ending::kRefused:
      result.status = "cancelled";
      break;
    case program_runner::Ending::kTimedOut:
      result.status = "timed_out";
      break;
  }
  const remote_command::BoundedText out = remote_command::bounded_text(r.output);
  const remote_command::BoundedText err = remote_command::bounded_text(r.error);
  result.standard_output = out.text;
  result.standard_error = err.text;
  result.output_truncated = out.truncated || err.truncated;
  return result;
}

}  // namespace

std::optional<CommandResult> execute(const CommandGrant& grant, const std::atomic<bool>& stop,
                                     const MonotonicClock& clock) {
  return run(grant, stop, nullptr, std::nullopt, clock);
}

std::optional<CommandResult> execute_authorized_inner(const CommandGrant& grant, const std::atomic<bool>& stop,
                                                      const Reauthorize& reauthorize,
                                                      const std::optional<std::string>& stdin_script,
                                                      const MonotonicClock& clock) {
  return run(grant, stop, &reauthorize, stdin_script, clock);
}

CommandResult cancelled_result() {
  CommandResult result;
  result.status = "cancelled";
  return result;
}

}  // namespace ostrel::core::windows_process
