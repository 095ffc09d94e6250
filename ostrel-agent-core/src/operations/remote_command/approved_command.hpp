// Approved scripts of agent operations: the "commands.run" tool runs the
// script that the Admin approved for one operation through the PowerShell
// runner's authorized form, under the operation's continuous authorization.
//
// Contract of execute_approved_command, for the tool that calls it:
// - It runs on the caller's thread (the agent-operation worker's) and
//   blocks it for the whole run: at most `timeout_seconds` plus the time to
//   kill the process tree, plus the authorization round trips.
// - `script` runs exactly as given. It reaches PowerShell only on standard
//   input, as Base64 of UTF-16LE behind the fixed bootstrap, never on the
//   command line, so quotes, line breaks and length limits of a command line
//   do not touch it.
// - `timeout_seconds` is compared in whole seconds; the caller has already
//   cut it to what the operation's grant leaves. 0 ends the run as
//   "timed_out" after the first 100 ms wait.
// - `stop` is only read. `reauthorize` is called on the calling thread:
//   once before the child may run (false, or `stop` set: the child never
//   runs and the result is "cancelled" with no output), whenever 250 ms have
//   passed while it runs, and once after it exited; a false answer kills the
//   process tree and gives "cancelled". It may block for one request.
// - The result is always a CommandResult: "completed" or "failed" with the
//   exit code, "cancelled" or "timed_out" without one, each stream at most
//   65,536 bytes of UTF-8 text with `output_truncated` when one was cut; or,
//   when the process could not be started, the fixed "failed" form with the
//   standard-error text "Command process could not be started safely".
// - Nothing is logged and nothing outlives the call: every process the
//   script started is gone when it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/clock.hpp"
#include "operations/remote_command/records.hpp"
#include "operations/windows_process.hpp"

namespace ostrel::core::remote_command {

inline constexpr std::string_view kApprovedIdentifier = "approved-mcp";
inline constexpr std::uint64_t kApprovedExpiryAllowanceMs = 30000;
inline constexpr std::string_view kStartFailureText = "Command process could not be started safely";

// The fixed result of a process that could not be started.
CommandResult start_failure_result();

// The synthetic grant of an approved script: "approved-mcp" ids, issued
// now, expiring after the time-out and 30 s more (saturating).
CommandGrant approved_grant(std::string_view script, std::uint64_t timeout_seconds, std::uint64_t now_ms);

CommandResult execute_approved_command(std::string_view script, std::uint64_t timeout_seconds,
                                       const std::atomic<bool>& stop,
                                       const windows_process::Reauthorize& reauthorize,
                                       const WallClock& wall = *system_clocks().wall,
                                       const MonotonicClock& clock = *system_clocks().monotonic);

}  // namespace ostrel::core::remote_command
