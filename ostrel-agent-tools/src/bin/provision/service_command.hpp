// sc.exe for the agent service, as installation and the MSI update drive it:
// "stop"/"start" OstrelAgent and "config" OstrelAgent "start=" "disabled" or
// "delayed-auto". Started by its absolute system path (outside_program.hpp).
//
// Contract for the callers: for run_sc a non-zero exit is a failure whatever
// its code; start_agent_service is the one start that knows sc.exe's 1056
// ("already running").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kAgentServiceName = "OstrelAgent";
inline constexpr std::size_t kServiceErrorCharacters = 240;

// "service command failed: " and the first 240 characters of the standard
// error (UTF-8, ill-formed sequences replaced) that are not controls
// (U+0000-U+001F, U+007F-U+009F).
std::string service_command_failure(std::string_view standard_error);

// Success for exit status 0 (the output is not examined); "could not run
// Windows Service Control Manager command" when it cannot be started;
// service_command_failure otherwise.
[[nodiscard]] Status<std::string> run_sc(const std::vector<std::string>& arguments);

// sc.exe's exit code for "start" on a service that is not stopped.
inline constexpr std::uint32_t kServiceAlreadyRunningExit = 1056;
// How long a restart waits for the running service to stop.
inline constexpr std::chrono::seconds kServiceStopWait{60};

// "start" OstrelAgent. When the service runs already (1056) it is started
// again, so that it reads the configuration just written: "stop", its state
// polled every 50 ms until the manager reports it stopped (at most
// kServiceStopWait), then "start" once more, whose result decides. Failures
// as run_sc.
[[nodiscard]] Status<std::string> start_agent_service();

}  // namespace ostrel::provision
