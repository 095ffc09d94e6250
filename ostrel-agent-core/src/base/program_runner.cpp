#include "base/program_runner.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::core::program_runner {
namespace {

namespace platform = ostrel::platform;
using Steady = std::chrono::steady_clock;

// An ended program is reported gone at once; the bound only keeps a wedged
// process facility from holding the caller.
constexpr std::chrono::seconds kEndedBound{10};

platform::StdioSpec output_spec(const std::optional<std::size_t>& limit) {
  return limit ? platform::StdioSpec::pipe() : platform::StdioSpec::null();
}

// The started program with its job and threads, until it has been ended and
// every thread joined.
class Child {
 public:
  Child(std::optional<platform::Job> job, platform::StartedProcess started)
      : job_(std::move(job)), started_(std::move(started)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  platform::Process& process() { return started_.process; }

  Status<platform::IoError> start_readers(const Program& program) {
    if (program.output_limit) {
      auto reader = platform::BoundedPipeReader::start(std::move(started_.stdout_pipe), *program.output_limit);
      if (!reader) return fail(std::move(reader).error());
      output_ = std::move(reader).value();
    }
    if (program.error_limit) {
      auto reader = platform::BoundedPipeReader::start(std::move(started_.stderr_pipe), *program.error_limit);
      if (!reader) return fail(std::move(reader).error());
      error_ = std::move(reader).value();
    }
    return {};
  }

  Status<platform::IoError> start_feeder(const Program& program) {
    if (!program.input) return {};
    auto writer = platform::PipeWriter::start(std::move(started_.stdin_pipe), *program.input);
    if (!writer) return fail(std::move(writer).error());
    feeder_ = std::move(writer).value();
    return {};
  }

  // Kills the program (and, with a job, its tree) unless it has exited,
  // closes the job, which ends what the program left running, then gives the
  // pipes `drain_bound` in all: the feeder first, then standard output, then
  // standard error.
  void end(bool exited, std::chrono::milliseconds drain_bound, Run& run) {
    platform::Process& process = started_.process;
    if (!exited) {
      if (job_) {
        (void)job_->terminate(kKilledExitCode);
      } else {
        (void)process.terminate(kKilledExitCode);
      }
      (void)process.wait_for(kEndedBound);
    }
    if (job_) job_->close();
    started_.stdin_pipe.close();
    const auto deadline = Steady::now() + drain_bound;
    const auto left = [&] {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()),
                      std::chrono::milliseconds(0));
    };
    if (feeder_) (void)feeder_->join_for(left());
    if (output_) run.output = output_->join_for(left());
    if (error_) run.error = error_->join_for(left());
    output_.reset();
    error_.reset();
    feeder_.reset();
  }

 private:
  std::optional<platform::Job> job_;
  platform::StartedProcess started_;
  std::optional<platform::BoundedPipeReader> output_;
  std::optional<platform::BoundedPipeReader> error_;
  std::optional<platform::PipeWriter> feeder_;
};

}  // namespace

Result<Run, RunError> run(const Program& program, const Watch& watch) {
  const auto failed = [](RunError::Stage stage, platform::IoError error) {
    return fail(RunError{stage, std::move(error)});
  };

  std::optional<platform::Job> job;
  if (program.containment != Containment::kPlainChild) {
    auto made = platform::Job::create();
    if (made) {
      job = std::move(made).value();
    } else if (program.containment == Containment::kJob) {
      return failed(RunError::Stage::kStart, std::move(made).error());
    }
  }

  platform::ProcessOptions options;
  options.executable = program.executable;
  options.arguments = program.arguments;
  options.environment = program.environment;
  options.identity = program.identity;
  options.standard_input = program.input ? platform::StdioSpec::pipe() : platform::StdioSpec::null();
  options.standard_output = output_spec(program.output_limit);
  options.standard_error = output_spec(program.error_limit);
  options.suspended = true;
  auto started = platform::start_process(options, job ? &*job : nullptr);
  if (!started) return failed(RunError::Stage::kStart, std::move(started).error());

  Child child(std::move(job), std::move(started).value());
  Run run;
  const auto end_before_running = [&](Ending ending) {
    child.end(false, watch.drain_bound, run);
    run.ending = ending;
    return run;
  };

  if (auto readers = child.start_readers(program); !readers) {
    child.end(false, watch.drain_bound, run);
    return failed(RunError::Stage::kThreads, readers.error());
  }
  if (watch.may_run && !watch.may_run()) return end_before_running(Ending::kRefused);
  if (watch.stop != nullptr && watch.stop->load()) return end_before_running(Ending::kStopped);
  if (auto resumed = child.process().resume(); !resumed) {
    child.end(false, watch.drain_bound, run);
    return failed(RunError::Stage::kStart, resumed.error());
  }
  if (auto fed = child.start_feeder(program); !fed) {
    child.end(false, watch.drain_bound, run);
    return failed(RunError::Stage::kThreads, fed.error());
  }

  const MonotonicClock& clock = *watch.clocks.monotonic;
  // The real sleeper waits on the process itself, so that its exit or the
  // stop flag ends a look at once.
  const bool real_sleeper = watch.clocks.sleeper == system_clocks().sleeper;
  const auto began = clock.now();
  Ending ending = Ending::kExited;
  for (;;) {
    if (child.process().exit_status()) break;
    if (watch.stop != nullptr && watch.stop->load()) {
      ending = Ending::kStopped;
      break;
    }
    if (watch.time_limit != kNoTimeLimit && clock.now() - began >= watch.time_limit) {
      ending = Ending::kTimedOut;
      break;
    }
    if (watch.still_wanted && !watch.still_wanted()) {
      ending = Ending::kRefused;
      break;
    }
    if (real_sleeper) {
      (void)child.process().wait_for(watch.interval, watch.stop);
    } else {
      watch.clocks.sleeper->sleep_for(watch.interval);
    }
  }

  const bool exited = ending == Ending::kExited;
  if (exited) run.exit_code = child.process().exit_status()->code;
  child.end(exited, watch.drain_bound, run);
  run.ending = ending;
  return run;
}

}  // namespace ostrel::core::program_runner
