// One run of an outside program (PowerShell, the provisioning tool, a support
// window, sc.exe...), the one way the agent waits for one: started suspended
// in a kill-on-close job, each output stream read on a thread of its own up
// to its byte limit, standard input fed on a third, and watched until it
// exits, its time limit passes, the stop flag is set or the caller's check
// says no. At every ending the job is closed, which ends whatever the
// program left running, and what is still in the pipes is read within a
// short bound: a descendant outside the job that holds them cannot hold the
// caller.
//
// `run` blocks the calling thread for the run; the checks run on it too.
// Every thread it starts is joined before it returns; nothing survives a run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::core::program_runner {

// The exit code of a program ended by the runner.
inline constexpr std::uint32_t kKilledExitCode = 1;
// How long the pipes may still take once the job is closed.
inline constexpr std::chrono::milliseconds kDrainBound{2000};
inline constexpr std::chrono::nanoseconds kNoTimeLimit = std::chrono::nanoseconds::max();

enum class Containment {
  kJob,           // a kill-on-close job; the run fails when none can be made
  kJobIfPossible, // the same, but without a job when none can be made
  kPlainChild,    // no job: an ending kills the program only, its descendants run on
};

struct Program {
  // Absolute path; never searched for.
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // NAME=value entries; nullopt keeps the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // The token and desktop to run under; nullopt: the caller's.
  std::optional<platform::tokens::ProcessIdentity> identity;
  // Written to standard input, which then ends; nullopt: the null device.
  std::optional<std::string> input;
  // Bytes kept of each output stream (the rest is read and dropped);
  // nullopt: the stream goes to the null device.
  std::optional<std::size_t> output_limit;
  std::optional<std::size_t> error_limit;
  Containment containment = Containment::kJob;
};

struct Watch {
  // Measured on `clocks.monotonic` from the moment the program runs.
  std::chrono::nanoseconds time_limit = kNoTimeLimit;
  const std::atomic<bool>* stop = nullptr;
  // How often the run is looked at: the stop flag, the time limit and
  // `still_wanted`. With the system clocks the exit and the stop flag end a
  // look at once; other clocks sleep through their sleeper.
  std::chrono::milliseconds interval{100};
  // Asked once after the start, before the program runs; false ends the run
  // (kRefused) without it ever running.
  std::function<bool()> may_run;
  // Asked at every look while the program runs; false ends the run (kRefused).
  std::function<bool()> still_wanted;
  std::chrono::milliseconds drain_bound = kDrainBound;
  Clocks clocks = system_clocks();
};

enum class Ending {
  kExited,
  kTimedOut,
  kStopped,  // the stop flag
  kRefused,  // may_run or still_wanted said no
};

struct Run {
  Ending ending = Ending::kExited;
  // Set for kExited only.
  std::optional<std::uint32_t> exit_code;
  // What each stream gave; empty for a stream on the null device.
  platform::CapturedOutput output;
  platform::CapturedOutput error;
};

struct RunError {
  enum class Stage {
    kStart,    // the program (or its job) could not be started
    kThreads,  // a reader or feeder thread could not be started
  };
  Stage stage = Stage::kStart;
  platform::IoError error;
};

// An error only when nothing ran to an ending; nothing is left running then.
[[nodiscard]] Result<Run, RunError> run(const Program& program, const Watch& watch = {});

}  // namespace ostrel::core::program_runner
