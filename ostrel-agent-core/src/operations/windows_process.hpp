// The PowerShell process runner: runs one script in the system's Windows
// PowerShell as a child of the service (only its three standard handles
// inherited, inside a kill-on-close job) and returns its exit status and
// bounded output. The script reaches PowerShell only as Base64 text, either
// in the command line or on standard input behind a fixed bootstrap.
//
// Each call blocks its calling thread for the whole run; the re-authorization
// callback runs on that thread too. The run is a program_runner run: both
// output streams are read, and the standard-input script fed, on threads of
// its own, joined before the call returns; whatever the script left running
// ends with it. No state survives a run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "operations/remote_command/records.hpp"

namespace ostrel::core::windows_process {

using remote_command::CommandGrant;
using remote_command::CommandResult;

inline constexpr std::chrono::milliseconds kWaitSlice{100};

// Answers whether the operation is still authorized; may block for one
// request to the server.
using Reauthorize = std::function<bool()>;

// Runs the grant's `command` under its `timeout_seconds`, the script in the
// command line (-EncodedCommand). nullopt: the process could not be started.
std::optional<CommandResult> execute(const CommandGrant& grant, const std::atomic<bool>& stop,
                                     const MonotonicClock& clock = *system_clocks().monotonic);

// The same under continuous authorization: `reauthorize` is asked before the
// start, at most every 250 ms while the script runs and once after it ended;
// a false answer kills the process tree and gives "cancelled". With
// `stdin_script` that script travels on standard input behind the bootstrap
// and the grant's `command` is not used.
std::optional<CommandResult> execute_authorized_inner(const CommandGrant& grant, const std::atomic<bool>& stop,
                                                      const Reauthorize& reauthorize,
                                                      const std::optional<std::string>& stdin_script,
                                                      const MonotonicClock& clock = *system_clocks().monotonic);

// A run cancelled before it started: "cancelled", no exit code, no output.
CommandResult cancelled_result();

}  // namespace ostrel::core::windows_process
