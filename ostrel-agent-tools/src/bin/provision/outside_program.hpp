// The provisioning tool's outside programs (icacls.exe, sc.exe, PowerShell):
// started by their absolute path below the system directory, never through
// the program search, as plain children (no job: a service that sc.exe
// starts runs on) with standard input closed and both output streams
// captured, and waited for as program_runner runs, up to a time limit far
// beyond any normal run (a hung program must not hold the tool for good);
// what they leave holding the pipes is read for a short bound only.
//
// Blocks the calling thread until the child has ended; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace ostrel::provision {

// Bytes kept of each output stream; the rest is read and dropped, so a
// chatty child never blocks on a full pipe.
inline constexpr std::size_t kOutsideProgramOutputLimit = 1u << 20;
// A program still running after this is ended and counts as failed.
inline constexpr std::chrono::minutes kOutsideProgramTimeLimit{10};

struct ProgramRun {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// An error only when the program could not be started. `environment`:
// NAME=value entries the child gets instead of this process's environment.
// A program ended at `time_limit` exits with 1 and its error output ends
// with a line saying so.
[[nodiscard]] Result<ProgramRun, platform::IoError> run_system_program(
    platform::SystemProgram program, const std::vector<std::string>& arguments,
    std::optional<std::vector<std::string>> environment = std::nullopt,
    std::chrono::nanoseconds time_limit = kOutsideProgramTimeLimit);

}  // namespace ostrel::provision
