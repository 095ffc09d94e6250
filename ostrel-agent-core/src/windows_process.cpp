#include "windows_process.hpp"

#include <system_error>
#include <utility>

#include "authorization_recheck.hpp"
#include "named_thread.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "remote_command/pipe_io.hpp"
#include "windows_process_scripts.hpp"

namespace ostrel::core::windows_process {
namespace {

namespace platform = ostrel::platform;

constexpr std::uint32_t kKilledExitCode = 1;

enum class Outcome { kExited, kCancelled, kTimedOut };

// The reader and feeder threads of one run. Each thread owns its pipe end
// (moved in here before it starts); the run joins them in the order feeder,
// standard output, standard error.
struct PipeThreads {
  platform::PipeHandle out_pipe;
  platform::PipeHandle err_pipe;
  platform::PipeHandle in_pipe;
  std::string in_payload;
  remote_command::BoundedText out;
  remote_command::BoundedText err;
  NamedThread out_thread;
  NamedThread err_thread;
  NamedThread in_thread;

  bool start_readers() {
    try {
      out_thread = NamedThread("ostrel-command-stdout", [this] { out = remote_command::read_bounded(std::move(out_pipe)); });
      err_thread = NamedThread("ostrel-command-stderr", [this] { err = remote_command::read_bounded(std::move(err_pipe)); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  bool start_feeder() {
    try {
      in_thread = NamedThread("ostrel-command-stdin", [this] {
        remote_command::feed_standard_input(std::move(in_payload), std::move(in_pipe));
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // False when a reader ended by a failure of its own.
  bool join() {
    if (in_thread.joinable()) (void)in_thread.join();  // a child that stopped reading is no failure
    bool readers_ok = true;
    if (out_thread.joinable()) readers_ok = out_thread.join() == ThreadEnd::kNormal && readers_ok;
    if (err_thread.joinable()) readers_ok = err_thread.join() == ThreadEnd::kNormal && readers_ok;
    return readers_ok;
  }
};

// One run; `reauthorize` is null for the plain form.
std::optional<CommandResult> run(const CommandGrant& grant, const std::atomic<bool>& stop,
                                 const Reauthorize* reauthorize, const std::optional<std::string>& stdin_script,
                                 const MonotonicClock& clock) {
  const bool stdin_form = stdin_script.has_value();

  auto job = platform::Job::create();
  if (!job) return std::nullopt;

  // Always the system's own copy, never one found through the search path.
  const auto powershell = platform::system_program_path(platform::SystemProgram::kPowerShell);
  if (powershell.empty()) return std::nullopt;

  platform::ProcessOptions options;
  options.executable = powershell;
  options.arguments = stdin_form ? stdin_command_arguments() : encoded_command_arguments(grant.command);
  options.standard_input = stdin_form ? platform::StdioSpec::pipe() : platform::StdioSpec::null();
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::pipe();
  options.suspended = true;
  auto started = platform::start_process(options, &job.value());
  if (!started) return std::nullopt;
  platform::Process& process = started->process;

  PipeThreads pipes;
  pipes.out_pipe = std::move(started->stdout_pipe);
  pipes.err_pipe = std::move(started->stderr_pipe);
  pipes.in_pipe = std::move(started->stdin_pipe);
  // Ends the tree, then waits for the threads: their pipes close with it.
  const auto abandon = [&] {
    (void)job->terminate(kKilledExitCode);
    job->close();
    (void)pipes.join();
  };
  if (!pipes.start_readers()) {
    abandon();
    return std::nullopt;
  }

  const bool may_start = reauthorize ? ((*reauthorize)() && !stop.load()) : !stop.load();
  if (!may_start) {
    abandon();
    return cancelled_result();
  }

  if (!process.resume()) {
    abandon();
    return std::nullopt;
  }

  if (stdin_form) {
    pipes.in_payload = stdin_script_payload(*stdin_script);
    if (!pipes.start_feeder()) {
      abandon();
      return std::nullopt;
    }
  }

  const auto start = clock.now();
  auto last_check = start;
  const auto seconds_elapsed = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
  };
  Outcome outcome = Outcome::kExited;
  if (process.wait_for(kWaitSlice, &stop) != platform::WaitOutcome::kExited) {
    for (;;) {
      if (stop.load()) {
        outcome = Outcome::kCancelled;
        break;
      }
      if (seconds_elapsed() >= grant.timeout_seconds) {
        outcome = Outcome::kTimedOut;
        break;
      }
      if (reauthorize) {
        const auto now = clock.now();
        if (authorization_recheck_due(last_check, now)) {
          last_check = now;
          if (!(*reauthorize)()) {
            outcome = Outcome::kCancelled;
            break;
          }
        }
      }
      if (process.wait_for(kWaitSlice, &stop) == platform::WaitOutcome::kExited) break;
    }
    if (outcome != Outcome::kExited) (void)job->terminate(kKilledExitCode);
  }
  if (outcome == Outcome::kExited && reauthorize && !(*reauthorize)()) {
    (void)job->terminate(kKilledExitCode);
    outcome = Outcome::kCancelled;
  }

  const std::uint32_t exit_code = process.exit_status().value_or(platform::ExitStatus{}).code;
  job->close();  // whatever the script left running goes with it

  if (!pipes.join()) return std::nullopt;

  CommandResult result;
  switch (outcome) {
    case Outcome::kExited:
      result.status = exit_code == 0 ? "completed" : "failed";
      result.exit_code = static_cast<std::int32_t>(exit_code);
      break;
    case Outcome::kCancelled:
      result.status = "cancelled";
      break;
    case Outcome::kTimedOut:
      result.status = "timed_out";
      break;
  }
  result.standard_output = std::move(pipes.out.text);
  result.standard_error = std::move(pipes.err.text);
  result.output_truncated = pipes.out.truncated || pipes.err.truncated;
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
