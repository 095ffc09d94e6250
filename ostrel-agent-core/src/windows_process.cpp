#include "windows_process.hpp"

#include <utility>
#include <vector>

#include "authorization_recheck.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/unicode.hpp"
#include "windows_process_scripts.hpp"

namespace ostrel::core::windows_process {
namespace {

namespace platform = ostrel::platform;

constexpr std::uint32_t kKilledExitCode = 1;

enum class Outcome { kExited, kCancelled, kTimedOut };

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

  auto out_reader = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), kOutputLimit);
  if (!out_reader) {
    (void)job->terminate(kKilledExitCode);
    return std::nullopt;
  }
  auto err_reader = platform::BoundedPipeReader::start(std::move(started->stderr_pipe), kOutputLimit);
  if (!err_reader) {
    (void)job->terminate(kKilledExitCode);
    (void)out_reader->join();
    return std::nullopt;
  }

  const bool may_start = reauthorize ? ((*reauthorize)() && !stop.load()) : !stop.load();
  if (!may_start) {
    (void)job->terminate(kKilledExitCode);
    job->close();
    (void)out_reader->join();
    (void)err_reader->join();
    return cancelled_result();
  }

  if (!process.resume()) {
    (void)job->terminate(kKilledExitCode);
    job->close();
    (void)out_reader->join();
    (void)err_reader->join();
    return std::nullopt;
  }

  std::optional<platform::PipeWriter> writer;
  if (stdin_form) {
    auto started_writer = platform::PipeWriter::start(std::move(started->stdin_pipe), stdin_script_line(*stdin_script));
    if (!started_writer) {
      (void)job->terminate(kKilledExitCode);
      job->close();
      (void)out_reader->join();
      (void)err_reader->join();
      return std::nullopt;
    }
    writer.emplace(std::move(started_writer).value());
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

  if (writer) (void)writer->join();  // a child that stopped reading is no failure
  const platform::CapturedOutput out = out_reader->join();
  const platform::CapturedOutput err = err_reader->join();
  // A read error ends a stream like its end: what came before is kept.
  BoundedText out_text = bounded_text(out.bytes, out.truncated);
  BoundedText err_text = bounded_text(err.bytes, err.truncated);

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
  result.standard_output = std::move(out_text.text);
  result.standard_error = std::move(err_text.text);
  result.output_truncated = out_text.truncated || err_text.truncated;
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

BoundedText bounded_text(std::string_view kept_bytes, bool truncated) {
  BoundedText out{platform::decode_utf8_lossy(kept_bytes), truncated};
  if (out.text.size() > kOutputLimit) {
    std::size_t cut = kOutputLimit;
    // Back up over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.truncated = true;
  }
  return out;
}

}  // namespace ostrel::core::windows_process
